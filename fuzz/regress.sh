#!/usr/bin/env bash
# Regression run of one fuzz program: every seed of its corpus, then RUNS new inputs mutated
# from them (fixed seed, so a run is repeatable). The committed corpus is only read: new inputs
# go to a scratch directory, removed at the end. A finding fails the run and is kept as
# crash-* under fuzz-findings/ in the current directory.
# Usage: regress.sh PROGRAM CORPUS_DIR MAX_LEN RUNS [LIBFUZZER_OPTION...]
set -euo pipefail
program=$1 corpus=$2 max_len=$3 runs=$4
shift 4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz-findings
"$program" -seed=1 -runs="$runs" -max_len="$max_len" -timeout=25 -rss_limit_mb=4096 \
  -artifact_prefix="fuzz-findings/$(basename "$program")-" -print_final_stats=1 "$@" "$scratch" "$corpus"
