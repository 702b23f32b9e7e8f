#!/usr/bin/env bash
# parallel.sh -- wall time of a check of a current install and of an install from scratch, each
# against the tools a user would otherwise pick, in the same run (median of several runs).
#   check:   kestrun-cli update over a client folder that is already current
#            against md5sum of every file of the folder;
#   install: kestrun-cli update into an empty client folder
#            against curl fetching every package over one connection, then unzip, and the same
#            followed by a sync (Kestrun flushes every installed file before it reports success),
#            and against curl, then Python's zipfile unpacking all in one process; over plain
#            HTTP, then once more over HTTPS with HTTP/2 (the primary, where clients normally are);
#   latency: the install through a TCP proxy that adds a round trip of BENCH_RTT ms,
#            against curl fetching every package one after the other and with --parallel (8),
#            over plain HTTP; then once more over HTTPS with HTTP/2 (nginx with a certificate
#            made here, the client trusting its CA through "CAFile") against
#            curl --parallel --parallel-max 8 over the same HTTPS path.
# Packages are served by nginx on 127.0.0.1 over plain HTTP (the primary address is left
# unreachable, so the run uses the secondary server), in the latency mode's HTTPS case by the
# same nginx over HTTPS + HTTP/2 as the primary server.
# Usage: bench/parallel.sh [BUILD_DIR] [check|install|latency|all]
#   (the latency case as measured: BENCH_MIB=64 BENCH_FILES=500 bench/parallel.sh build latency)
#   environment: BENCH_MIB=tree size in MiB (1024), BENCH_FILES=number of files (2000),
#                BENCH_RUNS=runs per mode (5), BENCH_CLI=the kestrun-cli to time, BENCH_SEED=tree seed (13), BENCH_RTT=round trip in ms (50)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
MODE=${2:-all}
MIB=${BENCH_MIB:-1024}
FILES=${BENCH_FILES:-2000}
RUNS=${BENCH_RUNS:-5}
CLI=${BENCH_CLI:-"$BUILD_DIR/src/cli/kestrun-cli"}  # BENCH_CLI: another build of it, to compare
[ -x "$CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli

WORK=$(mktemp -d /var/tmp/kestrun-bench.XXXXXX)
chmod 755 "$WORK"
NGINX_PID=""
PROXY_PID=""
TLS_PROXY_PID=""
cleanup() {
  if [ -n "$PROXY_PID" ]; then kill "$PROXY_PID" 2>/dev/null || true; fi
  if [ -n "$TLS_PROXY_PID" ]; then kill "$TLS_PROXY_PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
UPD="$WORK/www/NOLK/bench/Update"
mkdir -p "$UPD" "$WORK/tree"
echo "parallel.sh: making a tree of $FILES files, $MIB MiB, and its packages..." >&2
/usr/bin/python3 bench/make_tree.py "$WORK/tree" "$UPD" "$MIB" "$FILES" "${BENCH_SEED:-13}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
TLS_SERVER=""
if [ "$MODE" = latency ] || [ "$MODE" = install ] || [ "$MODE" = all ]; then
  # A CA of this run and a certificate for 127.0.0.1 signed by it; the client trusts the CA only.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Kestrun bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$WORK/server.ext"
  openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null
  TLS_PORT=$(free_port)
  TLS_SERVER="server { listen 127.0.0.1:$TLS_PORT ssl http2; ssl_certificate $WORK/server.pem; ssl_certificate_key $WORK/server.key; root $WORK/www; }"
fi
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
  sendfile on;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
  $TLS_SERVER
}
CONF
mkdir -p "$WORK/tmp"
nginx -c "$WORK/nginx.conf" -e "$WORK/nginx.err" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/NOLK/bench/Update/Update.inf" && break; sleep 0.1; done
SERVE_PORT=$PORT
TLS_SERVE_PORT=${TLS_PORT:-0}
start_proxy() {  # $1: the port behind it, $2: a file for its port; sets PROXIED to the proxy's port
  /usr/bin/python3 bench/latency_proxy.py "$1" "${BENCH_RTT:-50}" > "$2" &
  PROXIED_PID=$!
  for _ in $(seq 50); do grep -q PORT "$2" 2>/dev/null && break; sleep 0.1; done
  PROXIED=$(awk '{print $2}' "$2")
}
if [ -n "$TLS_SERVER" ]; then
  for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$WORK/ca.pem" "https://127.0.0.1:$TLS_PORT/NOLK/bench/Update/Update.inf" && break
    sleep 0.1
  done
fi
if [ "$MODE" = latency ]; then
  start_proxy "$PORT" "$WORK/proxy"
  PROXY_PID=$PROXIED_PID
  SERVE_PORT=$PROXIED
  start_proxy "$TLS_PORT" "$WORK/tls-proxy"
  TLS_PROXY_PID=$PROXIED_PID
  TLS_SERVE_PORT=$PROXIED
fi
BASE="http://127.0.0.1:$SERVE_PORT/NOLK/bench/Update/"

client() {  # $1: folder; a client folder with the updater, its configuration and the client program's name
  mkdir -p "$1"
  cp "$CLI" "$1/"
  printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nFTPHost=127.0.0.1:1\r\nFTPHost2=127.0.0.1:%s\r\nPrgFileName=Orvelin\r\n' "$SERVE_PORT" \
    > "$1/Kestrun.ini"
}
client_https() {  # $1: folder; the same, with the primary served over HTTPS + HTTP/2 and its CA trusted
  mkdir -p "$1"
  cp "$CLI" "$1/"
  printf '[Tovenhall]\r\nUpdateUrlPart=bench\r\nFTPHost=127.0.0.1:%s\r\nFTPHost2=127.0.0.1:1\r\nCAFile=%s\r\nPrgFileName=Orvelin\r\n' \
    "$TLS_SERVE_PORT" "$WORK/ca.pem" > "$1/Kestrun.ini"
}
seconds() {  # wall seconds of the command
  local t0 t1
  # What the previous command left to write back would otherwise slow the flushes of this one.
  sync
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || { echo "parallel.sh: failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

# The check: the tree is current and the local manifest equals the server's.
check_kestrun() { (cd "$WORK/current" && ./kestrun-cli update --no-start); }
check_md5sum() { (cd "$WORK/tree" && find . -type f -print0 | xargs -0 md5sum); }
# The install: every package from an empty folder.
install_kestrun() {
  rm -rf "$WORK/fresh"
  client "$WORK/fresh"
  # The peak resident memory of each install is noted too.
  (cd "$WORK/fresh" && /usr/bin/time -a -o "$WORK/rss" -f %M ./kestrun-cli update --no-start)
}
install_kestrun_https() {
  rm -rf "$WORK/fresh"
  client_https "$WORK/fresh"
  (cd "$WORK/fresh" && /usr/bin/time -a -o "$WORK/rss" -f %M ./kestrun-cli update --no-start)
}
install_peer() {
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail -K "$WORK/curl.cfg" &&
    for d in $(find . -name '*.zip' -printf '%h\n' | sort -u); do (cd "$d" && unzip -q -o '*.zip' && rm -f -- *.zip) || exit 1; done)
}

# Kestrun flushes what it installs before it reports success; the same peer with its files put on
# the disk by a sync at the end does the same work.
install_peer_synced() { install_peer && sync; }
# The peer that unpacks in one process: Python's zipfile, every archive in its own folder.
unpack_zipfile() {
  /usr/bin/python3 -c '
import os, zipfile
for root, _, names in os.walk("."):
    for name in names:
        if name.endswith(".zip"):
            path = os.path.join(root, name)
            with zipfile.ZipFile(path) as z:
                z.extractall(root)
            os.remove(path)
'
}
install_peer_zipfile() {
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail -K "$WORK/curl.cfg" && unpack_zipfile)
}
install_peer_https() {  # curl over HTTPS (HTTP/2, one connection), then unzip as above
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail --cacert "$WORK/ca.pem" -K "$WORK/curl-https.cfg" &&
    for d in $(find . -name '*.zip' -printf '%h\n' | sort -u); do (cd "$d" && unzip -q -o '*.zip' && rm -f -- *.zip) || exit 1; done)
}
install_peer_https_zipfile() {
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail --cacert "$WORK/ca.pem" -K "$WORK/curl-https.cfg" && unpack_zipfile)
}

