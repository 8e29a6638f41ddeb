#!/usr/bin/env bash
# Installs the browser client's packages as package-lock.json pins them (npm ci), builds it and
# runs its Node tests. VECTORS, the program that prints frames the C++ library built
# (tests/web/k7FrameVectors.cpp), lets the codec test compare against the library's own bytes;
# ECHO_SERVER, the demo echo server, is the peer of the socket's test over ws:// and wss://;
# CHAT_SERVER, the example chat server, the peer of the chat page's test.
# Usage: clients/web/test.sh [VECTORS [ECHO_SERVER [CHAT_SERVER]]]   exit 77 (skip): node or npm is not installed
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skip: node or npm is not installed"
  exit 77
fi
vectors="" echo_server="" chat_server=""
[ -n "${1:-}" ] && vectors=$(realpath "$1")
[ -n "${2:-}" ] && echo_server=$(realpath "$2")
[ -n "${3:-}" ] && chat_server=$(realpath "$3")
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
K7_FRAME_VECTORS="$vectors" K7_ECHO_SERVER="$echo_server" K7_CHAT_SERVER="$chat_server" npm test
