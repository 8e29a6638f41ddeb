#!/usr/bin/env bash
# The example programs' command lines as a script meets them: --help exits 0, a bad value exits 2
# with a message, work that fails exits 1 naming the cause, and a failed download leaves no file
# behind (and an older file as it was). Usage: check-examples.sh EXAMPLES_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS TEXT -- COMMAND...: the command exits with STATUS and its output holds TEXT.
expect() {
  local status=$1 text=$2; shift 3
  local out rc
  out=$(cd "$work" && timeout 60 "$@" 2>&1); rc=$?
  [ "$rc" -eq "$status" ] || fail "$* exited $rc, not $status: $out"
  [[ "$out" == *"$text"* ]] || fail "$* did not say '$text': $out"
}

# Waits (at most 20 s) until FILE has a line matching PATTERN.
wait_for_line() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# help_lists PROGRAM TEXT...: PROGRAM --help exits 0 and explains each TEXT (an option with its
# value and default, or an argument).
help_lists() {
  local program=$1; shift
  local out rc
  out=$("$bin/$program" --help 2>&1); rc=$?
  [ "$rc" -eq 0 ] || fail "$program --help exited $rc"
  [[ "$out" == "usage: $program"* ]] || fail "$program --help does not begin with its usage: $out"
  for text in "$@" "-h, --help"; do
    grep -qF -- "$text" <<<"$out" || fail "$program --help does not explain '$text': $out"
  done
}
help_lists echo_server "--port N " "(default 7000)" "--workers N " "(default 2)" "--sessions N " \
  "a connection beyond them is closed at once (default 1000)" "--poll US " "microseconds the acceptor waits" \
  "(default 100)" "--stats FILE " "(default none)" "--tls-cert FILE " "(default none: plain TCP)" "--tls-key FILE " \
  "--tls-client-ca FILE " "--websocket PATH " "--ws-origin ORIGINS "
help_lists chat_server "--port N " "(default 7001)" "--path PATH " "(default /chat)" "--ws-origin ORIGINS " \
  "(default http://127.0.0.1:8000, http://localhost:8000)" "--sessions N " "--tls-cert FILE " "--tls-key FILE "
help_lists chat_client "--port N " "(required)" "--host ADDRESS " "(default 127.0.0.1)"
help_lists download "  URL " "  FILE " "--quiet "
help_lists ftp_transfer "  HOST " "  PORT " "  USER " "  ACTION " "  PATH " "K7_FTP_PASSWORD"
help_lists db_query "  DATA_SOURCE " "  USER " "  SQL " "K7_DB_PASSWORD"
help_lists packet_demo "takes no arguments"
expect 0 "usage: echo_server" -- "$bin/echo_server" --port 1 -h
for bad in "--port abc" "--port 70000" "--port=70000" "--port=" "--poll 1000" "--poll=256" "--workers 0" \
  "--sessions -1" "--bogus 1" "--bogus=1" "--port" "--stats" "extra"; do
  expect 2 "echo_server: " -- "$bin/echo_server" $bad
done
expect 2 "unknown option --port7000" -- "$bin/echo_server" --port7000
expect 2 "--websocket takes a path" -- "$bin/echo_server" --port=0 --websocket play
expect 2 "--websocket takes a path" -- "$bin/echo_server" --port=0 --websocket /play --ws-origin game.example
expect 2 "--ws-origin needs --websocket" -- "$bin/echo_server" --port=0 --ws-origin "*"
expect 2 "cannot write --stats $work/missing/k7.prom: No such file or directory" -- \
  "$bin/echo_server" --port=0 --stats "$work/missing/k7.prom"
expect 2 "cannot write --stats $work: Is a directory" -- "$bin/echo_server" --port=0 --stats "$work"
for bad in "--port abc" "--sessions 0" "--bogus 1" "extra"; do
  expect 2 "chat_server: " -- "$bin/chat_server" $bad
