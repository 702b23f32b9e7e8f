#!/usr/bin/env bash
# window_start.sh -- how long the window takes to stand on the screen: from the start of the
# process until its main window is mapped, for `kestrun` (Qt, Linux) and kestrun.exe (Win32,
# under a warm wine), each on a private X server, with a configuration that finds no server (so
# nothing but the start is measured). Prints the median and the best of BENCH_REPEAT runs.
# Usage: bench/window_start.sh [BUILD_DIR] [WIN_BUILD_DIR]   (environment: BENCH_REPEAT (7))
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
WIN_BUILD_DIR=${2:-build-win64}
REPEAT=${BENCH_REPEAT:-7}
export WINEDEBUG=-all KESTRUN_CHECK_HOST=127.0.0.1:9
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

work=$(mktemp -d /tmp/kestrun-window-start.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for i in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
wineserver -p 2>/dev/null || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# Milliseconds from the start of "$@" (run in folder $1) until a window named Kestrun is mapped.
measure() {
    local dir=$1; shift
    local start end pid
    start=$(date +%s%N)
    (cd "$dir" && exec "$@") >/dev/null 2>&1 &
    pid=$!
    # Polled here: xdotool's own --sync looks only every half second.
    until xdotool search --onlyvisible --name '^Kestrun$' >/dev/null 2>&1; do sleep 0.01; done
    end=$(date +%s%N)
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The next start must not meet the single-instance lock of this one.
    while xdotool search --onlyvisible --name '^Kestrun$' >/dev/null 2>&1; do sleep 0.05; done
    echo $(( (end - start) / 1000000 ))
}

report() {
    local name=$1; shift
    local times=()
    for i in $(seq "$REPEAT"); do times+=("$(measure "$@")"); done
    printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" '{t[NR]=$1} END {printf "%-28s median %5d ms   best %5d ms   (%d runs)\n", name, t[int((NR+1)/2)], t[1], NR}'
}

for kind in linux windows; do
    mkdir -p "$work/$kind"
    printf '[Tovenhall]\nUpdateUrlPart=demo\nFTPHost=127.0.0.1:9\nFTPHost2=127.0.0.1:9\n' > "$work/$kind/Kestrun.ini"
done
cp "$BUILD_DIR/src/app/kestrun" "$work/linux/"
cp "$WIN_BUILD_DIR/src/app/kestrun.exe" "$work/windows/"
QT_QPA_PLATFORM=xcb report "kestrun (Qt, Linux)" "$work/linux" ./kestrun
report "kestrun.exe (Win32, wine)" "$work/windows" wine kestrun.exe
