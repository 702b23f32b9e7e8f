#!/usr/bin/env bash
# resume.sh -- what the run after an interrupted download fetches: a 50 MB package whose transfer
# breaks off at 80 % (the server drops the connection), then a second kestrun-cli update, beside
# curl continuing the same cut transfer with "-C -". The bytes come from the test server's own
# count of what it sent.
# Usage: bench/resume.sh [BUILD_DIR]   (environment: BENCH_MB=package size in MB, default 50)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
MB=${BENCH_MB:-50}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
[ -x "$CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli
command -v curl >/dev/null || { echo "resume.sh needs curl" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/kestrun-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
BASE="$WORK/www/NOLK/bench/Update"
PKG=/NOLK/bench/Update/big.bin.zip
mkdir -p "$BASE" "$WORK/state" "$WORK/client" "$WORK/curl"

# Random bytes: the package is as large as its file, as with any compressed payload.
/usr/bin/python3 - "$BASE" "$MB" <<'PY'
import hashlib, os, sys, zipfile
base, mb = sys.argv[1], int(sys.argv[2])
data = os.urandom(mb * 1000 * 1000)
with zipfile.ZipFile(os.path.join(base, "big.bin.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr(zipfile.ZipInfo("big.bin", (2026, 12, 13, 4, 0, 0)), data, zipfile.ZIP_DEFLATED)
with open(os.path.join(base, "Update.inf"), "w", newline="") as f:
    f.write("\\big.bin;%s;%d\r\n" % (hashlib.md5(data).hexdigest().upper(), len(data)))
PY
SIZE=$(stat -c %s "$BASE/big.bin.zip")

/usr/bin/python3 tests/support/http_server.py --root "$WORK/www" --state "$WORK/state" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do grep -q PORT "$WORK/port" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '{print $2}' "$WORK/port")
cut_at_80() { printf '%s\tcut80\t\n' "$PKG" > "$WORK/state/faults.tsv"; }
no_faults() { : > "$WORK/state/faults.tsv"; }
sent() { awk -v p="$PKG" '$2 == p {n += $4} END {print n + 0}' "$WORK/state/sent.log" 2>/dev/null || echo 0; }

cp "$CLI" "$WORK/client/"
# The primary (HTTPS) is left unreachable: the run takes the plain HTTP secondary, as curl does.
printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nPrgFileName=client.sh\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:%s\r\n' \
  "$PORT" > "$WORK/client/Kestrun.ini"
update() { (cd "$WORK/client" && ./kestrun-cli update --no-start >/dev/null 2>&1); }

# kestrun-cli: the first run breaks off, the second continues.
cut_at_80
if update; then echo "resume.sh: the cut run did not fail" >&2; exit 1; fi
FIRST=$(sent)
: > "$WORK/state/sent.log"
no_faults
update || { echo "resume.sh: the second run failed" >&2; exit 1; }
SECOND=$(sent)
cmp -s <(cd "$WORK/client" && unzip -p "$BASE/big.bin.zip") "$WORK/client/big.bin" || { echo "resume.sh: wrong file" >&2; exit 1; }

# curl: the same cut transfer, then "-C -" for the rest.
: > "$WORK/state/sent.log"
cut_at_80
curl -s -o "$WORK/curl/big.bin.zip" "http://127.0.0.1:$PORT$PKG" || true
no_faults
CURL_KEPT=$(stat -c %s "$WORK/curl/big.bin.zip")
: > "$WORK/state/sent.log"
CURL_REST=$(curl -s -C - -o "$WORK/curl/big.bin.zip" -w '%{size_download}' "http://127.0.0.1:$PORT$PKG")
cmp -s "$WORK/curl/big.bin.zip" "$BASE/big.bin.zip" || { echo "resume.sh: curl's copy differs" >&2; exit 1; }

/usr/bin/python3 - "$SIZE" "$FIRST" "$SECOND" "$CURL_KEPT" "$CURL_REST" <<'PY'
import sys
size, first, second, curl_kept, curl_rest = (int(x) for x in sys.argv[1:])
mb = lambda n: n / 1e6
print("package: %d bytes (%.1f MB); the first transfer broke off after %d bytes (%.0f %%)" %
      (size, mb(size), first, 100.0 * first / size))
print("kestrun-cli, next run fetched: %10d bytes (%.1f MB), %.1f %% of the package; saved %d bytes" %
      (second, mb(second), 100.0 * second / size, size - second))
print("curl -C -, fetched:            %10d bytes (%.1f MB), %.1f %% of the package (it kept %d)" %
      (curl_rest, mb(curl_rest), 100.0 * curl_rest / size, curl_kept))
print("without resuming, the next run would fetch %d bytes" % size)
PY
