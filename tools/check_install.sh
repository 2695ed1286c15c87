#!/usr/bin/env bash
# Builds and installs the package with pip through scikit-build-core (no build isolation: the
# build backend comes from the test packages), in a throw-away venv, then imports it there.
#   tools/check_install.sh VENV_PYTHON
set -euo pipefail
vpy=${1:?}
root=$(cd "$(dirname "$0")/.." && pwd)
base=$("$vpy" -c 'import sys; print(sys._base_executable)')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$base" -m venv "$tmp/venv"
site_src=$("$vpy" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
site_dst=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
for p in scikit_build_core packaging pathspec pyproject_metadata; do
  cp -r "$site_src/$p" "$site_dst/"
done
mkdir "$tmp/src"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./.venv --exclude=./fuzz/artifacts \
  -cf - . | tar -C "$tmp/src" -xf -
( cd "$tmp" && "$tmp/venv/bin/python" -m pip install -q --no-build-isolation --no-deps ./src )
( cd "$tmp" && "$tmp/venv/bin/python" - <<'PY'
import sys
import corvale._corvale as m
assert not sys._is_gil_enabled(), "the GIL came back on import"
print("pip install: ok,", m.__file__, "version", m.__version__)
PY
)
