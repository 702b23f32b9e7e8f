#!/usr/bin/env bash
# check.sh -- wall time of checking a current install against md5sum of the same files, in one run
# (medians of several runs, each timed command after a sync):
#   record:  kestrun-cli update over a current client folder whose check record (written by an
#            earlier run) vouches for every file: nothing is read but the manifest;
#   verify:  the same with --verify: every file is read and hashed;
#   md5sum:  md5sum of every file of the tree.
# The packages are served by nginx on 127.0.0.1 over plain HTTP (the primary address is left
# unreachable, so the run uses the secondary server). The files are in the page cache for all
# three, as on a machine that checks what it used the day before.
# Usage: bench/check.sh [BUILD_DIR]
#   environment: BENCH_MIB=tree size in MiB (1024), BENCH_FILES=number of files (2000),
#                BENCH_RUNS=runs per tool (5), BENCH_SEED=tree seed (13)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
MIB=${BENCH_MIB:-1024}
FILES=${BENCH_FILES:-2000}
RUNS=${BENCH_RUNS:-5}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
[ -x "$CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli

WORK=$(mktemp -d /var/tmp/kestrun-check-bench.XXXXXX)
chmod 755 "$WORK"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
UPD="$WORK/www/NOLK/bench/Update"
mkdir -p "$UPD"
echo "check.sh: making a tree of $FILES files, $MIB MiB, and its packages..." >&2
/usr/bin/python3 bench/make_tree.py "$WORK/tree" "$UPD" "$MIB" "$FILES" "${BENCH_SEED:-13}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user $(id -un);"
cat > "$WORK/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
}
CONF
mkdir -p "$WORK/tmp"
nginx -c "$WORK/nginx.conf" -e "$WORK/nginx.err" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/NOLK/bench/Update/Update.inf" && break; sleep 0.1; done

# A current client folder: the tree, the updater, its configuration and the stored manifest.
CLIENT="$WORK/current"
cp -a "$WORK/tree" "$CLIENT"
cp "$CLI" "$CLIENT/"
cp "$UPD/Update.inf" "$CLIENT/"
printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:%s\r\nPrgFileName=Orvelin\r\n' "$PORT" \
  > "$CLIENT/Kestrun.ini"
# Files changed within the last seconds are not trusted by the record: the copy settles first,
# then one run reads every file and writes the record.
sleep 3
(cd "$CLIENT" && ./kestrun-cli update --no-start --verify > /dev/null 2>&1) || { echo "check.sh: the first run failed" >&2; exit 1; }
[ -s "$CLIENT/.kestrun-check.state" ] || { echo "check.sh: no check record was written" >&2; exit 1; }
[ "$(grep -c '^-$' "$CLIENT/.kestrun-check.state" || true)" = 0 ] ||
  { echo "check.sh: the record does not vouch for every file" >&2; exit 1; }

seconds() {  # wall seconds of the command
  local t0 t1
  sync
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || { echo "check.sh: failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
check_record() { (cd "$CLIENT" && ./kestrun-cli update --no-start); }
check_verify() { (cd "$CLIENT" && ./kestrun-cli update --no-start --verify); }
check_md5sum() { (cd "$WORK/tree" && find . -type f -print0 | xargs -0 md5sum); }

results=()
for _ in $(seq "$RUNS"); do
  results+=("record $(seconds check_record)" "verify $(seconds check_verify)" "md5sum $(seconds check_md5sum)")
done
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import statistics, sys
rows = {}
for line in sys.stdin:
    tool, t = line.split()
    rows.setdefault(tool, []).append(float(t))
med = {tool: statistics.median(ts) for tool, ts in rows.items()}
print("check of a current install, %s files, %s MiB, medians of %d runs:" % (sys.argv[1], sys.argv[2], len(rows["md5sum"])))
for tool, ts in rows.items():
    print("  %-7s %7.3f s   (%s)" % (tool, med[tool], " ".join("%.3f" % t for t in ts)))
print("  ratio record / md5sum %.3fx" % (med["record"] / med["md5sum"]))
print("  ratio verify / md5sum %.3fx" % (med["verify"] / med["md5sum"]))
' "$FILES" "$MIB"
