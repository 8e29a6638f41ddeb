#!/usr/bin/env bash
# The library's main job on this machine: builds the echo server and the load generator, starts
# the server on a free loopback port, drives it for a few seconds with many pipelined
# connections, prints what the load generator measured and the server's own report, and stops
# the server (SIGINT). Then the database example runs on its embedded default.
# Settings (environment): K7_DEMO_SECONDS (4), K7_DEMO_CONNECTIONS (100), K7_DEMO_SIZE (64),
# K7_DEMO_PIPELINE (16), K7_DEMO_WORKERS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only the three programs it runs.
K7_BUILD_TARGETS="echo_server k7_load db_query" \
  "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BUILD_BENCH=ON >/dev/null

# --- the echo server under load --------------------------------------------------------------
server=$root/build/normal/examples/echo_server
load=$root/build/normal/bench/k7_load
seconds=${K7_DEMO_SECONDS:-4}
connections=${K7_DEMO_CONNECTIONS:-100}
size=${K7_DEMO_SIZE:-64}
pipeline=${K7_DEMO_PIPELINE:-16}
workers=${K7_DEMO_WORKERS:-2}

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$server" --port "$port" --workers "$workers" --sessions $((connections + 100)) >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
echo "== echo_server $(head -1 "$work/server.log")"
echo "== k7_load: $connections connections, $size-byte frames, pipeline $pipeline, $seconds s"
"$load" --port "$port" --connections "$connections" --size "$size" --pipeline "$pipeline" \
  --seconds "$seconds" --threads 2 | grep -v '^RESULT'
stop_server
echo "== echo_server's own report (one line a second), and its stop"
grep -E '^sessions|^stopped' "$work/server.log" | tail -n 4

# --- the database on its embedded default: a SQLite data source in a throw-away ODBC configuration
echo "== database example (SQLite through ODBC)"
odbc=$work/odbc
mkdir -p "$odbc"
driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -1)
printf '[SQLite3]\nDriver=%s\n' "${driver:-libsqlite3odbc.so}" >"$odbc/odbcinst.ini"
printf '[demo]\nDriver=SQLite3\nDatabase=%s/demo.db\n' "$odbc" >"$odbc/odbc.ini"
query() { ODBCSYSINI="$odbc" ODBCINI="$odbc/odbc.ini" "$root/build/normal/examples/db_query" demo "" "$1"; }
query "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(32), price DOUBLE PRECISION)"
query "INSERT INTO items VALUES (1, 'sword', 12.5), (2, 'great shield', 7.25), (3, 'bow', NULL)"
query "SELECT id, name, price FROM items ORDER BY id"
