#!/usr/bin/env bash
# Sweeps the three echo servers (the library's examples/echo_server, the Boost.Asio peer and the
# plain epoll peer) over a grid of load shapes with k7_load on 127.0.0.1 and writes a CSV and
# PNG plots (gnuplot).
#
#   bench/sweep.sh [--quick] [--out DIR] [--rounds N] [--warmup S] [--seconds S]
#                  [--connections "10 100 ..."] [--inflight "1 4 ..."] [--sizes "64 ..."]
#                  [--servers "k7_echo_server asio_echo_server epoll_echo_server"] [--skip-build]
#                  [--also k7_NAME=PATH ...] [--tls] [--ws] [--workers N] [--load-threads N] [--cores N]
#   bench/sweep.sh --scale [--workers "1 2 4 8"] [--out DIR] [--rounds N] ... # the scaling grid
#   bench/sweep.sh --replot DIR   # the plots again from DIR/sweep.csv or scale.csv (older CSVs too), no build
#   bench/sweep.sh --check DIR    # exits 1 unless DIR's load was fit for committed figures
#
# Grid: connections 10 100 1000 10000, messages in flight per connection 1 4 16, frame sizes
# 64 2048 8908 bytes; --quick: 10 100 1000 x 1 4 x 64 2048 with shorter runs (a few minutes).
# At each point the servers take turns (the order rotates every round) for several rounds, and
# each figure is the median of its rounds, since the machine is shared.
#
# Cores: --workers N server threads (K7_BENCH_WORKERS, 2). With N + 2 cores or more, each server
# runs on the first N (taskset -c) and k7_load on the others, so the load never shares the
# server's cores: a load thread per core left (--load-threads or K7_BENCH_LOAD_THREADS say
# otherwise). With fewer, server and load share the cores, with 2 load threads, as on a 2-core
# machine; the console and meta.txt say which.
# The cores are those the sweep may run on, the first N of them with --cores N (a smaller
# machine, or cores kept free for other work).
# At every point the load's room is checked: k7_load's threads' CPU over the window, from
# /proc/PID/task/*/stat. A point where its busiest thread used 90 % of a core or more, or all of
# them 90 % of their cores, is "load saturated" (in the CSV and on the console): the load may
# have measured itself there, not the server.
#
# Per server and point the CSV (DIR/sweep.csv) holds messages/s, MB/s, p50 and p99 latency, and
# the server's CPU time per message: utime + stime of the whole process (/proc/PID/stat) over
# the measured window, divided by the messages k7_load counted in that window. Its first columns
# are server,connections,inflight,size,msgs_per_sec,mb_per_sec,p50_us,p99_us,cpu_us_per_msg,
# errors,rounds; after them come the lowest and highest round of each of those five figures
# (msgs_per_sec_min,msgs_per_sec_max,...,cpu_us_per_msg_max), the 1-minute load average
# (/proc/loadavg) just before and just after the point (load_before,load_after), and the load
# generator's CPU, the highest of the rounds: its busiest thread in % of one core
# (load_cpu_pct), all its threads in % of its cores (load_cores_pct), and load_saturated (yes,
# no). The console shows the same rows under a header line, a row marked where the load was
# saturated. DIR/rounds.csv keeps every round. DIR/plot-iI-sS.png (one per messages-in-flight I
# and size S) shows messages/s, p50/p99 latency and CPU per message
# against connections: one colour per server in every plot, p50 solid and p99 dashed, a bar from
# the lowest to the highest round at each point (the servers' points a little apart sideways, so
# their bars do not cover each other; a circle around the points where the load was saturated).
# DIR/meta.txt records the commit, the grid, the cores, the pinning, the load average before and
# after the sweep, and a verdict on the load: "load: ok (X before the sweep on N cores)", or
# "load: TOO HIGH for committed figures (...)" when the load before the first server started
# passed 1.0 per core (N from nproc): the points' own load counts the sweep's servers and load
# threads, so only the load it found is judged. The verdict is printed too, and --check DIR
# works it out again from DIR/meta.txt: exit 0 when ok, 1 when too high or not recorded, 2 when
# DIR has neither sweep.csv nor scale.csv.
#
# --scale runs the scaling grid in place of the sweep's: server threads W = 1 2 4 8 (--workers
# "LIST" for others) at 100 connections x 4 in flight, 1,000 x 4 and 1,000 x 1 with 64-byte
# frames, and 100 x 4 with 2,048-byte frames, each W pinned as above. A W without 2 cores left
# for the load is skipped (said on the console and in meta.txt); on a machine that cannot pin
# even W = 1 (under 3 cores), the W up to its cores run with the load beside them. It writes
# DIR/scale.csv (sweep.csv's columns with workers after server), DIR/scale-cC-iI-sS.png (per
# point: messages/s and CPU per message against W, one colour per server) and
# DIR/scale-ratios.txt (also printed): the library's server over the epoll and Asio peers,
# messages/s and CPU per message, at each point and W, the points whose load had no room marked.
#
# --also adds another build of the library's echo server under the name k7_NAME (a build of an
# older commit, to compare before and after in the same alternating runs).
# --tls runs every point over TLS: a certificate (ECDSA P-256, self-signed for 127.0.0.1) is made
# for the sweep, every server is started with --tls-cert and --tls-key, and k7_load speaks TLS
# and verifies it; the servers are the library's and the Asio peer unless --servers says others.
# --ws runs the WebSocket grid: the library's server with --websocket /k7 against the Boost.Beast
# websocket::stream peer (beast_ws_echo_server) unless --servers says others, k7_load as a
# WebSocket client (--ws /k7: each batch of frames one masked binary message); with --tls too,
# wss://. meta.txt and the plots say so.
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
check=""
tls=""
ws=""
serversGiven=""
workersGiven=""
loadThreadsGiven=""
scale=""
coresCap=""
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit "$1"; }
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
    --servers) servers=$2; serversGiven=1; shift ;;
    --tls) tls=1 ;;
    --ws) ws=1 ;;
    --workers) workersGiven=$2; shift ;;
    --load-threads) loadThreadsGiven=$2; shift ;;
    --scale) scale=1 ;;
    --cores) coresCap=$2; shift ;;
    --skip-build) skipBuild=1 ;;
    --also) also+=("$2"); shift ;;
    --replot) replot=$2; shift ;;
    --check) check=$2; shift ;;
    -h|--help) usage 0 ;;
    *) echo "sweep.sh: unknown option $1" >&2; usage 2 ;;
  esac
  shift
