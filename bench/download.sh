#!/usr/bin/env bash
# download.sh -- peak memory of one package download and the cost of progress reporting.
# Serves the package of a large file (1 GiB by default) from the local test server and runs
# kestrun_download_bench a few times with and without progress callbacks.
# Usage: bench/download.sh [BUILD_DIR]   (environment: BENCH_MIB=size in MiB, BENCH_RUNS=runs per mode)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
MIB=${BENCH_MIB:-1024}
RUNS=${BENCH_RUNS:-5}
BENCH="$BUILD_DIR/bench/kestrun_download_bench"
[ -x "$BENCH" ] || cmake --build "$BUILD_DIR" --target kestrun_download_bench

WORK=$(mktemp -d /var/tmp/kestrun-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/state" "$WORK/client"

# Half random, half text: the package is really deflated, as the publisher makes it.
echo "download.sh: making a ${MIB} MiB file and its package..." >&2
/usr/bin/python3 - "$WORK/big.bin" "$MIB" <<'PY'
import os, sys
chunk = 1 << 20
text = (b"Kestrun benchmark line with some repetition 0123456789\n" * 20000)[: chunk // 2]
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(os.urandom(chunk // 2))
        f.write(text)
PY
(cd "$WORK" && zip -q -6 "www/big.bin.zip" big.bin)
# What the manifest says of the file: an update run checks it and caps the package by the size.
EXPECT=("$(md5sum "$WORK/big.bin" | awk '{print toupper($1)}')" "$(stat -c %s "$WORK/big.bin")")
rm "$WORK/big.bin"

/usr/bin/python3 tests/support/http_server.py --root "$WORK/www" --state "$WORK/state" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do grep -q PORT "$WORK/port" 2>/dev/null && break; sleep 0.1; done
URL="http://127.0.0.1:$(awk '{print $2}' "$WORK/port")/big.bin.zip"

run() {  # $1: label, rest: options
  local label=$1
  shift
  rm -f "$WORK/client/big.bin"
  local line
  line=$("$BENCH" "$URL" "$WORK/client/big.bin" --expect "${EXPECT[@]}" "$@")
  echo "$label $line"
}

results=()
for i in $(seq "$RUNS"); do
  results+=("$(run plain)")
  results+=("$(run callbacks --callbacks)")
done
printf '%s\n' "${results[@]}"
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import re, statistics, sys
rows = {}
for line in sys.stdin:
    label, rest = line.split(" ", 1)
    vals = dict(kv.split("=") for kv in rest.split())
    rows.setdefault(label, []).append(vals)
med = lambda label, key: statistics.median(float(v[key]) for v in rows[label])
for label, vals in rows.items():
    rss = max(int(v["peak_rss_kib"]) for v in vals)
    print("%-10s median %.2f s wall, %.2f s CPU, peak RSS %.1f MiB" %
          (label, med(label, "seconds"), med(label, "cpu_seconds"), rss / 1024))
for key, what in (("seconds", "wall"), ("cpu_seconds", "CPU")):
    plain, cb = med("plain", key), med("callbacks", key)
    print("progress reporting costs %+.1f%% of the %s time" % (100.0 * (cb - plain) / plain, what))
'
