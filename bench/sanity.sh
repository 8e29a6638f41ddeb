#!/usr/bin/env bash
# Sanity check of the load generator against one echo peer (correctness, not timing):
#   sanity.sh K7_LOAD PEER [tls] [ws] [library]
# With tls the peer is given a certificate made here and k7_load speaks TLS (raw client) and
# verifies it; a certificate from another CA must then fail the handshake. With ws k7_load is a
# WebSocket client (--ws /k7, raw client) of a WebSocket peer. With library the peer is the
# library's echo_server (started with --websocket /k7 under ws; it has no corrupting mode, so
# step 2 is left out, and under ws an upgrade of another path must be refused with 404).
# 1. short runs at 64 bytes and at the largest frame, with raw sockets and with the library's
#    client socket: exit 0, every echo checked, no error;
# 2. a peer that corrupts one frame in twenty on each connection (few enough frames reach it on a
#    loaded machine): the errors are counted, exit status 1;
# 3. a host that is not loopback is refused before anything is sent.
set -uo pipefail
load=$1 peer=$2
shift 2
tls='' ws='' library=''
for mode in "$@"; do
  case $mode in
    tls) tls=tls ;;
    ws) ws=ws ;;
    library) library=library ;;
    *) echo "sanity.sh: unknown mode $mode"; exit 2 ;;
  esac
done
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

peerTls=() loadTls=() clients="raw k7"
if [ "$tls" = tls ]; then
  for name in server other; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/$name-key.pem" -out "$dir/$name-cert.pem" 2>/dev/null \
      || fail "openssl could not make a certificate"
  done
  peerTls=(--tls-cert "$dir/server-cert.pem" --tls-key "$dir/server-key.pem")
  loadTls=(--tls --tls-ca "$dir/server-cert.pem")
  clients=raw
fi
loadWs=() peerWs=()
if [ "$ws" = ws ]; then
  loadWs=(--ws /k7)
  clients=raw
  [ "$library" = library ] && peerWs=(--websocket /k7)
fi

start_peer() {  # start_peer NAME ARGS... ; sets port
  local name=$1; shift
  local threads=(--threads 2)
  [ "$library" = library ] && threads=(--workers 2)
  "$peer" --port 0 "${threads[@]}" ${peerTls[@]+"${peerTls[@]}"} ${peerWs[@]+"${peerWs[@]}"} "$@" >"$dir/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/$name.out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "$peer did not announce its port: $(cat "$dir/$name.out")"
}

field() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$2"; }
# k7_load's output file must still be there (it went missing once on a loaded machine): if not,
# the failure says whether the run's whole folder went with it.
need_output() {
  [ -f "$1" ] || fail "$1 is missing after k7_load ended ($( [ -d "$dir" ] && echo "its folder holds: $(ls -A "$dir" | tr '\n' ' ')" || echo "its folder $dir is gone too"))"
}

start_peer good
for args in "--size 64 --pipeline 8" "--size 8912 --pipeline 2" "--client k7 --size 64 --pipeline 8" \
            "--client k7 --size 8912 --pipeline 2"; do
  [[ $args == *k7* && $clients != *k7* ]] && continue
  "$load" --port "$port" --connections 20 $args ${loadTls[@]+"${loadTls[@]}"} ${loadWs[@]+"${loadWs[@]}"} --seconds 1 --warmup 0.5 >"$dir/run.out" 2>&1 \
    || fail "k7_load $args against a correct peer: $(cat "$dir/run.out")"
  need_output "$dir/run.out"
  msgs=$(field msgs "$dir/run.out")
  errors=$(field errors "$dir/run.out")
  [ "${msgs:-0}" -gt 0 ] && [ "$errors" = 0 ] || fail "no checked echoes or errors ($args): $(cat "$dir/run.out")"
  echo "ok: $args: $msgs echoes checked"
done

[ "$library" = library ] || start_peer bad --corrupt-every 20
for client in $clients; do
  [ "$library" = library ] && break
  "$load" --port "$port" --client $client --connections 20 --pipeline 8 ${loadTls[@]+"${loadTls[@]}"} \
    ${loadWs[@]+"${loadWs[@]}"} --seconds 1 --warmup 0 \
    >"$dir/bad.out" 2>&1
  status=$?
  need_output "$dir/bad.out"
  errors=$(field errors "$dir/bad.out")
  [ $status -eq 1 ] && [ "${errors:-0}" -gt 0 ] && grep -q "first differing byte" "$dir/bad.out" \
    || fail "corrupted echoes not reported to the $client client (status $status): $(cat "$dir/bad.out")"
  echo "ok: corrupting peer caught by the $client client ($errors errors, status $status)"
done

"$load" --host 10.1.2.3 --port "$port" --seconds 1 >"$dir/host.out" 2>&1
status=$?
[ $status -eq 2 ] && grep -q "only loopback" "$dir/host.out" || fail "non-loopback host not refused: $(cat "$dir/host.out")"
echo "ok: non-loopback host refused"

if [ "$ws" = ws ] && [ "$library" = library ]; then
  "$load" --port "$port" ${loadTls[@]+"${loadTls[@]}"} --ws /other --connections 1 --seconds 1 >"$dir/path.out" 2>&1
  status=$?
  [ $status -ne 0 ] && grep -q "WebSocket upgrade refused: HTTP/1.1 404 Not Found" "$dir/path.out" \
    || fail "an upgrade of another path was not refused (status $status): $(cat "$dir/path.out")"
  echo "ok: an upgrade of another path refused with 404"
fi

if [ "$tls" = tls ]; then
  "$load" --port "$port" --tls --tls-ca "$dir/other-cert.pem" ${loadWs[@]+"${loadWs[@]}"} --seconds 1 >"$dir/ca.out" 2>&1
  status=$?
  [ $status -ne 0 ] && grep -q "certificate verify failed" "$dir/ca.out" \
    || fail "a server certificate from another CA was not refused (status $status): $(cat "$dir/ca.out")"
  echo "ok: a server certificate from another CA refused"
  "$load" --port "$port" --tls --seconds 1 >"$dir/noca.out" 2>&1
  status=$?
  [ $status -eq 2 ] || fail "--tls without a CA file not refused (status $status): $(cat "$dir/noca.out")"
  echo "ok: --tls without a CA file refused"
fi
