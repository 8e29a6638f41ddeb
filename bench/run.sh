#!/usr/bin/env bash
# Runs the library's demo echo server and the two comparison peers (Boost.Asio, plain epoll)
# under the same load from k7_load, on 127.0.0.1 only, and prints messages per second, MB/s,
# p50/p99 latency, the ratios library/asio and library/epoll, the CPU each server uses while
# idle, and (when perf works here) the server's system calls per message. The servers take turns
# for several rounds and each figure is the median round, because the machine is shared.
# The library's server is driven twice: by raw sockets and by the library's packet client socket.
# Then runs the packet and parser micro-benchmarks. Every process it starts is stopped.
#
# Settings (environment): K7_BENCH_SECONDS (4), K7_BENCH_WARMUP (1), K7_BENCH_CONNECTIONS (100),
# K7_BENCH_SIZE (64), K7_BENCH_PIPELINE (16), K7_BENCH_WORKERS (2), K7_BENCH_LOAD_THREADS (2),
# K7_BENCH_ROUNDS (3), K7_BENCH_IDLE_SECONDS (4), K7_BENCH_SKIP_BUILD (unset).
# perf is not installed by the project (it is tied to the running kernel); without it the
# system-call column says n/a.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${K7_BENCH_SECONDS:-4}
warmup=${K7_BENCH_WARMUP:-1}
connections=${K7_BENCH_CONNECTIONS:-100}
size=${K7_BENCH_SIZE:-64}
pipeline=${K7_BENCH_PIPELINE:-16}
workers=${K7_BENCH_WORKERS:-2}
loadThreads=${K7_BENCH_LOAD_THREADS:-2}
rounds=${K7_BENCH_ROUNDS:-3}
idleSeconds=${K7_BENCH_IDLE_SECONDS:-4}

if [ -z "${K7_BENCH_SKIP_BUILD:-}" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null
fi
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server

# shellcheck source=servers.sh
. "$root/bench/servers.sh"

# CPU of the running server over $idleSeconds while nothing is connected, in % of one core;
# writes the total to FILE and the share of each thread (by name) to FILE.threads.
idle_cpu() {  # idle_cpu FILE
  local ticks
  ticks=$(getconf CLK_TCK)
  thread_ticks "$server_pid" >"$1.before"
  sleep "$idleSeconds"
  thread_ticks "$server_pid" >"$1.after"
  awk -v t="$ticks" -v s="$idleSeconds" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; used[$2] += d; total += d }
    END {
      printf "%.2f%%", 100 * total / t / s > FILENAME ".total"
      for (name in used) printf "%s %.1f%%  ", name, 100 * used[name] / t / s > FILENAME ".threads"
    }' "$1.before" "$1.after"
  mv "$1.after.total" "$1"
  mv "$1.after.threads" "$1.threads"
}

# Counts the server's system calls during the measured window into FILE (when perf works).
count_syscalls() {
  command -v perf >/dev/null || return 0
  ( sleep "$warmup"; perf stat -x, -o "$1" -e raw_syscalls:sys_enter -p "$server_pid" -- sleep "$seconds" ) \
    >/dev/null 2>&1 &
  helper_pid=$!
}

syscalls_per_message() {  # syscalls_per_message PERF-FILE MESSAGES
  local calls
  calls=$(grep -s 'raw_syscalls:sys_enter' "$1" | cut -d, -f1)
  case "$calls" in ''|*[!0-9]*) echo n/a; return;; esac
  awk -v c="$calls" -v m="$2" 'BEGIN { if (m > 0) printf "%.2f", c / m; else print "n/a" }'
}

# run_one NAME CLIENT ROUND: one measured run into $work/NAME.CLIENT.ROUND.*
run_one() {
  local name=$1 client=$2 round=$3 base=$work/$1.$2.$3
  start_server "$name" || return 0
  [ "$round" = 1 ] && [ "$client" = raw ] && idle_cpu "$work/$name.idle"
  count_syscalls "$base.perf"
  "$bench/k7_load" --host 127.0.0.1 --port "$port" --client "$client" --connections "$connections" \
    --size "$size" --pipeline "$pipeline" --seconds "$seconds" --warmup "$warmup" \
    --threads "$loadThreads" >"$base.result" 2>&1 || true
  [ -n "$helper_pid" ] && { wait "$helper_pid" 2>/dev/null || true; helper_pid=""; }
  stop_server
  echo "  round $round $name/$client: $(field msgs_per_sec "$base.result") msgs/s, errors $(field errors "$base.result")"
  grep -E "^  error:|^k7_load: (--|connect|k7)" "$base.result" | sed 's/^/    /' || true
}

# Round whose messages per second is the median of NAME/CLIENT's rounds (empty when none ran).
median_round() {
  local r
  for r in $(seq "$rounds"); do
    [ -s "$work/$1.$2.$r.result" ] && echo "$(field msgs_per_sec "$work/$1.$2.$r.result") $r"
  done | sort -n | awk '{ v[NR] = $2 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

runs=()
if [ -x "$library_server" ]; then
  runs+=("k7_echo_server raw" "k7_echo_server k7")
else
  echo "(skipping the library's server: $library_server is not built yet)"
fi
runs+=("asio_echo_server raw" "epoll_echo_server raw")

echo "== echo servers: $connections connections, $size-byte frames, pipeline $pipeline, $workers worker" \
     "threads each; $loadThreads load threads; $seconds s measured after $warmup s; median of $rounds rounds"
for round in $(seq "$rounds"); do
  for run in "${runs[@]}"; do run_one $run "$round"; done
done

row='%-18s %-6s %10s %8s %9s %9s %7s %9s %13s\n'
printf "$row" server client msgs/s MB/s p50_us p99_us errors idle_cpu syscalls/msg
declare -A rate
for run in "${runs[@]}"; do
  set -- $run
  r=$(median_round "$1" "$2")
  [ -n "$r" ] || { printf "$row" "$1" "$2" - - - - - - -; continue; }
  out=$work/$1.$2.$r.result
  rate[$1.$2]=$(field msgs_per_sec "$out")
  printf "$row" "$1" "$2" "${rate[$1.$2]}" "$(field mb_per_sec "$out")" "$(field p50_us "$out")" \
    "$(field p99_us "$out")" "$(field errors "$out")" "$(cat "$work/$1.idle" 2>/dev/null || echo -)" \
    "$(syscalls_per_message "$work/$1.$2.$r.perf" "$(field msgs "$out")")"
done
if [ -n "${rate[k7_echo_server.raw]:-}" ]; then
  awk -v l="${rate[k7_echo_server.raw]}" -v a="${rate[asio_echo_server.raw]:-0}" \
      -v e="${rate[epoll_echo_server.raw]:-0}" 'BEGIN {
    printf "ratios (messages/s, raw client): library/asio %.2f, library/epoll %.2f\n",
           (a > 0 ? l / a : 0), (e > 0 ? l / e : 0) }'
fi
[ -s "$work/k7_echo_server.idle.threads" ] &&
  echo "idle CPU of the library's server by thread: $(cat "$work/k7_echo_server.idle.threads")"

echo "== packet and parser micro-benchmarks"
"$bench/bench_packet" --benchmark_min_time=0.2
"$bench/bench_parsers" --benchmark_min_time=0.2
