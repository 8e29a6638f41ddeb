#!/usr/bin/env bash
# Builds and runs the whole suite four ways: a normal build (benchmarks and examples compiled
# too), AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer for the threaded suites
# (platform layer, server, clients). Test servers are started by the tests themselves on loopback.
# Then builds the fuzz programs (clang, build/fuzz) and runs each over its seed corpus and a fixed
# number of new inputs.
# Last, makes the normal build's Debian packages, installs them, builds a host against them from
# the system paths, and removes them (tests/package).
# The normal build also makes the API reference (an undocumented public member fails it) and
# opens it in headless Chromium. Every build treats compiler warnings as errors.
# Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=${K7_TEST_JOBS:-2}
export K7_WARNINGS_AS_ERRORS=ON  # also read by bench/fuzz.sh
status=0

run() {  # run NAME LABEL-ARGS... : ctest in build/NAME
  local name=$1; shift
  echo "== ctest ($name)"
  ctest --test-dir "$root/build/$name" --output-on-failure -j"$jobs" --timeout 600 "$@" || status=1
}

"$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON \
  -DK7_WARNINGS_AS_ERRORS=ON -DK7_BUILD_DOCS=ON
run normal
"$root/scripts/build.sh" asan -DCMAKE_BUILD_TYPE=Debug -DK7_SANITIZE=address,undefined -DK7_BUILD_EXAMPLES=OFF \
  -DK7_WARNINGS_AS_ERRORS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run asan
"$root/scripts/build.sh" tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_SANITIZE=thread -DK7_BUILD_EXAMPLES=OFF \
  -DK7_TEST_PATTERN="^test_(sys|server|client)_" -DK7_WARNINGS_AS_ERRORS=ON
echo "== ctest (tsan, threaded suites)"
# ThreadSanitizer cannot map its shadow memory with the kernel's full address randomisation.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j"$jobs" --timeout 600 -L "^threaded$" || status=1
"$root/bench/fuzz.sh" --build-only
run fuzz
# Debian packages of the normal build: built, installed with dpkg, used from the system paths by
# a host, removed (skips, saying why, without root).
echo "== Debian packages (normal build)"
pkg_status=0
"$root/tests/package/check-packages.sh" "$root/build/normal" "$root" || pkg_status=$?
[ $pkg_status -eq 0 ] || [ $pkg_status -eq 77 ] || status=1
[ $status -eq 0 ] && echo "all test builds passed" || echo "TEST FAILURES (see above)"
exit $status
