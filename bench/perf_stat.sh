#!/usr/bin/env bash
# Kernel-side costs per message of the library's echo server against the comparison peers, each
# server pinned to cores of its own and k7_load on the cores left: context switches, CPU
# migrations, futex calls and all system calls of the server process over the measured window,
# divided by the messages k7_load counted in it. One run per server and worker count, servers
# taking turns; a table on stdout and perf-stat.csv in --out.
#
#   bench/perf_stat.sh [--workers "2 4"] [--servers "k7_echo_server epoll_echo_server"]
#                      [--connections N] [--pipeline N] [--size BYTES] [--seconds S]
#                      [--warmup S] [--rounds N] [--load-threads N] [--out DIR] [--skip-build]
# k7_load runs --load-threads threads (default: one per core left, at most 8).
# Needs W + 2 cores for the largest W and perf with the syscalls tracepoints (perf_event_paranoid
# low enough, or root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
workerList="2 4"
servers="k7_echo_server epoll_echo_server asio_echo_server"
connections=100 pipeline=4 size=64 seconds=3 warmup=1 rounds=1 out="" skipBuild="" loadWanted=""
while [ $# -gt 0 ]; do
  case $1 in
    --workers) workerList=$2; shift 2;;
    --servers) servers=$2; shift 2;;
    --connections) connections=$2; shift 2;;
    --pipeline) pipeline=$2; shift 2;;
    --size) size=$2; shift 2;;
    --seconds) seconds=$2; shift 2;;
    --warmup) warmup=$2; shift 2;;
    --rounds) rounds=$2; shift 2;;
    --load-threads) loadWanted=$2; shift 2;;
    --out) out=$2; shift 2;;
    --skip-build) skipBuild=1; shift;;
    *) echo "perf_stat.sh: unknown argument $1" >&2; exit 2;;
  esac
done
command -v perf >/dev/null || { echo "perf_stat.sh: perf is not installed" >&2; exit 2; }
if [ -z "$skipBuild" ]; then
  "$root/scripts/setup.sh"
  K7_BUILD_TARGETS="echo_server k7_load epoll_echo_server asio_echo_server" \
    "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null
fi
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server
cores=$(nproc)
workers=1
# shellcheck source=servers.sh
. "$root/bench/servers.sh"
out=${out:-$work/out}
mkdir -p "$out"
events=context-switches,cpu-migrations,syscalls:sys_enter_futex,raw_syscalls:sys_enter

# count NAME FILE: the count of perf event NAME in perf's CSV output FILE (0 when absent).
count() { awk -F, -v e="$1" '$3 == e { print $1; found = 1 } END { if (!found) print 0 }' "$2"; }

csv=$out/perf-stat.csv
echo "server,workers,load_threads,connections,inflight,size,msgs,msgs_per_sec,context_switches_per_msg,migrations_per_msg,futex_per_msg,syscalls_per_msg,load_before" >"$csv"
for w in $workerList; do
  if [ $((w + 2)) -gt "$cores" ]; then echo "W=$w: needs $((w + 2)) cores, this machine has $cores; skipped"; continue; fi
  workers=$w
  server_cpus=0-$((w - 1))
  loadThreads=${loadWanted:-$((cores - w))}
  [ -z "$loadWanted" ] && [ "$loadThreads" -gt 8 ] && loadThreads=8
  [ $((w + loadThreads)) -gt "$cores" ] && loadThreads=$((cores - w))
  loadCpus=$w-$((w + loadThreads - 1))
  for round in $(seq "$rounds"); do
    for name in $servers; do
      base=$out/$name.w$w.r$round
      load=$(cut -d' ' -f1 /proc/loadavg)
      start_server "$name" || continue
      perf stat -x, -o "$base.perf" -e "$events" -p "$server_pid" -- sleep "$((warmup + seconds))" \
        >/dev/null 2>&1 &
      helper_pid=$!
      taskset -c "$loadCpus" "$bench/k7_load" --port "$port" --connections "$connections" \
        --pipeline "$pipeline" --size "$size" --seconds "$seconds" --warmup "$warmup" \
        --threads "$loadThreads" >"$base.result" 2>&1 || true
      wait "$helper_pid" 2>/dev/null || true; helper_pid=""
      stop_server
      # perf counted over warm-up and measure alike; k7_load's messages of the measured window
      # are scaled to the whole window at the measured rate.
      rate=$(field msgs_per_sec "$base.result")
      msgs=$(awk -v r="${rate:-0}" -v s="$((warmup + seconds))" 'BEGIN { printf "%.0f", r * s }')
      awk -v n="$name" -v w="$w" -v l="$loadThreads" -v c="$connections" -v p="$pipeline" -v z="$size" \
        -v m="$msgs" -v r="$rate" -v ld="$load" \
        -v cs="$(count context-switches "$base.perf")" -v mg="$(count cpu-migrations "$base.perf")" \
        -v fx="$(count syscalls:sys_enter_futex "$base.perf")" -v sc="$(count raw_syscalls:sys_enter "$base.perf")" \
        'BEGIN { if (m == 0) m = 1; printf "%s,%d,%d,%d,%d,%d,%d,%s,%.5f,%.5f,%.5f,%.4f,%s\n",
                 n, w, l, c, p, z, m, r, cs / m, mg / m, fx / m, sc / m, ld }' >>"$csv"
    done
  done
done
column -s, -t "$csv"
echo "cores: $cores; load average now: $(cut -d' ' -f1-3 /proc/loadavg); results in $out"
