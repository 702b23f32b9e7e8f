#!/usr/bin/env bash
# fleet.sh -- what a fleet of clients costs its update server: nginx on loopback serves a release
# of many files (HTTPS primary, HTTP secondary; gzip on for text, or off as servers had it),
# and kestrun-cli update --no-start runs for every client folder, a bounded number at a time.
# Each run reports errors, requests and bytes nginx sent (from its access log, headers included,
# TLS records not counted) and the wall time of the whole fleet.
#   today:        gzip off, no validators (kestrun-cli-unconditional, a copy built for the
#                 benchmarks only): every run fetches the whole manifest as it is
#   compressed:   gzip on, no validators
#   conditional:  gzip on, validators remembered: what the client does now
# Usage: bench/fleet.sh [BUILD_DIR]   (environment: FLEET_CLIENTS=1000, FLEET_FILES=2000,
#        FLEET_PARALLEL=50; the folders lie below /var/tmp and are removed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
CLIENTS=${FLEET_CLIENTS:-1000}
FILES=${FLEET_FILES:-2000}
PARALLEL=${FLEET_PARALLEL:-50}
CLI="$BUILD_DIR/src/cli/kestrun-cli"
UNCONDITIONAL_CLI="$BUILD_DIR/bench/kestrun-cli-unconditional"  # a build option, KESTRUN_BENCH_VARIANTS (on by default)
[ -x "$CLI" ] && [ -x "$UNCONDITIONAL_CLI" ] || cmake --build "$BUILD_DIR" --target kestrun-cli kestrun-cli-unconditional
command -v nginx >/dev/null || { echo "fleet.sh: nginx is missing (scripts/install-deps)" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/kestrun-fleet.XXXXXX)
chmod 755 "$WORK"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
ROOT="$WORK/www/NOLK/fleet/Update"
mkdir -p "$ROOT" "$WORK/pki" "$WORK/nginx/temp" "$WORK/master" "$WORK/clients"

