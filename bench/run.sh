#!/usr/bin/env bash
# Runs the library's demo echo server and the two comparison peers (Boost.Asio, plain epoll) one
# after the other under the same load from k7_load, on 127.0.0.1 only, and prints messages per
# second, p50/p99 latency, the ratios library/asio and library/epoll, and the CPU each server
# uses while idle. Then runs the packet micro-benchmarks. Every process it starts is stopped.
# Settings (environment): K7_BENCH_SECONDS (4), K7_BENCH_WARMUP (1), K7_BENCH_CONNECTIONS (100),
# K7_BENCH_SIZE (64), K7_BENCH_PIPELINE (16), K7_BENCH_WORKERS (2), K7_BENCH_LOAD_THREADS (2),
# K7_BENCH_IDLE_SECONDS (4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${K7_BENCH_SECONDS:-4}
warmup=${K7_BENCH_WARMUP:-1}
connections=${K7_BENCH_CONNECTIONS:-100}
size=${K7_BENCH_SIZE:-64}
pipeline=${K7_BENCH_PIPELINE:-16}
workers=${K7_BENCH_WORKERS:-2}
loadThreads=${K7_BENCH_LOAD_THREADS:-2}
idleSeconds=${K7_BENCH_IDLE_SECONDS:-4}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_server NAME PORT COMMAND... : starts it, waits until PORT accepts (or the announced port
# when PORT is 0); sets server_pid and port.
start_server() {
  local name=$1 wanted=$2; shift 2
  "$@" >"$work/$name.log" 2>&1 &
  server_pid=$!
  port=$wanted
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || { echo "$name exited: $(cat "$work/$name.log")"; server_pid=""; return 1; }
    if [ "$wanted" = 0 ]; then
      port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -1)
      [ -n "$port" ] && return 0
    elif (exec 3<>"/dev/tcp/127.0.0.1/$wanted") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start listening: $(cat "$work/$name.log")"
  return 1
}

# CPU of the running server while nothing is connected, in percent of one core.
idle_cpu() {
  local ticks=$(getconf CLK_TCK) before after
  cpu_ticks() { sed 's/.*) //' "/proc/$server_pid/stat" | awk '{print $12 + $13}'; }
  before=$(cpu_ticks)
  sleep "$idleSeconds"
  after=$(cpu_ticks)
  awk -v d=$((after - before)) -v t="$ticks" -v s="$idleSeconds" 'BEGIN { printf "%.2f", 100 * d / t / s }'
}

field() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$2"; }

# measure NAME CLIENT: idle CPU, then the load; appends a row to the table.
measure() {
  local name=$1 client=$2 idle out=$work/$1.$2.result
  idle=$(idle_cpu)
  "$bench/k7_load" --host 127.0.0.1 --port "$port" --client "$client" --connections "$connections" \
    --size "$size" --pipeline "$pipeline" --seconds "$seconds" --warmup "$warmup" \
    --threads "$loadThreads" >"$out" 2>&1 || echo "  ($name: k7_load reported a failure, see below)"
  grep -E "^  error:|^k7_load:" "$out" | grep -v "^k7_load: client" || true
  printf '%-22s %-6s %12s %9s %9s %9s %7s %9s\n' "$name" "$client" "$(field msgs_per_sec "$out")" \
    "$(field mb_per_sec "$out")" "$(field p50_us "$out")" "$(field p99_us "$out")" \
    "$(field errors "$out")" "$idle%" | tee -a "$work/table"
  eval "rate_${name//[^a-zA-Z0-9]/_}_$client=$(field msgs_per_sec "$out")"
}

echo "== echo servers: $connections connections, $size-byte frames, pipeline $pipeline," \
     "$workers worker threads each, $seconds s measured after $warmup s, $loadThreads load threads"
printf '%-22s %-6s %12s %9s %9s %9s %7s %9s\n' server client msgs/s MB/s p50_us p99_us errors idle_cpu

if [ -x "$library_server" ]; then
  lport=$(free_port)
  if start_server k7_echo_server "$lport" "$library_server" --port "$lport" --workers "$workers"; then
    measure k7_echo_server raw
    if "$bench/k7_load" --client k7 --port 1 --seconds 1 2>&1 | grep -q "not available"; then
      echo "(--client k7: the library's client socket is not in this build yet)"
    else
      measure k7_echo_server k7
    fi
  fi
  stop_server
else
  echo "(skipping the library's server: $library_server is not built yet)"
fi

start_server asio_echo_server 0 "$bench/asio_echo_server" --port 0 --threads "$workers" && measure asio_echo_server raw
stop_server
start_server epoll_echo_server 0 "$bench/epoll_echo_server" --port 0 --threads "$workers" && measure epoll_echo_server raw
stop_server

lib=${rate_k7_echo_server_raw:-}
if [ -n "$lib" ]; then
  awk -v l="$lib" -v a="${rate_asio_echo_server_raw:-0}" -v e="${rate_epoll_echo_server_raw:-0}" 'BEGIN {
    printf "ratios: library/asio %.2f, library/epoll %.2f (messages per second)\n",
           a > 0 ? l / a : 0, e > 0 ? l / e : 0 }'
fi

echo "== packet micro-benchmarks"
"$bench/bench_packet" --benchmark_min_time=0.2