done
if [ -n "$tls" ] && [ -z "$serversGiven" ]; then servers="k7_echo_server asio_echo_server"; fi
if [ -n "$ws" ] && [ -z "$serversGiven" ]; then servers="k7_echo_server beast_ws_echo_server"; fi
workers=${workersGiven:-${K7_BENCH_WORKERS:-2}}
loadThreadsGiven=${loadThreadsGiven:-${K7_BENCH_LOAD_THREADS:-}}
loadThreads=${loadThreadsGiven:-2}
# --scale: the server threads and the load points of the scaling grid (connections/in flight/size).
scaleWorkers=${workersGiven:-1 2 4 8}
scalePoints="100/4/64 1000/4/64 1000/1/64 100/4/2048"
positive() { [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "sweep.sh: $1 wants a positive count, not '$2'" >&2; exit 2; }; }
if [ -n "$scale" ]; then for w in $scaleWorkers; do positive --workers "$w"; done; else positive --workers "$workers"; fi
[ -z "$loadThreadsGiven" ] || positive --load-threads "$loadThreadsGiven"
[ -z "$coresCap" ] || positive --cores "$coresCap"

figures="msgs_per_sec mb_per_sec p50_us p99_us cpu_us_per_msg"
columns=server,connections,inflight,size,${figures// /,},errors
spreadColumns=$(for f in $figures; do printf ',%s_min,%s_max' "$f" "$f"; done)
sweepColumns=$columns,rounds$spreadColumns,load_before,load_after,load_cpu_pct,load_cores_pct,load_saturated
scaleColumns=${sweepColumns/#server,/server,workers,}

# The verdict on DIR's load, from DIR/meta.txt: false unless the machine was quiet when the sweep began: the 1-minute load average before the
# first server started (meta.txt) at most 1.0 per core. The load during and after the points is
# recorded (load_before, load_after) but not judged: it counts the sweep's own server and load
# threads, which keep a 2-core machine near a load of 2-4 whatever else runs.
load_verdict() {
  local cores before
  cores=$(sed -n 's/^cores: \([0-9][0-9]*\)$/\1/p' "$1/meta.txt" 2>/dev/null | head -1)
  before=$(sed -n 's/^load average before: \([0-9.]*\).*$/\1/p' "$1/meta.txt" 2>/dev/null | head -1)
  awk -v cores="$cores" -v before="$before" 'BEGIN {
      if (cores == "" || before == "") {
        printf "load: not recorded (%s), so not fit for committed figures\n", cores == "" ? "no cores line in meta.txt" : "no load before the sweep"
        exit 1
      }
      if (before + 0 > cores * 1.0) { printf "load: TOO HIGH for committed figures (%s before the sweep on %d cores)\n", before, cores; exit 1 }
      printf "load: ok (%s before the sweep on %d cores)\n", before, cores
    }'
}

if [ -n "$check" ]; then
  [ -f "$check/sweep.csv" ] || [ -f "$check/scale.csv" ] || { echo "sweep.sh: no $check/sweep.csv or scale.csv" >&2; exit 2; }
  load_verdict "$check"
  exit
fi

# shellcheck source=servers.sh
. "$root/bench/servers.sh"

join_by() { local IFS=$1; shift; echo "$*"; }

# The cores this sweep may use: those the process may run on (Cpus_allowed_list), the first
# --cores of them when that is given.
read -r -a cpus <<<"$(awk '/^Cpus_allowed_list:/ {
    n = split($2, parts, ",")
    for (k = 1; k <= n; k++) { m = split(parts[k], r, "-"); for (c = r[1]; c <= r[m]; c++) printf "%d ", c }
  }' /proc/self/status)"