done
expect 2 "--path takes a path" -- "$bin/chat_server" --port=0 --path chat
expect 2 "--path takes a path" -- "$bin/chat_server" --port=0 --ws-origin game.example
expect 2 "--tls-cert and --tls-key go together" -- "$bin/chat_server" --port=0 --tls-cert "$work/none.pem"
expect 2 "--port is required" -- "$bin/chat_client"
expect 2 "PORT wants a whole number" -- "$bin/ftp_transfer" 127.0.0.1 notaport - get x
expect 2 "the action is get or put" -- "$bin/ftp_transfer" 127.0.0.1 21 - fetch x
expect 2 "missing arguments" -- "$bin/db_query" only-one

# A server on a port the system chooses names it; a second one on that port says why it cannot.
"$bin/echo_server" --port=0 --sessions 4 --stats="$work/k7.prom" >"$work/server.log" 2>&1 &
server_pid=$!
if wait_for_line "$work/server.log" "^listening on"; then
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.log")
  [ "$port" != 0 ] || fail "echo_server --port 0 did not name its port"
  expect 1 "cannot listen on 127.0.0.1:$port: address already in use (error 10048)" -- "$bin/echo_server" --port "$port"
  expect 0 "1 lines sent, 1 echoes received" -- bash -c "echo hello | '$bin/chat_client' --port $port"
  # Ctrl-C ends the chat like Ctrl-D: the summary, and 0 when every line came back.
  mkfifo "$work/typed"
  "$bin/chat_client" --port="$port" <"$work/typed" >"$work/chat.log" 2>&1 &
  chat_pid=$!
  exec 7>"$work/typed"
  echo hello >&7
  wait_for_line "$work/chat.log" "^echo: hello" || fail "chat_client did not echo: $(cat "$work/chat.log")"
  kill -INT "$chat_pid"
  wait "$chat_pid"; rc=$?
  exec 7>&-
  [ "$rc" -eq 0 ] || fail "chat_client exited $rc on Ctrl-C: $(cat "$work/chat.log")"
  grep -q "^1 lines sent, 1 echoes received" "$work/chat.log" || fail "no summary on Ctrl-C: $(cat "$work/chat.log")"
  # Every second: the statistics as Prometheus text in the file, the main figures on the console.
  wait_for_line "$work/k7.prom" '^k7_frames_received_total [1-9]' || fail "no statistics file with the echo: $(cat "$work/k7.prom")"
  wait_for_line "$work/server.log" '^sessions [0-9]*, [0-9]* messages/s (peak [0-9]*), in ' \
    || fail "no figures on the console line: $(cat "$work/server.log")"
  kill -INT "$server_pid"; wait "$server_pid" || fail "echo_server did not stop cleanly on SIGINT"
  server_pid=""
  # Nothing listens there now: refused at once, the cause named, no file left.
  start=$(date +%s)
  expect 1 "refused" -- "$bin/download" "http://127.0.0.1:$port/file" out.bin --quiet
  [ $(( $(date +%s) - start )) -lt 10 ] || fail "a refused download took $(( $(date +%s) - start )) s"
  expect 1 "the connection was refused (error 10061)" -- "$bin/chat_client" --port "$port"
else
  fail "echo_server --port 0 did not start: $(cat "$work/server.log")"
fi
expect 2 "unknown option --bogus" -- "$bin/download" http://127.0.0.1:1/ out.bin --bogus 1
expect 1 "the URL is not valid" -- "$bin/download" "http://" out.bin --quiet
ls "$work"/out.bin* >/dev/null 2>&1 && fail "a failed download left a file: $(ls "$work")"

