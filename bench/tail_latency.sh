#!/usr/bin/env bash
# Tail latency of the library's echo server against other builds of it (an older commit, say),
# taking turns: for each load shape and round, each server in turn answers k7_load on 127.0.0.1;
# prints one line per server and shape with the medians over the rounds of messages/s, p50, p99
# and p99.9 latency (us), and the 1-minute load average before the run.
#
#   bench/tail_latency.sh [--workers 8] [--rounds 3] [--seconds 3] [--shapes "100x4x64 10x4x64"]
#                         [--also k7_NAME=PATH ...]
#
# A shape is CONNECTIONSxIN_FLIGHTxSIZE. Uses the build in build/normal (bench/run.sh builds it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
workers=8
rounds=3
seconds=3
shapes="100x4x64 10x4x64"
servers="k7_echo_server"
declare -a also=()
while [ $# -gt 0 ]; do
  case $1 in
    --workers) workers=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --shapes) shapes=$2; shift ;;
    --also) also+=("$2"); shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tail_latency.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bench=$root/build/normal/bench
library_server=$root/build/normal/examples/echo_server
# shellcheck source=servers.sh
. "$root/bench/servers.sh"
for extra in ${also[@]+"${also[@]}"}; do
  library_servers[${extra%%=*}]=${extra#*=}
  servers="$servers ${extra%%=*}"
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $workers server threads"
echo "server,connections,inflight,size,msgs_per_sec,p50_us,p99_us,p999_us"
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for shape in $shapes; do
  IFS=x read -r c i s <<<"$shape"
  declare -A rows=()
  for r in $(seq "$rounds"); do
    for server in $servers; do
      start_server "$server" --sessions $((c + 64)) || continue
      "$bench/k7_load" --host 127.0.0.1 --port "$port" --connections "$c" --pipeline "$i" --size "$s" \
        --warmup 1 --seconds "$seconds" --threads 2 >"$work/load.out" 2>&1 || true
      stop_server
      rows[$server]+="$(field msgs_per_sec "$work/load.out") $(field p50_us "$work/load.out") $(field p99_us "$work/load.out") $(field p999_us "$work/load.out")"$'\n'
    done
  done
  for server in $servers; do
    line="$server,$c,$i,$s"
    for k in 1 2 3 4; do
      line+=",$(printf '%s' "${rows[$server]}" | awk -v k=$k 'NF {print $k}' | median)"
    done
    echo "$line"
  done
  unset rows
done
