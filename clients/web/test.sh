#!/usr/bin/env bash
# Installs the browser client's packages as package-lock.json pins them (npm ci), builds it and
# runs its Node tests. VECTORS, the program that prints frames the C++ library built
# (tests/web/k7FrameVectors.cpp), lets the codec test compare against the library's own bytes.
# Usage: clients/web/test.sh [VECTORS]        exit 77 (skip): node or npm is not installed
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skip: node or npm is not installed"
  exit 77
fi
vectors=""
[ -n "${1:-}" ] && vectors=$(realpath "$1")
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
K7_FRAME_VECTORS="$vectors" npm test
