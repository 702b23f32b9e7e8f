#!/usr/bin/env bash
# install.sh -- an update run from scratch over 2,000 files of mixed sizes served by the local test
# server: kestrun-cli update --no-start with its flushes to the disk and without them
# (kestrun-cli-noflush, a copy built for this benchmark only), against curl fetching the same
# packages (one process, one connection) and unzip unpacking them; and the flushes counted.
# Usage: bench/install.sh [BUILD_DIR]   (environment: BENCH_FILES=number of files, BENCH_RUNS=runs
#        of each, the best counts; BENCH_DIR=folder on the disk to measure, default /var/tmp)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
FILES=${BENCH_FILES:-2000}
RUNS=${BENCH_RUNS:-3}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
NOFLUSH_CLI="$BUILD_DIR/bench/kestrun-cli-noflush"  # a build option, KESTRUN_BENCH_VARIANTS (on by default)
[ -x "$CLI" ] && [ -x "$NOFLUSH_CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli kestrun-cli-noflush
command -v curl >/dev/null && command -v unzip >/dev/null || { echo "install.sh needs curl and unzip" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/kestrun-bench.XXXXXX")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
BASE="$WORK/www/NOLK/bench/Update"
mkdir -p "$BASE" "$WORK/state"

# The tree: 40 folders; most files a few KiB, every 20th 64-512 KiB, every 200th 1-2 MiB; half
# of the content compresses, half does not.
/usr/bin/python3 - "$BASE" "$FILES" <<'PY'
import hashlib, os, random, sys, zipfile
base, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(12)
lines, total = [], 0
for i in range(n):
    if i % 200 == 0: size = rnd.randint(1 << 20, 2 << 20)
    elif i % 20 == 0: size = rnd.randint(64 << 10, 512 << 10)
    else: size = rnd.randint(200, 16 << 10)
    data = rnd.randbytes(size // 2) + (b"Kestrun %d " % i) * (size // 20)
    data = data[:size].ljust(size, b"x")
    rel = "Modul%02d/datei_%04d.dat" % (i % 40, i)
    os.makedirs(os.path.join(base, os.path.dirname(rel)), exist_ok=True)
    with zipfile.ZipFile(os.path.join(base, rel + ".zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr(zipfile.ZipInfo(os.path.basename(rel), (2026, 12, 13, 4, 0, 0)), data, zipfile.ZIP_DEFLATED)
    lines.append("\\%s;%s;%d\r\n" % (rel.replace("/", "\\"), hashlib.md5(data).hexdigest().upper(), size))
    total += size
with open(os.path.join(base, "Update.inf"), "w", newline="") as f:
    f.write("".join(lines))
with open(os.path.join(base, "..", "total"), "w") as f:
    f.write(str(total))
PY
TOTAL=$(cat "$BASE/../total")

/usr/bin/python3 tests/support/http_server.py --root "$WORK/www" --state "$WORK/state" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do grep -q PORT "$WORK/port" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '{print $2}' "$WORK/port")
URL="http://127.0.0.1:$PORT/NOLK/bench/Update"

client() {  # a fresh client folder with the updater and its configuration
  rm -rf "$WORK/client" && mkdir -p "$WORK/client"
  cp "$CLI" "$NOFLUSH_CLI" "$WORK/client/"
  # The primary (HTTPS) is left unreachable: the run takes the plain HTTP secondary, as curl does.
  printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nPrgFileName=client.sh\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:%s\r\n' \
    "$PORT" > "$WORK/client/Kestrun.ini"
  sync
}
seconds() {  # wall time of the command, in seconds
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "install.sh: $* failed" >&2; exit 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}'
}
update() { (cd "$WORK/client" && ./kestrun-cli update --no-start) || { echo "update failed" >&2; exit 1; }; }
update_noflush() { (cd "$WORK/client" && ./kestrun-cli-noflush update --no-start) || { echo "update failed" >&2; exit 1; }; }
peer() {  # curl fetches every package over one connection, unzip unpacks each
  sed 's/;.*//; s/\\/\//g; s/^\///; s/\r$//' "$BASE/Update.inf" |
    awk -v u="$URL" -v d="$WORK/client" '{print "url = \"" u "/" $0 ".zip\"\noutput = \"" d "/pkg/" $0 ".zip\""}' > "$WORK/curl.cfg"
  curl -s --create-dirs -K "$WORK/curl.cfg"
  (cd "$WORK/client/pkg" && find . -name '*.zip' | while read -r z; do
     mkdir -p "../$(dirname "$z")" && unzip -q -o "$z" -d "../$(dirname "$z")"; done)
}
peer_sync() { peer; sync; }
best() {  # best of RUNS runs of a function
  local b="" t
  for _ in $(seq "$RUNS"); do
    client; t=$(seconds "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN {exit !(t < b)}'; then b=$t; fi
  done
  echo "$b"
}

FLUSH=$(best update)
NOFLUSH=$(best update_noflush)
PEER=$(best peer)
PEERSYNC=$(best peer_sync)
COUNTS="n/a (strace missing)"
if command -v strace >/dev/null; then
  client
  (cd "$WORK/client" && strace -f -c -o "$WORK/strace.txt" -e trace=fsync,fdatasync,syncfs ./kestrun-cli update --no-start >"$WORK/strace.out" 2>&1) || { echo "install.sh: the traced run failed:" >&2; cat "$WORK/strace.out" >&2; exit 1; }
  COUNTS=$(awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ {printf "%s %s  ", $NF, $(NF-1) ~ /^[0-9]+$/ ? $(NF-1) : $(NF-2)}' "$WORK/strace.txt")
fi
/usr/bin/python3 - "$FILES" "$TOTAL" "$FLUSH" "$NOFLUSH" "$PEER" "$PEERSYNC" "$COUNTS" "$(df -T "$WORK" | awk 'NR==2 {print $2}')" <<'PY'
import sys
files, total = int(sys.argv[1]), int(sys.argv[2])
flush, noflush, peer, peersync = (float(x) for x in sys.argv[3:7])
print("install from scratch: %d files, %.1f MiB, on %s (best of runs)" % (files, total / 2**20, sys.argv[8]))
print("kestrun-cli update, flushed:     %6.2f s" % flush)
print("kestrun-cli update, no flushes:  %6.2f s" % noflush)
print("curl + unzip:                    %6.2f s" % peer)
print("curl + unzip + sync:             %6.2f s" % peersync)
print("flushes counted: %s" % sys.argv[7])
print("cost of flushing: %+.1f %% (flushed / unflushed %.2f)" % ((flush / noflush - 1) * 100, flush / noflush))
print("ratio kestrun-cli (flushed) / curl + unzip: %.2f; / curl + unzip + sync: %.2f" % (flush / peer, flush / peersync))
print("ratio kestrun-cli (no flushes) / curl + unzip: %.2f" % (noflush / peer))
PY
