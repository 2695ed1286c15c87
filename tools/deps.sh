#!/usr/bin/env bash
# Installs the Debian (bookworm) packages the build, the tests and the benchmarks need.
# Does nothing when they are all present already.
set -euo pipefail

pkgs=(cmake ninja-build g++ make clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
      libmimalloc-dev libnghttp2-dev curl nginx-light nghttp2-client nghttp2-server dpkg-dev xz-utils
      build-essential pkg-config zlib1g-dev libssl-dev libffi-dev libsqlite3-dev
      libbz2-dev liblzma-dev libreadline-dev uuid-dev)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
