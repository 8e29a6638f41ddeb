#!/usr/bin/env bash
# Sweeps the three echo servers (the library's examples/echo_server, the Boost.Asio peer and the
# plain epoll peer) over a grid of load shapes with k7_load on 127.0.0.1 and writes a CSV and
# PNG plots (gnuplot).
#
#   bench/sweep.sh [--quick] [--out DIR] [--rounds N] [--warmup S] [--seconds S]
#                  [--connections "10 100 ..."] [--inflight "1 4 ..."] [--sizes "64 ..."]
#                  [--servers "k7_echo_server asio_echo_server epoll_echo_server"] [--skip-build]
#                  [--also k7_NAME=PATH ...]
#   bench/sweep.sh --replot DIR   # the plots again from DIR/sweep.csv
#
# Grid: connections 10 100 1000 10000, messages in flight per connection 1 4 16, frame sizes
# 64 2048 8908 bytes; --quick: 10 100 1000 x 1 4 x 64 2048 with shorter runs (a few minutes).
# At each point the servers take turns (the order rotates every round) for several rounds, and
# each figure is the median of its rounds, since the machine is shared.
#
# Per server and point the CSV (DIR/sweep.csv) holds messages/s, MB/s, p50 and p99 latency, and
# the server's CPU time per message: utime + stime of the whole process (/proc/PID/stat) over
# the measured window, divided by the messages k7_load counted in that window. DIR/rounds.csv
# keeps every round. DIR/plot-iI-sS.png (one per messages-in-flight I and size S) shows
# messages/s, p50/p99 latency and CPU per message against connections, one line per server.
# DIR/meta.txt records the commit, the grid and the load average before and after.
#
# --also adds another build of the library's echo server under the name k7_NAME (a build of an
# older commit, to compare before and after in the same alternating runs).
# Environment as bench/run.sh: K7_BENCH_WORKERS (2 server threads), K7_BENCH_LOAD_THREADS (2).
# Every process it starts is stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

connectionsGrid="10 100 1000 10000"
inflightGrid="1 4 16"
sizeGrid="64 2048 8908"
servers="k7_echo_server asio_echo_server epoll_echo_server"
rounds=3
warmup=1
seconds=2
out=""
skipBuild=""
also=()
replot=""
usage() { sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit "$1"; }
while [ $# -gt 0 ]; do
  case $1 in
    --quick) connectionsGrid="10 100 1000"; inflightGrid="1 4"; sizeGrid="64 2048"; warmup=0.5; seconds=1.5 ;;
    --out) out=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --connections) connectionsGrid=$2; shift ;;
    --inflight) inflightGrid=$2; shift ;;
    --sizes) sizeGrid=$2; shift ;;
    --servers) servers=$2; shift ;;
    --skip-build) skipBuild=1 ;;
    --also) also+=("$2"); shift ;;
    --replot) replot=$2; shift ;;
    -h|--help) usage 0 ;;
    *) echo "sweep.sh: unknown option $1" >&2; usage 2 ;;
  esac
  shift
done
workers=${K7_BENCH_WORKERS:-2}
loadThreads=${K7_BENCH_LOAD_THREADS:-2}
out=${out:-$root/build/sweep-$(date +%Y%m%d-%H%M%S)}

if [ -z "$skipBuild" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null
fi
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server

# Each connection is a descriptor in the load generator and one in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
maxConnections=$(( $(ulimit -n) - 200 ))

mkdir -p "$out"
# shellcheck source=servers.sh
. "$root/bench/servers.sh"
for extra in ${also[@]+"${also[@]}"}; do
  case $extra in
    k7_*=*) library_servers[${extra%%=*}]=${extra#*=}; servers="$servers ${extra%%=*}" ;;
    *) echo "sweep.sh: --also wants k7_NAME=PATH, not $extra" >&2; exit 2 ;;
  esac
done
ticksPerSecond=$(getconf CLK_TCK)

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "grid: connections $connectionsGrid; in flight $inflightGrid; sizes $sizeGrid"
  echo "runs: $rounds rounds, $warmup s warm-up, $seconds s measured; $workers server threads, $loadThreads load threads"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/meta.txt"
columns=server,connections,inflight,size,msgs_per_sec,mb_per_sec,p50_us,p99_us,cpu_us_per_msg,errors
echo "$columns,rounds" >"$out/sweep.csv"
echo "$columns,round" >"$out/rounds.csv"

