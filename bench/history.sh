#!/usr/bin/env bash
# history.sh -- time for a 200 KB and a 3 MB change history to reach the window's view: built
# apart and set once, against filled into the visible view (the earlier way); medians of
# BENCH_RUNS runs (default 3) on Qt's offscreen platform.
# Usage: bench/history.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BENCH="$BUILD_DIR/bench/kestrun_history_bench"
cmake --build "$BUILD_DIR" --target kestrun_history_bench >/dev/null
QT_QPA_PLATFORM=offscreen "$BENCH" 2> >(grep -v propagateSizeHints >&2)
