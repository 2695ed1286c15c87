#!/usr/bin/env bash
# Provides llhttp, the HTTP/1 parser the head-parsing benchmark compares against, and prints the
# directory that holds its include/ and lib/ (libllhttp.a). Debian trixie's libllhttp-dev is
# fetched through the private apt configuration of tools/trixie_apt.sh and unpacked under
# $CORVALE_CACHE; nothing is installed on the system. It serves the benchmarks only.
#
#   tools/llhttp.sh
set -euo pipefail

# shellcheck source=tools/trixie_apt.sh
. "$(dirname "$0")/trixie_apt.sh"
dir="$cache/llhttp-trixie"

if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"; mkdir -p "$dir/pkgs" "$dir/root"
  ( cd "$dir/pkgs" && apt_trixie download libllhttp-dev/trixie >/dev/null 2>&1 ) \
    || { echo "could not download libllhttp-dev from trixie" >&2; exit 1; }
  for p in "$dir"/pkgs/*.deb; do dpkg-deb -x "$p" "$dir/root"; done
  lib=$(find "$dir/root" -name libllhttp.a | head -n 1)
  hdr=$(find "$dir/root" -name llhttp.h | head -n 1)
  [ -n "$lib" ] && [ -n "$hdr" ] || { echo "libllhttp-dev lacks libllhttp.a or llhttp.h" >&2; exit 1; }
  mkdir -p "$dir/include" "$dir/lib"
  cp "$hdr" "$dir/include/"
  cp "$lib" "$dir/lib/"
  touch "$dir/.complete"
fi
echo "$dir"