# A CA and a certificate for 127.0.0.1, made for this run.
(
  cd "$WORK/pki"
  key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kestrun fleet CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${key[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -extfile ext.cnf \
    -out server.pem 2>/dev/null
)

# The release: files of 200 to 4,000 bytes in 40 folders, one deflated package each, "Update.inf".
# With an argument N, file N changes and the manifest is written anew (a later time, so that
# its validators change even within the same second).
publish() {
  /usr/bin/python3 - "$WORK/master" "$ROOT" "$FILES" "${1:--1}" <<'PY'
import hashlib, os, random, sys, zipfile
master, root, count, change = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
words = [b"Kunde", b"Auftrag", b"Rechnung", b"Lager", b"Artikel", b"Preis", b"Menge", b"Datum", b"\r\n"]
lines = []
for i in range(count):
    rel = "Programme/Modul%02d/datei_%04d.dat" % (i % 40, i)
    path = os.path.join(master, rel)
    if change < 0 or i == change:
        rnd = random.Random(i * 7919 + (1 if i == change else 0))
        size = rnd.randint(200, 4000)
        data = b" ".join(rnd.choice(words) for _ in range(size // 6))[:size]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        pkg = os.path.join(root, rel + ".zip")
        os.makedirs(os.path.dirname(pkg), exist_ok=True)
        with zipfile.ZipFile(pkg, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(os.path.basename(rel), data)
    with open(path, "rb") as f:
        data = f.read()
    lines.append(b"\\%s;%s;%d\r\n" % (rel.replace("/", "\\").encode(), hashlib.md5(data).hexdigest().upper().encode(), len(data)))
inf = os.path.join(root, "Update.inf")
old = os.stat(inf).st_mtime if os.path.exists(inf) else None
with open(inf, "wb") as f:
    f.write(b"".join(lines))
if old is not None:
    os.utime(inf, (old + 10, old + 10))
PY
}
publish
MANIFEST_BYTES=$(stat -c %s "$ROOT/Update.inf")

# One nginx, two pairs of servers over the same folder: with gzip and without.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P_TLS_GZ=$(free_port); P_HTTP_GZ=$(free_port); P_TLS_PLAIN=$(free_port); P_HTTP_PLAIN=$(free_port)
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user $(id -un) $(id -gn);"; fi
server_pair() {  # tls-port http-port gzip
  cat <<EOF
  server { listen 127.0.0.1:$1 ssl; ssl_certificate $WORK/pki/server.pem; ssl_certificate_key $WORK/pki/server.key;
           root $WORK/www; gzip $3; }
  server { listen 127.0.0.1:$2; root $WORK/www; gzip $3; }
EOF
}
cat > "$WORK/nginx/nginx.conf" <<EOF
daemon off;
$USER_LINE
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  types { text/plain inf; application/zip zip; }
  default_type application/octet-stream;
  log_format fleet '\$status \$bytes_sent \$request_uri';
  access_log $WORK/nginx/access.log fleet;
  client_body_temp_path $WORK/nginx/temp/body; proxy_temp_path $WORK/nginx/temp/proxy;
  fastcgi_temp_path $WORK/nginx/temp/fastcgi; uwsgi_temp_path $WORK/nginx/temp/uwsgi; scgi_temp_path $WORK/nginx/temp/scgi;
  gzip_types text/plain;
  keepalive_requests 10000;
$(server_pair "$P_TLS_GZ" "$P_HTTP_GZ" on)
$(server_pair "$P_TLS_PLAIN" "$P_HTTP_PLAIN" off)
}
EOF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$P_HTTP_PLAIN/"; then break; fi
  sleep 0.1
done
touch "$WORK/nginx/access.log"

# The fleet: each client folder an installed copy of the release (hard links: the updater
# replaces files by renaming, so no client's change reaches another), without "Update.inf".
cp -a "$WORK/master" "$WORK/template"
cp "$CLI" "$UNCONDITIONAL_CLI" "$WORK/template/"
echo "fleet: $CLIENTS clients of $FILES files ($(du -sh "$WORK/template/Programme" | cut -f1)), manifest $MANIFEST_BYTES bytes, $PARALLEL at a time" >&2
for i in $(seq "$CLIENTS"); do cp -al "$WORK/template" "$WORK/clients/$i"; done

configure() {  # tls-port http-port
  for i in $(seq "$CLIENTS"); do
    printf '[Tovenhall]\r\nUpdateUrlPart=fleet\r\nFTPHost=127.0.0.1:%s\r\nFTPHost2=127.0.0.1:%s\r\nCAFile=%s\r\nPrgFileName=client.sh\r\n' \
      "$1" "$2" "$WORK/pki/ca.pem" > "$WORK/clients/$i/Kestrun.ini"
  done
}

printf '%-34s %7s %9s %12s %14s %10s\n' "run" "errors" "req/run" "bytes/run" "bytes/client" "wall s" > "$WORK/report"
run_fleet() {  # label [program, default kestrun-cli]
  local label=$1 program=${2:-kestrun-cli}
  local before after start end
  before=$(wc -l < "$WORK/nginx/access.log")
  : > "$WORK/failures"
  start=$(date +%s.%N)
  seq "$CLIENTS" | xargs -P "$PARALLEL" -I{} sh -c \
    'cd "$1/{}" && ./"$2" update --no-start >/dev/null 2>err.txt || echo {} >> "$1/../failures"' _ "$WORK/clients" "$program"
  end=$(date +%s.%N)
  sleep 0.2  # nginx writes a line once its reply is out
  after=$(wc -l < "$WORK/nginx/access.log")
  local errors
  errors=$(wc -l < "$WORK/failures")
  if [ "$errors" -gt 0 ]; then
    echo "fleet: $label: $errors clients failed, e.g. client $(head -1 "$WORK/failures"):" >&2
    cat "$WORK/clients/$(head -1 "$WORK/failures")/err.txt" >&2
  fi
  sed -n "$((before + 1)),${after}p" "$WORK/nginx/access.log" |
    awk -v label="$label" -v errors="$errors" -v clients="$CLIENTS" -v start="$start" -v end="$end" '
      { n++; bytes += $2; if ($1 >= 400) bad++ }
      END { printf "%-34s %7d %9d %12d %14.0f %10.1f\n", label, errors + bad, n, bytes, bytes / clients, end - start }' \
    >> "$WORK/report"
  tail -1 "$WORK/report" >&2
}

configure "$P_TLS_PLAIN" "$P_HTTP_PLAIN"
run_fleet "today: first run" kestrun-cli-unconditional
run_fleet "today: unchanged" kestrun-cli-unconditional
publish $((FILES / 7))
run_fleet "today: one file changed" kestrun-cli-unconditional

configure "$P_TLS_GZ" "$P_HTTP_GZ"
run_fleet "conditional: first run"
run_fleet "compressed only: unchanged" kestrun-cli-unconditional
run_fleet "conditional: unchanged"
publish $((FILES * 5 / 8))
run_fleet "conditional: one file changed"
run_fleet "conditional: unchanged again"

echo
cat "$WORK/report"
/usr/bin/python3 - "$WORK/report" "$MANIFEST_BYTES" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]).read().splitlines()[1:]:
    parts = line.rsplit(None, 5)
    rows[parts[0].strip()] = [float(x) for x in parts[1:]]
manifest = int(sys.argv[2])
today = rows["today: unchanged"][3]
cond = rows["conditional: unchanged"][3]
comp = rows["compressed only: unchanged"][3]
print("manifest: %d bytes" % manifest)
print("unchanged run, bytes per client: today %.0f, compressed only %.0f, conditional %.0f" % (today, comp, cond))
print("ratio today / conditional: %.0f x (compressed only: %.1f x)" % (today / cond, today / comp))
print("one file changed, bytes per client: today %.0f, conditional %.0f" %
      (rows["today: one file changed"][3], rows["conditional: one file changed"][3]))
PY
