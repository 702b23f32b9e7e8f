#!/usr/bin/env bash
# publish.sh -- wall and CPU time of a full publication (kestrun-publish --full) against what a
# user would otherwise script, in the same run (medians of several runs):
#   peer:      md5sum of every file (the manifest), zip -6 of every file into its package, then
#              one curl that uploads every package and the manifest over one FTP connection;
#   peer-each: the same, but one curl (one connection and login) per package;
#   local:     md5sum and zip -6 alone, one file after the other, nothing uploaded.
# Both publish the seeded tree of bench/make_tree.py to vsftpd on 127.0.0.1 (anonymous, plain FTP);
# the remote folder is emptied before every run, and the delete address answers empty at once.
# Needs root (vsftpd) and the packages of scripts/install-deps.
# With BENCH_MODE=incremental it times instead, in each run, a full publication into an empty
# remote folder and then an incremental one after one file of the tree changed, and prints the
# incremental one's share of the full one (the peers are not run).
# Usage: bench/publish.sh [BUILD_DIR]
#   environment: BENCH_MIB=tree size in MiB (1024), BENCH_FILES=number of files (2000),
#                BENCH_RUNS=runs per tool (3), BENCH_SEED=tree seed (13),
#                BENCH_PEERS="peer peer-each" (the peers to run; "local" too),
#                BENCH_BEFORE=another kestrun-publish (an earlier build), run as "before" beside them,
#                BENCH_MODE=full (the default) or incremental
#   e.g. BENCH_MODE=incremental BENCH_FILES=20000 BENCH_MIB=200 bench/publish.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
MIB=${BENCH_MIB:-1024}
FILES=${BENCH_FILES:-2000}
RUNS=${BENCH_RUNS:-3}
PEERS=${BENCH_PEERS:-peer peer-each}
MODE=${BENCH_MODE:-full}
PUBLISH="$(pwd)/$BUILD_DIR/src/cli/kestrun-publish"
[ -x "$PUBLISH" ] || cmake --build "$BUILD_DIR" --target kestrun-publish
[ "$(id -u)" = 0 ] || { echo "publish.sh: vsftpd needs root" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/kestrun-publish-bench.XXXXXX)
chmod 755 "$WORK"
FTP_PID=""
HTTP_PID=""
cleanup() {
  for p in $FTP_PID $HTTP_PID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "publish.sh: making a tree of $FILES files, $MIB MiB..." >&2
/usr/bin/python3 bench/make_tree.py "$WORK/tree" - "$MIB" "$FILES" "${BENCH_SEED:-13}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# vsftpd chroots the anonymous user into a root it must not be able to write; below it, the
# user "ftp" owns the folder the publications go to.
FTP_PORT=$(free_port)
mkdir -p "$WORK/ftp/pub" "$WORK/empty"
chmod 755 "$WORK/ftp"
chown ftp:ftp "$WORK/ftp/pub"
cat > "$WORK/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$FTP_PORT
background=NO
anonymous_enable=YES
local_enable=NO
anon_root=$WORK/ftp
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
xferlog_enable=NO
secure_chroot_dir=$WORK/empty
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
CONF
/usr/sbin/vsftpd "$WORK/vsftpd.conf" &
FTP_PID=$!
# The delete address: an empty file, so the publication asks once and goes on.
HTTP_PORT=$(free_port)
mkdir -p "$WORK/www"
: > "$WORK/www/delete"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$HTTP_PORT" > /dev/null 2>&1 &
HTTP_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/delete" && curl -s -o /dev/null --user anonymous:x \
    "ftp://127.0.0.1:$FTP_PORT/pub/" && break
  sleep 0.1
done

# The peer, as a user would write it: the manifest from md5sum, a package per file, one upload.
cat > "$WORK/peer.sh" <<'PEER'
set -euo pipefail
mode=$1 tree=$2 out=$3 base=$4
rm -rf "$out"
mkdir -p "$out/pkg"
cd "$tree"
find . -type f -printf '%P\n' | sort > "$out/list"
xargs -d '\n' md5sum < "$out/list" > "$out/Update.inf"
find . -mindepth 1 -type d -printf '%P\n' | (cd "$out/pkg" && xargs -r -d '\n' mkdir -p)
while IFS= read -r f; do zip -q -6 -j "$out/pkg/$f.zip" "$f"; done < "$out/list"
if [ "$mode" = local ]; then
  :
elif [ "$mode" = peer ]; then
  while IFS= read -r f; do
    printf 'upload-file = "%s.zip"\nurl = "%s%s.zip"\n' "$out/pkg/$f" "$base" "$f"
  done < "$out/list" > "$out/curl.cfg"
  printf 'upload-file = "%s"\nurl = "%sUpdate.inf"\n' "$out/Update.inf" "$base" >> "$out/curl.cfg"
  curl -s --fail --ftp-create-dirs --user anonymous:x -K "$out/curl.cfg"
else
  while IFS= read -r f; do
    curl -s --fail --ftp-create-dirs --user anonymous:x -T "$out/pkg/$f.zip" "$base$f.zip"
  done < "$out/list"
  curl -s --fail --user anonymous:x -T "$out/Update.inf" "${base}Update.inf"
fi
PEER

clear_remote() { rm -rf "$WORK/ftp/pub/"*; mkdir -p "$WORK/ftp/pub/$1"; chown -R ftp:ftp "$WORK/ftp/pub"; }
# Prints "wall user+sys" of the command; fails loudly when it fails.
timed() {
  # What the previous command left to write back would otherwise slow this one.
  sync
  /usr/bin/time -o "$WORK/time" -f '%e %U %S' "$@" > "$WORK/out" 2>&1 || {
    echo "publish.sh: failed: $*" >&2
    tail -5 "$WORK/out" >&2
    exit 1
  }
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$WORK/time"
}
run_kestrun() {  # $1: the program, $2: its remote folder
  clear_remote "$2/Update"
  rm -f "$WORK/tree/Update.inf"
  local t
  t=$(KESTRUN_FTP_PASSWORD=x timed "$1" --master "$WORK/tree" --ftp-host 127.0.0.1 --ftp-port "$FTP_PORT" \
    --ftp-user anonymous --ftp-root "/pub/$2/Update" --full --delete-url "http://127.0.0.1:$HTTP_PORT/delete")
  rm -f "$WORK/tree/Update.inf"
  local n
  n=$(find "$WORK/ftp/pub/$2/Update" -name '*.zip' | wc -l)
  [ "$n" = "$FILES" ] && [ -s "$WORK/ftp/pub/$2/Update/Update.inf" ] ||
    { echo "publish.sh: $1 left $n of $FILES packages" >&2; exit 1; }
  echo "$t"
}
run_peer() {
  clear_remote "$1/Update"
  local t
  t=$(timed bash "$WORK/peer.sh" "$1" "$WORK/tree" "$WORK/$1" "ftp://127.0.0.1:$FTP_PORT/pub/$1/Update/")
  local n
  if [ "$1" = local ]; then n=$(find "$WORK/local/pkg" -name '*.zip' | wc -l)
  else n=$(find "$WORK/ftp/pub/$1/Update" -name '*.zip' | wc -l); fi
  [ "$n" = "$FILES" ] || { echo "publish.sh: $1 left $n of $FILES packages" >&2; exit 1; }
  echo "$t"
}

# An incremental publication after one file changed, against what run_kestrun left on the server.
run_incremental() {  # $1: the program, $2: its remote folder
  local changed
  changed=$(find "$WORK/tree" -type f -name '*.txt' | sort | head -1)
  printf 'geändert %s\n' "$RANDOM$RANDOM" >> "$changed"
  local t
  t=$(KESTRUN_FTP_PASSWORD=x timed "$1" --master "$WORK/tree" --ftp-host 127.0.0.1 --ftp-port "$FTP_PORT" \
    --ftp-user anonymous --ftp-root "/pub/$2/Update")
  grep -q "Fertig! Effektiv übertragen 1 von $FILES" "$WORK/out" ||
    { echo "publish.sh: the incremental publication did not upload exactly one file" >&2; tail -3 "$WORK/out" >&2; exit 1; }
  rm -f "$WORK/tree/Update.inf"
  echo "$t"
}

if [ "$MODE" = incremental ]; then
  results=()
  for r in $(seq "$RUNS"); do
    echo "publish.sh: run $r of $RUNS" >&2
    results+=("full $(run_kestrun "$PUBLISH" k)")
    results+=("incremental $(run_incremental "$PUBLISH" k)")
    if [ -n "${BENCH_BEFORE:-}" ]; then
      results+=("before-full $(run_kestrun "$BENCH_BEFORE" b)")
      results+=("before-incremental $(run_incremental "$BENCH_BEFORE" b)")
    fi
  done
  printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import statistics, sys
rows = {}
for line in sys.stdin:
    tool, wall, cpu = line.split()
    rows.setdefault(tool, []).append((float(wall), float(cpu)))
def med(tool, k):
    return statistics.median(r[k] for r in rows[tool])
print("kestrun-publish, %s files, %s MiB, one file changed, medians of %d runs:" % (sys.argv[1], sys.argv[2], len(rows["full"])))
for tool in rows:
    print("  %-18s wall %6.2f s   cpu %6.2f s" % (tool, med(tool, 0), med(tool, 1)))
for prefix in ("", "before-"):
    if prefix + "full" in rows:
        print("  ratio %sincremental / %sfull %.2fx" % (prefix, prefix, med(prefix + "incremental", 0) / med(prefix + "full", 0)))
' "$FILES" "$MIB"
  exit 0
fi

results=()
for r in $(seq "$RUNS"); do
  echo "publish.sh: run $r of $RUNS" >&2
  results+=("kestrun-publish $(run_kestrun "$PUBLISH" k)")
  if [ -n "${BENCH_BEFORE:-}" ]; then results+=("before $(run_kestrun "$BENCH_BEFORE" b)"); fi
  for p in $PEERS; do results+=("$p $(run_peer "$p")"); done
done
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import statistics, sys
rows = {}
for line in sys.stdin:
    tool, wall, cpu = line.split()
    rows.setdefault(tool, []).append((float(wall), float(cpu)))
def med(tool, k):
    return statistics.median(r[k] for r in rows[tool])
k = "kestrun-publish"
print("full publication, %s files, %s MiB, medians of %d runs:" % (sys.argv[1], sys.argv[2], len(rows[k])))
for tool in rows:
    print("  %-16s wall %6.2f s   cpu %6.2f s" % (tool, med(tool, 0), med(tool, 1)))
for tool in rows:
    if tool != k:
        print("  ratio kestrun-publish / %-10s %.2fx" % (tool, med(k, 0) / med(tool, 0)))
' "$FILES" "$MIB"
