#!/usr/bin/env bash
# Opens the API reference in a real browser (headless Chromium): the index, one class page and the
# class list (the public classes only) must load with their titles and content; the index and the
# class page are photographed.
# Usage: check-docs.sh HTML_DIR SCREENSHOT_DIR
set -euo pipefail
html=$(cd "$1" && pwd) shots=$2
mkdir -p "$shots"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
browser() {  # the machine runs it as root: Chromium then needs --no-sandbox
  timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
    --window-size=1280,1000 "$@" 2>/dev/null
}
check() {  # check PAGE TITLE TEXT...: the page's DOM after load has the title and every text
  local page=$1 title=$2; shift 2   # (a TEXT of !WORD: WORD must not be on the page)
  local dom
  dom=$(browser --dump-dom "file://$html/$page")
  grep -qF "<title>$title</title>" <<<"$dom" || { echo "$page: no title \"$title\" in the loaded page"; exit 1; }
  for text in "$@"; do
    if [[ "$text" == '!'* ]]; then
      grep -qF "${text#!}" <<<"$dom" && { echo "$page: \"${text#!}\" is on the page"; exit 1; }
      continue
    fi
    grep -qF "$text" <<<"$dom" || { echo "$page: \"$text\" missing from the loaded page"; exit 1; }
  done
  echo "$page: loaded, title \"$title\""
}
shoot() {  # shoot PAGE FILE: a screenshot, which must be a PNG of some size
  browser --screenshot="$shots/$2" "file://$html/$1" >/dev/null
  [ "$(head -c 8 "$shots/$2" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] &&
    [ "$(stat -c %s "$shots/$2")" -gt 20000 ] || { echo "$2: no screenshot of $1"; exit 1; }
  echo "$2: $(stat -c %s "$shots/$2") bytes"
}
check index.html "k7NetworkDx: k7NetworkDx API reference" \
  'href="classk7NetworkSession.html"' 'href="classk7NetworkHTTP.html"' 'href="classk7ElementBase.html"' \
  'k7NetworkRegisterMetas()' 'A server' 'The base library'
check classk7NetworkSession.html "k7NetworkDx: k7NetworkSession Class Reference" \
  'SendPacketMessage' 'GetIsActive' '_NewObject' "the server's end of one accepted TCP connection"
# The class list holds the public classes only, none of the library's internals.
check annotated.html "k7NetworkDx: Class List" 'href="classk7NetworkClientSocket.html"' 'href="structOVERLAPPED2.html"' \
  '!k7ClientSocketCommon' '!k7os'
shoot index.html index.png
shoot classk7NetworkSession.html k7NetworkSession.png