[ -z "$coresCap" ] || [ "$coresCap" -ge ${#cpus[@]} ] || cpus=("${cpus[@]:0:coresCap}")
loadRoomLimit=90  # a point where the load used as much (%) had no room: it may have measured itself
minLoadCores=2  # pinning leaves the load at least two cores of its own

# plan_pinning W: the cores of the runs with W server threads. With W + minLoadCores usable
# cores the servers run on the first W (server_cpus) and k7_load on all the others (loadCpus),
# a load thread per core (k7_load takes at most 64) unless --load-threads (or
# K7_BENCH_LOAD_THREADS) says; all of them, since 2 KB frames can take more than three load
# threads per server thread. With fewer cores the server and the load share every usable core,
# with 2 load threads unless told. loadCores is the count of loadCpus; pinning says the choice.
# k7_load's threads each own an epoll set and their share of the connections, so one k7_load
# with L threads on L cores stands for L single-threaded load generators pinned a core each.
plan_pinning() {
  local w=$1 spare=$((${#cpus[@]} - $1))
  if [ "$spare" -lt "$minLoadCores" ]; then
    loadThreads=${loadThreadsGiven:-2}
    server_cpus=$(join_by , "${cpus[@]}") loadCpus=$server_cpus loadCores=${#cpus[@]}
    pinning="none ($w server threads and a load of their own need $((w + minLoadCores)) cores, ${#cpus[@]} usable): server and load share cores $server_cpus, load threads: $loadThreads"
    return
  fi
  loadThreads=${loadThreadsGiven:-$((spare < 64 ? spare : 64))}
  loadCores=$((loadThreads < spare ? loadThreads : spare))
  server_cpus=$(join_by , "${cpus[@]:0:w}")
  loadCpus=$(join_by , "${cpus[@]:w:loadCores}")
  pinning="server on cores $server_cpus, k7_load on cores $loadCpus, load threads: $loadThreads"
}

# The server thread counts --scale runs (scaleRun) and those it leaves out, with why
# (scaleSkipped): where one server thread and a load of its own fit, the counts that fit so,
# pinned; on a machine too small for that, unpinned, the counts up to its cores.
scaleRun="" scaleSkipped=""
for w in $scaleWorkers; do
  if [ ${#cpus[@]} -ge $((1 + minLoadCores)) ]; then
    need=$((w + minLoadCores)) why="$w server threads and a load of their own need $((w + minLoadCores)) cores"
  else
    need=$w why="more server threads than cores"
  fi
  if [ ${#cpus[@]} -ge "$need" ]; then scaleRun+="$w "; else scaleSkipped+="W=$w: $why, ${#cpus[@]} usable; "; fi
done
scaleRun=${scaleRun% } scaleSkipped=${scaleSkipped%; }

# Each server's colour in every plot: fixed for the three servers every sweep runs, the others
# (--also) from the rest of the palette in the order of $servers.
declare -A colour=([k7_echo_server]='#1f77b4' [asio_echo_server]='#d62728' [epoll_echo_server]='#2ca02c')
assign_colours() {
  local palette=('#ff7f0e' '#9467bd' '#8c564b' '#e377c2' '#17becf' '#7f7f7f' '#bcbd22') next=0 name
  for name in $servers; do
    [ -n "${colour[$name]:-}" ] && continue
    colour[$name]=${palette[next % ${#palette[@]}]}
    next=$((next + 1))
  done
}

# plot_data CSV X SERVER NAME=VALUE... >FILE: the rows of SERVER in CSV whose column NAME holds
# VALUE (for each NAME=VALUE), by column X: X, then median, lowest and highest of messages/s,
# p50, p99 and CPU per message ("NaN" where a figure is missing; lowest and highest are the
# median in a CSV without them), then 1 where the load was saturated, else 0. A point where no
# echo came back (the load generator only counted errors) has no figures to plot: the CSV keeps
# its errors, the plot leaves it out.
plot_data() {
  local csv=$1 x=$2 name=$3
  shift 3
  awk -F, -v x="$x" -v n="$name" -v filters="$*" '
    NR == 1 { for (k = 1; k <= NF; k++) col[$k] = k; count = split(filters, wanted, " "); next }
    function value(name) { return col[name] && $col[name] != "" ? $col[name] : "NaN" }
    function spread(name,   low, high) {
      low = col[name "_min"] ? value(name "_min") : value(name)
      high = col[name "_max"] ? value(name "_max") : value(name)
      return " " value(name) " " low " " high
    }
    function chosen(   k, pair) {
      for (k = 1; k <= count; k++) { split(wanted[k], pair, "="); if (value(pair[1]) != pair[2]) return 0 }
      return value("server") == n && value("msgs_per_sec") + 0 > 0
    }
    chosen() {
      print value(x) spread("msgs_per_sec") spread("p50_us") spread("p99_us") spread("cpu_us_per_msg") " " (value("load_saturated") == "yes")
    }' "$csv" | sort -n
}

# saturated_marks DATA X: adds to the caller's lines a plot element circling the messages/s of
# DATA's points whose load had no room; the first in a plot (markedTitle empty) names it in the key.
saturated_marks() {
  local title=notitle
  awk '$14 == 1 { found = 1 } END { exit !found }' "$1" || return 0
  [ -n "$markedTitle" ] || title="title 'load saturated'" markedTitle=1
  lines+=("'$1' using $2:(\$14 == 1 ? \$2/1000 : 1/0) with points lc rgb 'black' pt 6 ps 2 $title")
}

# add_series CSV X SPREAD NAME=VALUE...: each server's rows of CSV at the point the NAME=VALUE
# pairs choose, by column X, as plot elements in the caller's arrays: lines (messages/s, the
# points whose load had no room circled), p50, p99 and cpu. SPREAD (empty for a CSV without the
# lowest and highest rounds) draws bars between them.
add_series() {
  local csv=$1 x=$2 spread=$3 place=0 count name data at line style=linespoints
  shift 3
  [ -n "$spread" ] && style=yerrorlines
  count=$(wc -w <<<"$servers")
  for name in $servers; do
    data=$work/$name-${*//[ =]/-}.dat
    plot_data "$csv" "$x" "$name" "$@" >"$data"
    place=$((place + 1))
    [ -s "$data" ] || continue
    # Each server's points sit a little apart sideways, so that bars at one point do not hide
    # each other: x times 1.05 to the power of its place from the middle.
    at="(\$1*1.05**($place-($count+1)/2.0))"
    line="with $style lc rgb '${colour[$name]}' pt 7 ps 0.6"
    # yerrorlines takes x:y:low:high, linespoints x:y.
    lines+=("'$data' using $at:(\$2/1000)${spread:+:(\$3/1000):(\$4/1000)} $line title '$name'")
    saturated_marks "$data" "$at"
    p50+=("'$data' using $at:5${spread:+:6:7} $line dashtype 1 title '$name p50'")
    p99+=("'$data' using $at:8${spread:+:9:10} $line dashtype 2 title '$name p99'")
    cpu+=("'$data' using $at:11${spread:+:12:13} $line title '$name'")
  done
}

# One PNG per (in flight, size): three panels against connections, one colour per server.
plot() {
  command -v gnuplot >/dev/null || { echo "gnuplot is missing: no plots (scripts/setup.sh installs it)"; return 0; }
  local i s bars="" spread="" xrange=""
  assign_colours
  # The x axis ends at the first and last connections when there are several (with some room
  # for the bars); one alone gets gnuplot's own range around it.
  if [ "$(awk -F, 'NR > 1 { print $2 }' "$out/sweep.csv" | sort -u | wc -l)" -gt 1 ]; then
    xrange="set autoscale xfix; set offsets graph 0.05, graph 0.05, 0, 0"
  fi
  # A CSV from before the spread columns gives lines without bars.
  if head -1 "$out/sweep.csv" | grep -q ',msgs_per_sec_min,'; then
    bars=", bars from lowest to highest round" spread=1
  fi
  for i in $inflightGrid; do
    for s in $sizeGrid; do
      local lines=() p50=() p99=() cpu=() markedTitle=""
      add_series "$out/sweep.csv" connections "$spread" inflight="$i" size="$s"
      [ ${#lines[@]} -gt 0 ] || continue
      gnuplot <<EOF
set terminal pngcairo size 1500,450 font ',10' noenhanced
set output '$out/plot-i$i-s$s.png'
set multiplot layout 1,3 title '${ws:+WebSocket, }${tls:+TLS, }$i in flight per connection, $s-byte frames ($workers server threads, loopback, median of $rounds rounds$bars)'
set logscale x
$xrange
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

# One PNG per load point of scale.csv (scale-cC-iI-sS.png): messages/s and CPU per message
# against server threads, one colour per server.
plot_scale() {
  command -v gnuplot >/dev/null || { echo "gnuplot is missing: no plots (scripts/setup.sh installs it)"; return 0; }
  local p c i s xtics
  assign_colours
  xtics=$(awk -F, 'NR > 1 && !seen[$2]++ { printf "%s%s", (n++ ? "," : ""), $2 }' "$out/scale.csv")
  for p in $(awk -F, 'NR > 1 && !seen[$3 "/" $4 "/" $5]++ { print $3 "/" $4 "/" $5 }' "$out/scale.csv"); do
    IFS=/ read -r c i s <<<"$p"
    local lines=() p50=() p99=() cpu=() markedTitle=""
    add_series "$out/scale.csv" workers 1 connections="$c" inflight="$i" size="$s"
    [ ${#lines[@]} -gt 0 ] || continue
    gnuplot <<EOF
set terminal pngcairo size 1100,450 font ',10' noenhanced
set output '$out/scale-c$c-i$i-s$s.png'
set multiplot layout 1,2 title '${ws:+WebSocket, }${tls:+TLS, }$c connections, $i in flight each, $s-byte frames (loopback; pinning in meta.txt; median of $rounds rounds, bars from lowest to highest round)'
set logscale x 2
set xtics ($xtics)
set offsets graph 0.05, graph 0.05, 0, 0
set xlabel 'server threads (W)'
set grid
set key top left
set title 'messages per second (thousands)'
set yrange [0:*]
plot $(join_by , "${lines[@]}")
set title 'server CPU per message (us)'
plot $(join_by , "${cpu[@]}")
unset multiplot
EOF
  done
}

# The library's server against the epoll and Asio peers at each point and W of scale.csv:
# messages/s and CPU per message as ratios, and which servers' load had no room there.
scale_ratios() {
  awk -F, '
    NR == 1 { for (k = 1; k <= NF; k++) col[$k] = k; next }
    {
      key = sprintf("%s x %s x %s B", $col["connections"], $col["inflight"], $col["size"]); w = $col["workers"]
      if (!(key in seenKey)) { seenKey[key]; keys[++points] = key }
      if (!(w in seenW)) { seenW[w]; ws[++counts] = w }
      rate[key, w, $1] = $col["msgs_per_sec"]; cpu[key, w, $1] = $col["cpu_us_per_msg"]
      if ($col["load_saturated"] == "yes") saturated[key, w] = saturated[key, w] " " $1
    }
    function ratio(table, key, w, peer,   a, b) {
      a = table[key, w, "k7_echo_server"]; b = table[key, w, peer]
      return a != "" && b + 0 > 0 ? sprintf("%.2f", a / b) : "-"
    }
    END {
      print "== library (k7_echo_server) / epoll_echo_server and / asio_echo_server: messages/s, CPU per message"
      printf "  %-20s %3s  %11s %10s  %11s %10s\n", "point", "W", "msgs/epoll", "msgs/asio", "cpu/epoll", "cpu/asio"
      for (p = 1; p <= points; p++) for (k = 1; k <= counts; k++) {
        key = keys[p]; w = ws[k]
        if (!((key, w, "k7_echo_server") in rate)) continue
        printf "  %-20s %3s  %11s %10s  %11s %10s%s\n", key, w,
          ratio(rate, key, w, "epoll_echo_server"), ratio(rate, key, w, "asio_echo_server"),
          ratio(cpu, key, w, "epoll_echo_server"), ratio(cpu, key, w, "asio_echo_server"),
          (key, w) in saturated ? "   << load saturated:" saturated[key, w] : ""
      }
    }' "$out/scale.csv"
}

if [ -n "$replot" ]; then  # the grid, servers, rounds and server threads as DIR has them
  out=$replot
  csv=$out/sweep.csv
  [ -f "$out/scale.csv" ] && csv=$out/scale.csv
  [ -f "$csv" ] || { echo "sweep.sh: no $out/sweep.csv or scale.csv" >&2; exit 2; }
  column() {
    awk -F, -v name="$1" 'NR == 1 { for (k = 1; k <= NF; k++) if ($k == name) f = k; next }
                          f && !seen[$f]++ { print $f }' "$csv" | tr '\n' ' '
  }
  servers=$(column server) inflightGrid=$(column inflight) sizeGrid=$(column size)
  rounds=$(column rounds | tr ' ' '\n' | sort -n | tail -1)
  if [ "$csv" = "$out/scale.csv" ]; then plot_scale; exit 0; fi
  workers=$(sed -n 's/^runs: .*; \([0-9][0-9]*\) server threads.*/\1/p' "$out/meta.txt" 2>/dev/null | head -1)
  workers=${workers:-${K7_BENCH_WORKERS:-2}}
  plot
  exit 0
fi

if [ -z "$skipBuild" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null
fi
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server
out=${out:-$root/build/sweep-$(date +%Y%m%d-%H%M%S)}

# Each connection is a descriptor in the load generator and one in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
maxConnections=$(( $(ulimit -n) - 200 ))

mkdir -p "$out"
for extra in ${also[@]+"${also[@]}"}; do
  case $extra in
    k7_*=*) library_servers[${extra%%=*}]=${extra#*=}; servers="$servers ${extra%%=*}" ;;
    *) echo "sweep.sh: --also wants k7_NAME=PATH, not $extra" >&2; exit 2 ;;
  esac
done
ticksPerSecond=$(getconf CLK_TCK)
load1() { cut -d' ' -f1 /proc/loadavg; }

[ -n "$scale" ] || plan_pinning "$workers"
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  if [ -n "$scale" ]; then
    echo "grid: scale; connections/in flight/size $scalePoints; server threads (W) $scaleRun${scaleSkipped:+ (skipped: $scaleSkipped)}"
    echo "runs: $rounds rounds, $warmup s warm-up, $seconds s measured; load threads per W on its pinning line"
  else
    echo "grid: connections $connectionsGrid; in flight $inflightGrid; sizes $sizeGrid"
    echo "runs: $rounds rounds, $warmup s warm-up, $seconds s measured; $workers server threads, $loadThreads load threads"
    echo "pinning: $pinning"
  fi
  echo "cores: $(nproc)"
  echo "cores used: ${#cpus[@]} ($(join_by , "${cpus[@]}"))${coresCap:+, at most $coresCap by --cores}"
  echo "load room: a point is \"load saturated\" when k7_load's busiest thread used $loadRoomLimit% of a core or more, or all its threads $loadRoomLimit% of its cores"
  if [ -n "$tls" ]; then echo "tls: yes, ECDSA P-256 self-signed certificate, OpenSSL's default version and ciphers"; else echo "tls: no"; fi
  if [ -n "$ws" ]; then echo "websocket: yes, path /k7, binary messages, masked from the load, no compression"; else echo "websocket: no"; fi
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/meta.txt"
if [ -n "$scale" ]; then echo "$scaleColumns" >"$out/scale.csv"; else echo "$sweepColumns" >"$out/sweep.csv"; fi
echo "$columns,round,load_cpu_pct,load_cores_pct,workers" >"$out/rounds.csv"

# --tls: the sweep's certificate; every server gets it, k7_load verifies against it.
loadTls=()
if [ -n "$tls" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls-key.pem" -out "$work/tls-cert.pem" 2>/dev/null
  server_tls_args=(--tls-cert "$work/tls-cert.pem" --tls-key "$work/tls-key.pem")
  loadTls=(--tls --tls-ca "$work/tls-cert.pem")
fi

# --ws: the library's server listens for WebSocket on /k7 (the Beast peer takes any path) and
# k7_load upgrades to it.
loadWs=()
if [ -n "$ws" ]; then
  server_ws_args=(--websocket /k7)
  loadWs=(--ws /k7)
fi

# Waits until k7_load ($1: its output) has opened every connection; false if it ended first.
wait_ready() {
  local deadline=$((SECONDS + 120))
  while ! grep -q '^READY' "$1" 2>/dev/null; do
    kill -0 "$helper_pid" 2>/dev/null || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

# load_room BEFORE AFTER SECONDS CORES: from k7_load's thread_ticks at both ends of a window of
# SECONDS, "BUSIEST ALL": its busiest thread's CPU in % of one core, and all its threads' CPU in %
# of the CORES it was given. A thread that started inside the window counts from its start.
load_room() {
  awk -v hz="$ticksPerSecond" -v seconds="$3" -v cores="$4" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; total += d; if (d > busiest) busiest = d }
    END { printf "%.0f %.0f", 100 * busiest / hz / seconds, 100 * total / hz / seconds / cores }' "$1" "$2"
}

# measure SERVER CONNECTIONS INFLIGHT SIZE ROUND: one run; appends its row to rounds.csv.
measure() {
  local server=$1 c=$2 i=$3 s=$4 r=$5 result=$work/load.out before after msgs cpu room=" " start
  start_server "$server" --sessions $((c < 1000 ? 1000 : c + 64)) || return 0
  taskset -c "$loadCpus" "$bench/k7_load" --host 127.0.0.1 --port "$port" --connections "$c" --pipeline "$i" --size "$s" \
    --warmup "$warmup" --seconds "$seconds" --threads "$loadThreads" ${loadTls[@]+"${loadTls[@]}"} ${loadWs[@]+"${loadWs[@]}"} >"$result" 2>&1 &
  helper_pid=$!
  cpu=""
  if wait_ready "$result"; then
    sleep "$warmup"
    start=$EPOCHREALTIME
    before=$(process_ticks "$server_pid")
    thread_ticks "$helper_pid" >"$work/load.before"
    # k7_load ends with the window: its threads are read over the first 80 % of it.
    sleep "$(awk -v s="$seconds" 'BEGIN { print s * 0.8 }')"
    thread_ticks "$helper_pid" >"$work/load.after"
    room=$(load_room "$work/load.before" "$work/load.after" "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" \
      "$loadCores")
    sleep "$(awk -v s="$seconds" 'BEGIN { print s * 0.2 }')"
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
  echo "$server,$c,$i,$s,$(field msgs_per_sec "$result"),$(field mb_per_sec "$result"),$(field p50_us "$result"),$(field p99_us "$result"),${cpu:-},$(field errors "$result"),$r,${room/ /,},$workers" \
    >>"$out/rounds.csv"
}

# summarise CONNECTIONS INFLIGHT SIZE LOAD_BEFORE LOAD_AFTER <ROUNDS: prints, for every server at
# one point, the median of each figure over its rounds (rows of rounds.csv on stdin), then the
# lowest and highest, the load averages, the load generator's highest CPU over the rounds and
# whether it passed loadRoomLimit ("load saturated").
summarise() {
  local c=$1 i=$2 s=$3
  # CONVFMT: an even count's median (a mean of two) is written out in full, not as 1.2e+06.
  awk -F, -v CONVFMT='%.10g' -v c="$c" -v i="$i" -v s="$s" -v loads="$4,$5" -v limit="$loadRoomLimit" '
    function sorted(list, v,   n, k, j, t) {
      n = split(list, v, " ")
      for (k = 2; k <= n; k++) for (j = k; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n
    }
    function median(list,   v, n) {
      n = sorted(list, v)
      return n ? (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) : ""
    }
    function extremes(list,   v, n) {
      n = sorted(list, v)
      return n ? v[1] "," v[n] : ","
    }
    $2 == c && $3 == i && $4 == s {
      if (!($1 in seen)) { seen[$1] = 1; order[++servers] = $1 }
      count[$1]++
      for (f = 5; f <= 9; f++) if ($f != "") values[$1, f] = values[$1, f] " " $f
      errors[$1] += $10
      for (f = 12; f <= 13; f++) if ($f != "" && (!(($1, f) in room) || $f + 0 > room[$1, f])) room[$1, f] = $f + 0
    }
    END {
      for (k = 1; k <= servers; k++) {
        name = order[k]; row = name "," c "," i "," s
        for (f = 5; f <= 9; f++) row = row "," median(values[name, f])
        row = row "," errors[name] "," count[name]
        for (f = 5; f <= 9; f++) row = row "," extremes(values[name, f])
        busiest = (name, 12) in room ? room[name, 12] : ""
        all = (name, 13) in room ? room[name, 13] : ""
        saturated = busiest == "" ? "" : (busiest >= limit || all >= limit ? "yes" : "no")
        print row "," loads "," busiest "," all "," saturated
      }
    }'
}

# run_point CONNECTIONS INFLIGHT SIZE: the servers take turns at one point (the order rotates
# every round); its summary rows go to $work/point.csv, its rounds to rounds.csv.
run_point() {
  local c=$1 i=$2 s=$3 order loadBefore first r k
  read -r -a order <<<"$servers"
  loadBefore=$(load1)
  first=$(($(wc -l <"$out/rounds.csv") + 1))
  for r in $(seq "$rounds"); do
    for k in $(seq 0 $((${#order[@]} - 1))); do
      measure "${order[$(( (k + r - 1) % ${#order[@]} ))]}" "$c" "$i" "$s" "$r"
    done
  done
  tail -n +"$first" "$out/rounds.csv" | summarise "$c" "$i" "$s" "$loadBefore" "$(load1)" >"$work/point.csv"
}

# show_rows <ROWS: the rows on the console, a row whose load had no room marked.
show_rows() { awk -F, '{ print "  " $0 ($NF == "yes" ? "   << load saturated" : "") }'; }

# fits CONNECTIONS: false (and says why) when the descriptor limit does not allow them.
fits() {
  [ "$1" -le "$maxConnections" ] && return 0
  echo "  skipping $1 connections: descriptor limit $(ulimit -n)"
  return 1
}

# run_scale: every point of the scaling grid at each server thread count of scaleRun, pinned as
# plan_pinning decides; the rows go to scale.csv with the count as its workers column.
run_scale() {
  local w p c i s
  echo "== scale: servers $servers; server threads $scaleRun; points (connections/in flight/size) $scalePoints; $rounds rounds of $warmup s + $seconds s; out $out"
  [ -z "$scaleSkipped" ] || echo "== skipped: $scaleSkipped"
  echo "  $scaleColumns"
  for w in $scaleRun; do
    workers=$w
    plan_pinning "$w"
    echo "pinning W=$w: $pinning" >>"$out/meta.txt"
    echo "== W=$w, pinning: $pinning"
    for p in $scalePoints; do
      IFS=/ read -r c i s <<<"$p"
      fits "$c" || continue
      run_point "$c" "$i" "$s"
      awk -F, -v OFS=, -v w="$w" '{ $1 = $1 "," w; print }' "$work/point.csv" | tee -a "$out/scale.csv" | show_rows
    done
  done
}

if [ -n "$scale" ]; then
  run_scale
else
  echo "== sweep: servers $servers; $workers server threads; $rounds rounds of $warmup s + $seconds s; out $out"
  echo "== pinning: $pinning"
  echo "  $sweepColumns"
  for c in $connectionsGrid; do
    fits "$c" || continue
    for i in $inflightGrid; do
      for s in $sizeGrid; do
        run_point "$c" "$i" "$s"
        cat "$work/point.csv" >>"$out/sweep.csv"
        show_rows <"$work/point.csv"
      done
    done
  done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.txt"
verdict=$(load_verdict "$out") || true
echo "$verdict" >>"$out/meta.txt"
echo "== $verdict"
if [ -n "$scale" ]; then
  scale_ratios | tee "$out/scale-ratios.txt"
  plot_scale
  echo "== $out/scale.csv, $out/scale-ratios.txt, $out/scale-*.png"
else
  plot
  echo "== $out/sweep.csv, $out/plot-*.png"
fi