# Waits until k7_load ($1: its output) has opened every connection; false if it ended first.
wait_ready() {
  local deadline=$((SECONDS + 120))
  while ! grep -q '^READY' "$1" 2>/dev/null; do
    kill -0 "$helper_pid" 2>/dev/null || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

# measure SERVER CONNECTIONS INFLIGHT SIZE ROUND: one run; appends its row to rounds.csv.
measure() {
  local server=$1 c=$2 i=$3 s=$4 r=$5 result=$work/load.out before after msgs cpu
  start_server "$server" --sessions $((c < 1000 ? 1000 : c + 64)) || return 0
  "$bench/k7_load" --host 127.0.0.1 --port "$port" --connections "$c" --pipeline "$i" --size "$s" \
    --warmup "$warmup" --seconds "$seconds" --threads "$loadThreads" >"$result" 2>&1 &
  helper_pid=$!
  cpu=""
  if wait_ready "$result"; then
    sleep "$warmup"
    before=$(process_ticks "$server_pid")
    sleep "$seconds"
    after=$(process_ticks "$server_pid")
  fi
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  stop_server
  msgs=$(field msgs "$result")
  if [ -z "$msgs" ]; then
    echo "  $server $c/$i/$s round $r: no result: $(grep -v '^READY' "$result" | head -3 | tr '\n' ' ')"
    return 0
  fi
  [ -n "${before:-}" ] && [ -n "${after:-}" ] &&
    cpu=$(awk -v t=$((after - before)) -v hz="$ticksPerSecond" -v m="$msgs" 'BEGIN { if (m > 0) printf "%.3f", t * 1e6 / hz / m }')
  echo "$server,$c,$i,$s,$(field msgs_per_sec "$result"),$(field mb_per_sec "$result"),$(field p50_us "$result"),$(field p99_us "$result"),${cpu:-},$(field errors "$result"),$r" \
    >>"$out/rounds.csv"
}

# Appends to sweep.csv the median of each figure over the rounds of every server at one point.
summarise() {
  local c=$1 i=$2 s=$3
  awk -F, -v c="$c" -v i="$i" -v s="$s" '
    function median(list,   n, k, v, j, t) {
      n = split(list, v, " ")
      for (k = 2; k <= n; k++) for (j = k; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n ? (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) : ""
    }
    $2 == c && $3 == i && $4 == s {
      if (!($1 in seen)) { seen[$1] = 1; order[++servers] = $1 }
      count[$1]++
      for (f = 5; f <= 9; f++) if ($f != "") values[$1, f] = values[$1, f] " " $f
      errors[$1] += $10
    }
    END {
      for (k = 1; k <= servers; k++) {
        name = order[k]; row = name "," c "," i "," s
        for (f = 5; f <= 9; f++) row = row "," median(values[name, f])
        print row "," errors[name] "," count[name]
      }
    }' "$out/rounds.csv" >>"$out/sweep.csv"
}

join_by() { local IFS=$1; shift; echo "$*"; }

# One PNG per (in flight, size): three panels against connections, one line per server.
plot() {
  command -v gnuplot >/dev/null || { echo "gnuplot is missing: no plots (scripts/setup.sh installs it)"; return 0; }
  local i s name
  for i in $inflightGrid; do
    for s in $sizeGrid; do
      local lines=() p50=() p99=() cpu=() data
      for name in $servers; do
        data=$work/$name-$i-$s.dat
        awk -F, -v n="$name" -v i="$i" -v s="$s" '$1 == n && $3 == i && $4 == s { print $2, $5, $7, $8, $9 }' \
          "$out/sweep.csv" | sort -n >"$data"
        [ -s "$data" ] || continue
        lines+=("'$data' using 1:(\$2/1000) with linespoints title '$name'")
        p50+=("'$data' using 1:3 with linespoints title '$name p50'")
        p99+=("'$data' using 1:4 with linespoints dashtype 2 title '$name p99'")
        cpu+=("'$data' using 1:5 with linespoints title '$name'")
      done
      [ ${#lines[@]} -gt 0 ] || continue
      gnuplot <<EOF
set terminal pngcairo size 1500,450 font ',10' noenhanced
set output '$out/plot-i$i-s$s.png'
set multiplot layout 1,3 title '$i in flight per connection, $s-byte frames ($workers server threads, loopback, median of $rounds rounds)'
set logscale x
set xlabel 'connections'
set grid
set key top left
set title 'messages per second (thousands)'
set yrange [0:*]
plot $(join_by , "${lines[@]}")
set title 'latency (us), p50 solid, p99 dashed'
set logscale y
set yrange [*:*]
plot $(join_by , "${p50[@]}" "${p99[@]}")
unset logscale y
set title 'server CPU per message (us)'
set yrange [0:*]
plot $(join_by , "${cpu[@]}")
unset multiplot
EOF
    done
  done
}

if [ -n "$replot" ]; then  # the grid, servers and rounds as the CSV has them
  out=$replot
  column() { awk -F, -v k="$1" 'NR > 1 && !seen[$k]++ { print $k }' "$out/sweep.csv" | tr '\n' ' '; }
  servers=$(column 1) inflightGrid=$(column 3) sizeGrid=$(column 4)
  rounds=$(awk -F, 'NR > 1 && $11 > r { r = $11 } END { print r + 0 }' "$out/sweep.csv")
  plot
  exit 0
fi

echo "== sweep: servers $servers; $rounds rounds of $warmup s + $seconds s; out $out"
for c in $connectionsGrid; do
  if [ "$c" -gt "$maxConnections" ]; then
    echo "  skipping $c connections: descriptor limit $(ulimit -n)"
    continue
  fi
  for i in $inflightGrid; do
    for s in $sizeGrid; do
      read -r -a order <<<"$servers"
      for r in $(seq "$rounds"); do
        for k in $(seq 0 $((${#order[@]} - 1))); do
          measure "${order[$(( (k + r - 1) % ${#order[@]} ))]}" "$c" "$i" "$s" "$r"
        done
      done
      summarise "$c" "$i" "$s"
      awk -F, -v c="$c" -v i="$i" -v s="$s" '$2 == c && $3 == i && $4 == s { print "  " $0 }' "$out/sweep.csv"
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.txt"
plot
echo "== $out/sweep.csv, $out/plot-*.png"
