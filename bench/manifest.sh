#!/usr/bin/env bash
# manifest.sh -- peak memory of an update run over a manifest of many lines (10^6 by default).
# Serves an "Update.inf" of that many lines from the local test server and runs kestrun-cli update
# in an empty client folder: the manifest is fetched, parsed and every line checked; the first
# package request then fails (the primary address is left unreachable), so the peak is that of
# the manifest alone. The same manifest fetched by curl is the reference.
# Usage: bench/manifest.sh [BUILD_DIR]   (environment: BENCH_LINES=number of lines,
#        BENCH_SHORT=1 for names like "\f0000001.dat" instead of "\Programme\Modul001\Daten\datei_0000001.dat",
#        BENCH_MASSIF=FILE to run the update once more under valgrind's massif, its profile kept in FILE,
#        and print what the heap holds at its peak)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
LINES=${BENCH_LINES:-1000000}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
[ -x "$CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli

WORK=$(mktemp -d /var/tmp/kestrun-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www/NOLK/bench/Update" "$WORK/state" "$WORK/client"

/usr/bin/python3 - "$WORK/www/NOLK/bench/Update/Update.inf" "$LINES" "${BENCH_SHORT:-0}" <<'PY'
import hashlib, sys
short = sys.argv[3] == "1"
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        md5 = hashlib.md5(str(i).encode()).hexdigest().upper()
        name = b"\\f%07d.dat" % i if short else b"\\Programme\\Modul%03d\\Daten\\datei_%07d.dat" % (i % 997, i)
        f.write(b"%s;%s;%d\r\n" % (name, md5.encode(), 1000 + i))
PY
BYTES=$(stat -c %s "$WORK/www/NOLK/bench/Update/Update.inf")

/usr/bin/python3 tests/support/http_server.py --root "$WORK/www" --state "$WORK/state" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do grep -q PORT "$WORK/port" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '{print $2}' "$WORK/port")
URL="http://127.0.0.1:$PORT/NOLK/bench/Update/Update.inf"

cp "$CLI" "$WORK/client/"
printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:1\r\nDefaultUpdateInfURL=%s\r\n' "$URL" \
  > "$WORK/client/Kestrun.ini"

peak() {  # peak resident memory in KiB of the command
  { /usr/bin/time -v "$@" 2>&1 >/dev/null || true; } | awk -F': ' '/Maximum resident set size/ {print $2}'
}
KESTRUN=$(cd "$WORK/client" && peak ./kestrun-cli update --no-start)
if [ -n "${BENCH_MASSIF:-}" ]; then
  MASSIF_OUT=$(realpath -m "$BENCH_MASSIF")
  (cd "$WORK/client" && valgrind --tool=massif --pages-as-heap=no --threshold=1 --massif-out-file="$MASSIF_OUT" \
     ./kestrun-cli update --no-start >/dev/null 2>&1) || true
fi
CURL=$(peak curl -s -o /dev/null "$URL")
/usr/bin/python3 - "$LINES" "$BYTES" "$KESTRUN" "$CURL" <<'PY'
import sys
lines, size, kestrun, curl = (int(x) for x in sys.argv[1:])
print("manifest: %d lines, %.1f MiB" % (lines, size / 2**20))
print("kestrun-cli update: peak RSS %.1f MiB (%.2f x the manifest)" % (kestrun / 1024, kestrun * 1024 / size))
print("curl -o /dev/null:  peak RSS %.1f MiB" % (curl / 1024))
print("ratio kestrun-cli / curl: %.1f" % (kestrun / curl))
PY
if [ -n "${BENCH_MASSIF:-}" ]; then
  # The heap's peak snapshot: each holder with the frame of ours that made it. Massif counts
  # what was allocated, touched or not; the resident peak can come later.
  /usr/bin/python3 - "$MASSIF_OUT" <<'PY'
import re, subprocess, sys
text = subprocess.run(["ms_print", "--threshold=1", sys.argv[1]], capture_output=True, text=True).stdout
peak = re.search(r"(\d+) \(peak\)", text).group(1)
rows = text.split("\n")
at = next(i for i, r in enumerate(rows) if re.match(r"\s*%s\s+[\d,]+\s+[\d,]+" % peak, r))
total = rows[at].split()[2]
print("heap at its peak (massif snapshot %s): %s bytes" % (peak, total))
for r in rows[at + 1:]:
    if re.match(r"\s*\d+\s+[\d,]+\s+[\d,]+", r) or r.startswith("-" * 20):
        break
    m = re.match(r"([| ]*)->\s*([\d.]+%) \(([\d,]+)B\) (?:0x[0-9A-F]+: )?(.*)", r)
    if not m:
        continue
    depth, frame = len(m.group(1)) // 2, m.group(4)
    if depth == 0:
        print("  %s bytes (%s)" % (m.group(3), m.group(2)), end="")
        ours = frame if frame.startswith("kestrun::") or "below" in frame else None
        if ours:
            print(": " + ours[:110])
        # A block of our own that several callers share: each caller's part.
        split = ours is not None and "TByteBuffer" in ours
    elif depth == 1 and split:
        print("    %s bytes: %s" % (m.group(3), frame[:110]))
    elif ours is None and frame.startswith("kestrun::"):
        ours = frame
        print(": " + re.sub(r"\(std::__cxx11::basic_string.*?\)|\(.*?\) \(", "(", frame)[:110])
PY
fi
