#!/usr/bin/env bash
# Runs the tests against a sanitizer build of the engine and the module.
#
#   tools/run_sanitized.sh asan BUILD_DIR PYTHON   engine tests, then the whole pytest suite
#   tools/run_sanitized.sh tsan BUILD_DIR PYTHON   the tests that use threads
#
# The interpreter is not built with a sanitizer. For ASan and UBSan their runtime is preloaded
# into it (and into the Python subprocesses the tests start, which load the module too); the
# tests start curl and nginx without it (tests/python/live_nginx.py, peer_env). ThreadSanitizer
# cannot be preloaded (its runtime must start before the C++ runtime): the interpreter is linked
# once more from its static library into BUILD_DIR/interp/bin/python3 together with the TSan
# runtime, and runs the virtual environment's packages. Its own code stays uninstrumented and
# ignore_noninstrumented_modules keeps TSan to the module's accesses; the module's locks tell
# TSan about the interpreter's mutex (src/py/lock.h), so what it reports is a real race.
# The module comes from BUILD_DIR/python, ahead of the regular build.
set -euo pipefail

kind=${1:?usage: tools/run_sanitized.sh asan|tsan BUILD_DIR PYTHON}
build=$(cd "${2:?build directory}" && pwd)
python=${3:?python}
cd "$(dirname "$0")/.."

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
pytest_args=(-P -X faulthandler -m pytest -p no:cacheprovider)
if [ -n "${CI:-}" ]; then pytest_args+=(-ra); else pytest_args+=(-q); fi

case "$kind" in
  asan)
    runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
    [ -f "$runtime" ] || { echo "no ASan runtime at $runtime (tools/deps.sh installs it)" >&2; exit 1; }
    # The interpreter keeps its objects until exit by design: leak reports would be its own.
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    (cd "$build" && ctest --output-on-failure -j "${JOBS:-6}")
    export CORVALE_SANITIZER_PRELOAD="$runtime"
    LD_PRELOAD="$runtime${LD_PRELOAD:+ $LD_PRELOAD}" "$python" "${pytest_args[@]}" tests/python
    ;;
  tsan)
    interp="$build/interp"
    if [ ! -x "$interp/bin/python3" ]; then
      mkdir -p "$interp/bin"
      eval "$("$python" - <<'EOT'
import shlex, sys, sysconfig as c
v = c.get_config_var
print("inc=" + shlex.quote(v("INCLUDEPY")))
print("lib=" + shlex.quote(v("LIBPL") + "/" + v("LIBRARY")))
print("libs=" + shlex.quote(" ".join(filter(None, [v("LIBS"), v("SYSLIBS")]))))
print("home=" + shlex.quote(sys.base_prefix + "/bin"))
print("ver=" + shlex.quote(".".join(map(str, sys.version_info[:3]))))
EOT
)"
      [[ "$lib" == *.a ]] || { echo "the interpreter has no static library ($lib)" >&2; exit 1; }
      printf '#include <Python.h>\nint main(int argc, char **argv) { return Py_BytesMain(argc, argv); }\n' \
        > "$interp/main.c"
      clang -O1 -g -I"$inc" -c "$interp/main.c" -o "$interp/main.o"
      # shellcheck disable=SC2086
      clang -fsanitize=thread "$interp/main.o" "$lib" -Wl,--export-dynamic $libs -lpthread \
        -o "$interp/bin/python3"
      # A virtual environment of its own: the standard library of the interpreter it was built
      # from; the packages come from PYTHON's environment through PYTHONPATH.
      printf 'home = %s\ninclude-system-site-packages = false\nversion = %s\n' "$home" "$ver" \
        > "$interp/pyvenv.cfg"
    fi
    site=$("$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    export PYTHONPATH="$PYTHONPATH:$site"
    export TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    # The tests that run the module from several threads; the live ones start peers and servers
    # whose event loops add nothing the thread tests do not cover.
    mapfile -t tests < <(grep -l "threading" tests/python/test_*.py | grep -v -e _live -e _loopback)
    "$interp/bin/python3" "${pytest_args[@]}" "${tests[@]}"
    ;;
  *)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
esac
