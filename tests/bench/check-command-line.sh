#!/usr/bin/env bash
# The benchmark programs' command lines: --help explains every option with its default, both
# "--name value" and "--name=value" are read, a bad value or an unknown option exits 2 with a
# message. Usage: check-command-line.sh SOAK [K7_LOAD] (k7_load only where benchmarks are built)
set -uo pipefail
soak=$1 load=${2:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS TEXT -- COMMAND...: the command exits with STATUS and its output holds TEXT.
expect() {
  local status=$1 text=$2; shift 3
  local out rc
  out=$(timeout 60 "$@" 2>&1); rc=$?
  [ "$rc" -eq "$status" ] || fail "$* exited $rc, not $status: $out"
  [[ "$out" == *"$text"* ]] || fail "$* did not say '$text': $out"
}

# help_lists PROGRAM TEXT...: --help exits 0 and holds each TEXT.
help_lists() {
  local program=$1; shift
  local out rc
  out=$("$program" --help 2>&1); rc=$?
  [ "$rc" -eq 0 ] || fail "$program --help exited $rc"
  for text in "$@" "-h, --help"; do
    grep -qF -- "$text" <<<"$out" || fail "$(basename "$program") --help does not explain '$text': $out"
  done
}

help_lists "$soak" "--seconds S " "(default 20)" "--connections N " "(default 300)" "--workers N " \
  "--sessions N " "(default connections*5/4+64)" "--client-threads N " "--flood-rate N " "--silent-rate N " \
  "--push-rate N " "(default 400)" "--kick-rate N " "--refused-rate N " "--restart-every S " "(default 6)" \
  "--ulimit N " "--queue-cap-kb KB " "(default 1024)" "--rss-slack-mb MB " "--max-acceptor-share P " \
  "--hang-ms MS " "(default 10000)" "--seed N " "--quiet " "--role clients " "--port N " "--no-tls " "--no-ipv6 " \
  "--no-proxy " "--tls-port N " "--tls-ca FILE " "--ipv6-port N " "--proxy-port N " "--idle-timeout MS " \
  "(default 3000)" "--no-idle " "--no-websocket " "--ws-port N " "--wss-port N "
for bad in "--seconds 0" "--seconds=abc" "--connections 0" "--ulimit 5" "--ulimit=-1" "--role host" \
  "--port 70000" "--bogus 1" "--quiet=1" "--seed" "extra" "--idle-timeout 100" "--idle-timeout=30000"; do
  expect 2 "soak: " -- "$soak" $bad
done

if [ -n "$load" ]; then
  help_lists "$load" "--port N " "(required)" "--host ADDRESS " "(default 127.0.0.1)" "--connections N " \
    "(default 100)" "--size BYTES " "(default 64)" "--pipeline N " "(default 16)" "--seconds S " "(default 3)" \
    "--warmup S " "(default 1)" "--threads N " "--client raw|k7 " "(default raw)"
  for bad in "" "--port=0" "--port 1 --size 11" "--port 1 --client=nope" "--port 1 --seconds 0" \
    "--port 1 --host 10.0.0.1" "--port 1 --bogus" "--port=1 --pipeline"; do
    expect 2 "k7_load: " -- "$load" $bad
  done
  expect 2 "--port is required" -- "$load"
  expect 2 "refusing host '192.0.2.1'" -- "$load" --port=1 --host=192.0.2.1
fi

[ "$failures" -eq 0 ] && echo "benchmark command lines: all checks passed"
exit $((failures > 0))
