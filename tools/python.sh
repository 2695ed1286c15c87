#!/usr/bin/env bash
# Provides the free-threaded CPython and the test-only Python packages, cached outside the work
# tree, and (re)creates the project's virtual environment from them.
#
#   tools/python.sh VENV [PYTHON]
#
# Without PYTHON, CPython 3.13.5 is built with --disable-gil from Debian trixie's source package
# and cached under $CORVALE_CACHE (default ~/.cache/corvale), keyed by version, reached through
# the private apt configuration of tools/trixie_apt.sh.
set -euo pipefail

venv=${1:?usage: tools/python.sh VENV [PYTHON]}
user_python=${2:-}
pyver=3.13.5
debver=3.13.5-2+deb13u5
# shellcheck source=tools/trixie_apt.sh
. "$(dirname "$0")/trixie_apt.sh"
prefix="$cache/cpython-$pyver-t"
debs="$cache/debs-trixie"

# Test-only pure-Python packages from trixie, unpacked into the venv's site-packages.
test_pkgs=(python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-pygments
           python3-hypothesis python3-attr python3-sortedcontainers python3-h11 python3-h2
           python3-hpack python3-hyperframe python3-scikit-build-core python3-pathspec
           python3-pyproject-metadata)

build_cpython() {
  [ -x "$prefix/bin/python3.13t" ] && return 0
  local work="$cache/build-cpython-$pyver"
  rm -rf "$work"; mkdir -p "$work"
  ( cd "$work" && apt_trixie source --download-only "python3.13=$debver" >/dev/null 2>&1 )
  tar -C "$work" -xf "$work"/python3.13_"$pyver".orig.tar.xz
  local srcdir
  srcdir=$(find "$work" -maxdepth 1 -type d -name 'Python-*' | head -n 1)
  ( cd "$srcdir" && ./configure --disable-gil --prefix="$prefix" --without-ensurepip >/dev/null \
      && make -j"$(nproc)" >/dev/null 2>&1 && make install >/dev/null 2>&1 )
  rm -rf "$work"
  [ -x "$prefix/bin/python3.13t" ] || { echo "CPython build failed" >&2; exit 1; }
}

fetch_debs() {
  [ -f "$debs/.complete" ] && return 0
  rm -rf "$debs"; mkdir -p "$debs/pkgs" "$debs/root"
  local p
  ( cd "$debs/pkgs" && for p in "${test_pkgs[@]}"; do apt_trixie download "$p/trixie" >/dev/null 2>&1 \
      || { echo "could not download $p" >&2; exit 1; }; done )
  for p in "$debs"/pkgs/*.deb; do dpkg-deb -x "$p" "$debs/root"; done
  touch "$debs/.complete"
}

if [ -n "$user_python" ]; then
  python=$user_python
else
  build_cpython
  python="$prefix/bin/python3.13t"
fi
fetch_debs

"$python" - <<'EOF2'
import sys, sysconfig
if not sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit(f"{sys.executable} is not a free-threaded build of CPython")
if sys.version_info < (3, 13):
    sys.exit(f"{sys.executable} is older than 3.13")
EOF2

stamp="$venv/.corvale-venv"
want="$python $(stat -c %Y "$python") $(cat "$debs/.complete" 2>/dev/null; ls "$debs/pkgs" | md5sum)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$venv/bin/python" ]; then
  exit 0
fi
rm -rf "$venv"
"$python" -m venv --without-pip "$venv"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
cp -r "$debs"/root/usr/lib/python3/dist-packages/. "$site"/
echo "$want" > "$stamp"
