#!/usr/bin/env bash
# Download throughput of one large file from nginx on loopback: the polled download of
# k7NetworkHTTP (examples/download: DownStart, SendRequestGet, DownFile steps) against the curl
# tool fetching the same file. Prints MB/s per run, the best of each, and their ratio.
# Usage: bench/http_download.sh [SIZE_MB=256] [RUNS=5]   (needs nginx, curl, a normal build)
# Each figure includes starting the program, for both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-256}
runs=${2:-5}
build="$root/build/normal"
[ -x "$build/examples/download" ] || "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
downloader="$build/examples/download"
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
want=$(md5sum < "$work/www/big.bin" | cut -d' ' -f1)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
$user_line
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" -w '%{http_code}' 2>/dev/null | grep -q . && break
  sleep 0.05
done
url="http://127.0.0.1:$port/big.bin"

now() { date +%s.%N; }
mbps() { awk -v b=$((size_mb * 1024 * 1024)) -v s="$1" -v e="$2" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
best_k7=0; best_curl=0
echo "file: $size_mb MiB from nginx on 127.0.0.1, $runs runs each (MB/s)"
for i in $(seq "$runs"); do
  rm -f "$work/out.k7" "$work/out.curl"
  t0=$(now); "$downloader" "$url" "$work/out.k7" --quiet >/dev/null; t1=$(now)
  curl -s -o "$work/out.curl" "$url"; t2=$(now)
  k7=$(mbps "$t0" "$t1"); cu=$(mbps "$t1" "$t2")
  [ "$(md5sum < "$work/out.k7" | cut -d' ' -f1)" = "$want" ] || { echo "k7 download corrupted"; exit 1; }
  [ "$(md5sum < "$work/out.curl" | cut -d' ' -f1)" = "$want" ] || { echo "curl download corrupted"; exit 1; }
  printf "run %d: k7NetworkHTTP %8s   curl %8s\n" "$i" "$k7" "$cu"
  best_k7=$(max "$k7" "$best_k7"); best_curl=$(max "$cu" "$best_curl")
done
ratio=$(awk -v a="$best_k7" -v b="$best_curl" 'BEGIN { printf "%.2f", a / b }')
printf "best: k7NetworkHTTP %s MB/s, curl %s MB/s, ratio k7/curl %s\n" "$best_k7" "$best_curl" "$ratio"
