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
#
# Every test program ends a test that runs past K7_TEST_BOUND_S seconds (120) and says where its
# threads wait. Builds use K7_BUILD_JOBS and ctest K7_TEST_JOBS jobs, both every core by default.
#
#   scripts/test.sh --repeat N [--copies C] [--build normal|asan|tsan] [--all]
# hunts flaky tests instead: builds that one flavour, then runs its threaded suites (every suite
# with --all) N times in each of C copies at once (4), and prints each test that failed at least
# once with its count (scripts/repeat.py; each copy runs in 4 shards).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${K7_TEST_JOBS:-$(nproc)}
export K7_WARNINGS_AS_ERRORS=ON  # also read by bench/fuzz.sh
status=0

# Configure arguments of each flavour.
normal_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DK7_BUILD_BENCH=ON -DK7_WARNINGS_AS_ERRORS=ON -DK7_BUILD_DOCS=ON)
asan_args=(-DCMAKE_BUILD_TYPE=Debug -DK7_SANITIZE=address,undefined -DK7_BUILD_EXAMPLES=OFF -DK7_WARNINGS_AS_ERRORS=ON)
tsan_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_SANITIZE=thread -DK7_BUILD_EXAMPLES=OFF
  -DK7_TEST_PATTERN="^test_(sys|server|client)_" -DK7_WARNINGS_AS_ERRORS=ON)
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

if [ "${1:-}" = --repeat ]; then
  times=${2:?--repeat takes a count}; shift 2
  copies=4 flavour=normal label=threaded
  while [ $# -gt 0 ]; do
    case $1 in
      --copies) copies=$2; shift 2 ;;
      --build) flavour=$2; shift 2 ;;
      --all) label=all; shift ;;
      *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
    esac
  done
  "$root/scripts/setup.sh"
  args_name="${flavour}_args[@]"
  "$root/scripts/build.sh" "$flavour" "${!args_name}"
  # ThreadSanitizer cannot map its shadow memory with the kernel's full address randomisation.
  [ "$flavour" = tsan ] && export K7_REPEAT_WRAPPER="setarch $(uname -m) -R"
  exec /usr/bin/python3 "$root/scripts/repeat.py" "$root/build/$flavour" --times "$times" --copies "$copies" \
    --jobs "$jobs" --label "$label"
fi

"$root/scripts/setup.sh"

run() {  # run NAME LABEL-ARGS... : ctest in build/NAME
  local name=$1; shift
  echo "== ctest ($name)"
  ctest --test-dir "$root/build/$name" --output-on-failure -j"$jobs" --timeout 600 "$@" || status=1
}

"$root/scripts/build.sh" normal "${normal_args[@]}"
run normal
"$root/scripts/build.sh" asan "${asan_args[@]}"
run asan
"$root/scripts/build.sh" tsan "${tsan_args[@]}"
echo "== ctest (tsan, threaded suites)"
# ThreadSanitizer cannot map its shadow memory with the kernel's full address randomisation.
setarch "$(uname -m)" -R \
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
