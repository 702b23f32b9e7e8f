#!/usr/bin/env bash
# signature.sh -- what signing costs: a publication and an update run of a few hundred files, each
# once without and once with a signature, timed in the same run (best of BENCH_REPEAT).
# Publication: kestrun-publish to the local FTP test server (every file), with and without --sign-key.
# Update: kestrun-cli update into an empty client folder from the local HTTP test server, with and
# without UpdatePublicKey. Prints each time and the ratio signed / unsigned.
# Usage: bench/signature.sh [BUILD_DIR]   (environment: BENCH_FILES=number of files (300),
#        BENCH_REPEAT=runs of each kind (3))
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
FILES=${BENCH_FILES:-300}
REPEAT=${BENCH_REPEAT:-3}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
PUBLISH="$BUILD_DIR/src/cli/kestrun-publish"
[ -x "$CLI" ] && [ -x "$PUBLISH" ] || cmake --build "$BUILD_DIR" --target kestrun-cli kestrun-publish

WORK=$(mktemp -d /var/tmp/kestrun-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/ftp/NOLK/bench/Update" "$WORK/state" "$WORK/master"

# A few hundred files of 1 to 64 KiB in a handful of folders.
/usr/bin/python3 - "$WORK/master" "$FILES" <<'PY'
import os, random, sys
random.seed(7)
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    folder = os.path.join(root, "modul%02d" % (i % 12))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "datei%04d.dat" % i), "wb") as f:
        f.write(random.randbytes(random.randint(1024, 65536)))
PY

/usr/bin/python3 tests/support/ftp_server.py --root "$WORK/ftp" --user bench --password geheim \
  --log "$WORK/ftp.log" > "$WORK/ftp.port" &
PIDS+=($!)
/usr/bin/python3 tests/support/http_server.py --root "$WORK/ftp" --state "$WORK/state" > "$WORK/http.port" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/ftp.port" ] && grep -q PORT "$WORK/http.port" 2>/dev/null && break; sleep 0.1; done
FTP_PORT=$(head -1 "$WORK/ftp.port")
HTTP_PORT=$(awk '{print $2}' "$WORK/http.port")
"$PUBLISH" --generate-key "$WORK/key.pem" > "$WORK/key.pub" 2>/dev/null

now() { date +%s%N; }
best() { sort -n | head -1; }

publish() {  # publish [extra options...]; prints milliseconds
  local t0; t0=$(now)
  KESTRUN_FTP_PASSWORD=geheim "$PUBLISH" --master "$WORK/master" --ftp-host 127.0.0.1 --ftp-port "$FTP_PORT" \
    --ftp-user bench --ftp-root /NOLK/bench/Update "$@" > /dev/null
  echo $(( ($(now) - t0) / 1000000 ))
}

update() {  # update [extra Kestrun.ini line]; prints milliseconds
  rm -rf "$WORK/client"; mkdir -p "$WORK/client"
  cp "$CLI" "$WORK/client/"
  printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:%s\r\n%s\r\n' \
    "$HTTP_PORT" "${1:-}" > "$WORK/client/Kestrun.ini"
  local t0; t0=$(now)
  (cd "$WORK/client" && KESTRUN_CHECK_HOST=127.0.0.1:$HTTP_PORT ./kestrun-cli update --no-start > /dev/null 2>&1)
  echo $(( ($(now) - t0) / 1000000 ))
}

# Every publication uploads everything: the server's tree is emptied before each, and an
# incremental publication against a server without a manifest sends every file.
fresh() { rm -rf "$WORK/ftp/NOLK/bench/Update"; mkdir -p "$WORK/ftp/NOLK/bench/Update"; }
P_PLAIN=(); P_SIGNED=(); U_PLAIN=(); U_SIGNED=()
for _ in $(seq "$REPEAT"); do
  fresh; P_PLAIN+=("$(publish)")
  fresh; P_SIGNED+=("$(publish --sign-key "$WORK/key.pem")")
done
for _ in $(seq "$REPEAT"); do
  U_PLAIN+=("$(update)")
  U_SIGNED+=("$(update "UpdatePublicKey=$(cat "$WORK/key.pub")")")
done
[ -f "$WORK/client/modul00/datei0000.dat" ] || { echo "the signed update did not install" >&2; exit 1; }

/usr/bin/python3 - "$FILES" "$(printf '%s\n' "${P_PLAIN[@]}" | best)" "$(printf '%s\n' "${P_SIGNED[@]}" | best)" \
  "$(printf '%s\n' "${U_PLAIN[@]}" | best)" "$(printf '%s\n' "${U_SIGNED[@]}" | best)" <<'PY'
import sys
files = int(sys.argv[1])
pp, ps, up, us = (int(x) for x in sys.argv[2:])
print("%d files, best of the runs" % files)
print("publication  unsigned %d ms  signed %d ms  ratio signed/unsigned %.3f (%+d ms)" % (pp, ps, ps / pp, ps - pp))
print("update run   unsigned %d ms  signed %d ms  ratio signed/unsigned %.3f (%+d ms)" % (up, us, us / up, us - up))
PY
