#!/usr/bin/env bash
# Runs every fuzz program (fuzz/targets.txt) for SECONDS each (default 60), one after another,
# and prints per program the inputs run, the coverage reached (cov: edges, ft: features) and the
# corpus size. Each program grows its own working corpus in build/fuzz/corpus/<name> (kept
# between runs) from the committed seeds in fuzz/corpus/<name>, which are only read. A finding
# stops that program and is kept as build/fuzz/findings/<name>-crash-*; the script then exits 1.
#
# Usage: bench/fuzz.sh [SECONDS] [PROGRAM...]     run all programs, or the ones named
#        bench/fuzz.sh --build-only               only build build/fuzz (the test command uses it)
# Settings (environment): K7_FUZZ_FORK (0: in-process; N: libFuzzer -fork=N jobs per program),
# K7_FUZZ_SKIP_BUILD (set: use build/fuzz as it is), K7_FUZZ_SUPPRESS (properties, separated by
# "|", of known open findings to step over so a long run can look for others),
# K7_FUZZ_VERBOSE (set: the library's log lines and the FTP program's paths are printed),
# K7_FUZZ_RUNS (set: a program also stops after that many inputs, whichever of the two comes
# first; SECONDS is wall time, so a long run at idle priority is bounded by its inputs),
# K7_FUZZ_CPU_SECONDS (set: a program is also stopped, as a success, once it has used that much
# CPU time: "an hour of fuzzing" on a machine shared with other work), K7_FUZZ_TIMEOUT (seconds
# one input may take before it counts as a hang, default 25; a run beside heavier work, or one
# paused with SIGSTOP, needs more, since libFuzzer measures it in wall time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"

if [ "${1:-}" = "--build-only" ] || [ -z "${K7_FUZZ_SKIP_BUILD:-}" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DK7_BUILD_FUZZ=ON -DK7_SANITIZE=address,undefined -DK7_BUILD_TESTS=OFF -DK7_BUILD_EXAMPLES=OFF \
    -DK7_WARNINGS_AS_ERRORS="${K7_WARNINGS_AS_ERRORS:-OFF}"
fi
[ "${1:-}" = "--build-only" ] && exit 0

seconds=${1:-60}
shift || true
programs=("$@")
[ ${#programs[@]} -eq 0 ] && mapfile -t programs < <(awk '/^fuzz_/ {print $1}' "$root/fuzz/targets.txt")
fork=${K7_FUZZ_FORK:-0}
mkdir -p "$build/findings" "$build/logs"
ticks_per_second=$(getconf CLK_TCK)
status=0
printf '%-22s %12s %8s %8s %8s %8s %8s  %s\n' program executions cov ft corpus wall_s cpu_s result
for name in "${programs[@]}"; do
  max_len=$(awk -v n="$name" '$1 == n {print $2}' "$root/fuzz/targets.txt")
  [ -n "$max_len" ] || { echo "unknown program: $name" >&2; exit 2; }
  read -r -a options < <(awk -v n="$name" '$1 == n {for (i = 4; i <= NF; i++) printf "%s ", $i; print ""}' "$root/fuzz/targets.txt")
  work="$build/corpus/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work"
  result=ok
  fork_args=()
  [ "$fork" != 0 ] && fork_args=(-fork="$fork" -ignore_crashes=0)
  [ -n "${K7_FUZZ_RUNS:-}" ] && fork_args+=(-runs="$K7_FUZZ_RUNS")
  started=$(date +%s.%N)
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout="${K7_FUZZ_TIMEOUT:-25}" -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "${fork_args[@]}" "${options[@]}" \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 &
  pid=$!
  cpu=0
  interrupted=""
  # The fuzzer's CPU time (every thread of it), sampled until it ends; past the CPU budget it is
  # interrupted, and libFuzzer then prints its final statistics and exits with 72.
  while kill -0 "$pid" 2>/dev/null; do
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo "")
    [ -n "$ticks" ] && cpu=$((ticks / ticks_per_second))
    if [ -n "${K7_FUZZ_CPU_SECONDS:-}" ] && [ "$cpu" -ge "$K7_FUZZ_CPU_SECONDS" ] && [ -z "$interrupted" ]; then
      kill -INT "$pid"
      interrupted=yes
    fi
    sleep 1
  done
  rc=0
  wait "$pid" || rc=$?
  wall=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {print e - s}')
  if [ "$rc" != 0 ] && ! { [ -n "$interrupted" ] && [ "$rc" = 72 ]; }; then
    result="FINDING (see $log)"
    status=1
  fi
  # The last status line of the log ("#N ... cov: C ft: F corp: K..."): a finding prints no final
  # statistics.
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  field() { grep -o "$1 [0-9]*" <<<"$last" | awk '{print $2}' || true; }
  # The final statistics count every input run; the last status line only the last one reported.
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$executions" ] || executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  cov=$(field 'cov:')
  ft=$(field 'ft:')
  corpus=$(field 'corp:')
  printf '%-22s %12s %8s %8s %8s %8.0f %8s  %s\n' "$name" "${executions:-?}" "${cov:-?}" "${ft:-?}" \
    "${corpus:-?}" "${wall:-0}" "$cpu" "$result"
done
exit $status