fetch_curl() {  # every package, without unpacking
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail "$@" -K "$WORK/curl.cfg")
}
fetch_curl_https() {  # the same over HTTPS (curl asks for HTTP/2 there by default)
  rm -rf "$WORK/peer"
  mkdir -p "$WORK/peer"
  (cd "$WORK/peer" && curl -s --fail --cacert "$WORK/ca.pem" "$@" -K "$WORK/curl-https.cfg")
}

if [ "$MODE" = check ] || [ "$MODE" = all ]; then
  cp -a "$WORK/tree" "$WORK/current"
  client "$WORK/current"
  cp "$UPD/Update.inf" "$WORK/current/"
fi
if [ "$MODE" != check ]; then
  (cd "$UPD" && find . -name '*.zip' | sed 's|^\./||') | while read -r p; do
    printf 'url = "%s%s"\noutput = "%s"\ncreate-dirs\n' "$BASE" "$p" "$p"
  done > "$WORK/curl.cfg"
  sed "s|^url = \"$BASE|url = \"https://127.0.0.1:${TLS_SERVE_PORT:-0}/NOLK/bench/Update/|" "$WORK/curl.cfg" > "$WORK/curl-https.cfg"
fi

echo "parallel.sh: load before: $(uptime | sed 's/.*load/load/')" >&2
results=()
for _ in $(seq "$RUNS"); do
  if [ "$MODE" = check ] || [ "$MODE" = all ]; then
    results+=("check kestrun $(seconds check_kestrun)" "check md5sum $(seconds check_md5sum)")
  fi
  if [ "$MODE" = install ] || [ "$MODE" = all ]; then
    results+=("install kestrun $(seconds install_kestrun)" "install curl+unzip $(seconds install_peer)"
      "install curl+unzip+sync $(seconds install_peer_synced)" "install curl+zipfile $(seconds install_peer_zipfile)")
    results+=("install-https-h2 kestrun $(seconds install_kestrun_https)"
      "install-https-h2 curl+unzip $(seconds install_peer_https)"
      "install-https-h2 curl+zipfile $(seconds install_peer_https_zipfile)")
  fi
  if [ "$MODE" = latency ]; then
    results+=("latency kestrun $(seconds install_kestrun)" "latency curl-sequential $(seconds fetch_curl)"
      "latency curl-parallel-8 $(seconds fetch_curl --parallel --parallel-max 8)")
    results+=("latency-https-h2 kestrun $(seconds install_kestrun_https)"
      "latency-https-h2 curl-parallel-8 $(seconds fetch_curl_https --parallel --parallel-max 8)")
  fi
done
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import statistics, sys
rows = {}
for line in sys.stdin:
    job, tool, t = line.split()
    rows.setdefault(job, {}).setdefault(tool, []).append(float(t))
for job, tools in rows.items():
    (k, kt), *peers = list(tools.items())
    mk = statistics.median(kt)
    for p, pt in peers:
        mp = statistics.median(pt)
        print("%-16s kestrun-cli %.2f s   %s %.2f s   ratio %.2fx   (medians of %d runs)" % (job, mk, p, mp, mk / mp, len(kt)))
'''
if [ -s "$WORK/rss" ]; then
  echo "install  kestrun-cli peak RSS $(sort -n "$WORK/rss" | tail -1 | awk '{printf "%.1f MiB", $1 / 1024}')"
fi
echo "load after: $(uptime | sed 's/.*load/load/')"
