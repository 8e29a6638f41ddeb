#!/usr/bin/env bash
# Configures and builds one flavour into build/<name>. Usage: build.sh NAME [cmake options...]
# K7_BUILD_JOBS sets the parallel jobs (every core by default); K7_BUILD_TARGETS, when set, names
# the only targets to build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=$1; shift
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$root/build/$name" "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${K7_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$root/build/$name" -j"${K7_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