# An error status keeps the older file as it was.
echo "old" > "$work/kept.txt"
mkdir "$work/site" && echo "new" > "$work/site/there.txt"
(cd "$work/site" && exec /usr/bin/python3 -m http.server 0 --bind 127.0.0.1) >"$work/http.log" 2>&1 &
server_pid=$!
if wait_for_line "$work/http.log" "port [0-9]"; then
  http_port=$(grep -o 'port [0-9]*' "$work/http.log" | head -1 | cut -d' ' -f2)
  expect 1 "HTTP status 404" -- "$bin/download" "http://127.0.0.1:$http_port/missing" kept.txt --quiet
  [ "$(cat "$work/kept.txt")" = old ] || fail "a failed download changed the older file"
  expect 0 "done: 4 bytes" -- "$bin/download" "http://127.0.0.1:$http_port/there.txt" kept.txt --quiet
  [ "$(cat "$work/kept.txt")" = new ] || fail "a finished download did not replace the file"
  ls "$work"/*.part >/dev/null 2>&1 && fail "a .part file stayed behind"
else
  fail "the HTTP server did not start: $(cat "$work/http.log")"
fi

# echo_server over TLS: certificate files it cannot use are refused at start; with a certificate
# made now (openssl CLI) a TLS client gets its frame back.
if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""; fi
expect 2 "--tls-cert and --tls-key go together" -- "$bin/echo_server" --port=0 --tls-cert "$work/none.pem"
expect 2 "cannot use --tls-cert $work/none.pem" -- \
  "$bin/echo_server" --port=0 --tls-cert "$work/none.pem" --tls-key "$work/none.key"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 1 -keyout "$work/tls.key" -out "$work/tls.pem" >/dev/null 2>&1 \
  || fail "openssl could not make a certificate"
"$bin/echo_server" --port=0 --sessions 4 --tls-cert "$work/tls.pem" --tls-key "$work/tls.key" >"$work/tls.log" 2>&1 &
server_pid=$!
if wait_for_line "$work/tls.log" "^listening on .*TLS"; then
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/tls.log")
  # One frame: size word 5, protocol 1, "hello"; the echo is the same nine bytes.
  echoed=$(timeout 30 /usr/bin/python3 - "$port" "$work/tls.pem" <<'PY'
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(b"\x05\x00\x01\x00hello")
        got = b""
        while len(got) < 9:
            chunk = tls.recv(9 - len(got))
            if not chunk:
                break
            got += chunk
        print(got.hex())
PY
)
  [ "$echoed" = "0500010068656c6c6f" ] || fail "echo_server over TLS echoed '$echoed'"
  kill -INT "$server_pid"; wait "$server_pid" || fail "echo_server with TLS did not stop cleanly on SIGINT"
  server_pid=""
else
  fail "echo_server with TLS did not start: $(cat "$work/tls.log")"
fi

# echo_server behind a balancer: the PROXY protocol options are explained, a list of balancers
# that is no list of addresses is refused at start.
help_lists echo_server "--proxy-protocol FROM " "--peers "
expect 2 "--proxy-protocol takes addresses and networks" -- "$bin/echo_server" --port=0 --proxy-protocol "10.0.0.0/99"
# A connection from a balancer the list does not name is closed, and the console counts it.
"$bin/echo_server" --port=0 --sessions 4 --proxy-protocol 10.0.0.0/8 >"$work/proxy.log" 2>&1 &
server_pid=$!
if wait_for_line "$work/proxy.log" "^listening on .*PROXY protocol from 10.0.0.0/8"; then
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/proxy.log")
  timeout 30 /usr/bin/python3 - "$port" <<'PY' || fail "echo_server kept a connection from an untrusted balancer"
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as peer:
    peer.sendall(b"PROXY TCP4 203.0.113.7 127.0.0.1 4000 7000\r\n\x05\x00\x01\x00hello")
    try:
        sys.exit(1 if peer.recv(100) else 0)  # the end, not an echo
    except ConnectionResetError:
        sys.exit(0)
PY
  wait_for_line "$work/proxy.log" " closed 1, " || fail "echo_server did not count the untrusted connection: $(cat "$work/proxy.log")"
  kill -INT "$server_pid"; wait "$server_pid" || fail "echo_server with --proxy-protocol did not stop cleanly on SIGINT"
  server_pid=""
else
  fail "echo_server with --proxy-protocol did not start: $(cat "$work/proxy.log")"
fi

[ "$failures" -eq 0 ] && echo "examples: all checks passed"
exit $((failures > 0))
