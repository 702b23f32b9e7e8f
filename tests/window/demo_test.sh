#!/usr/bin/env bash
# demo_test.sh -- scripts/demo, headless, tells the truth: a good run answers only the end
# message, ends with 0, the client started and the date recorded in German; a broken run shows
# the error text, leaves a screenshot of the error box and ends non-zero.
# Usage: demo_test.sh REPO BUILD_DIR WORK_DIR
set -uo pipefail
REPO=$1
export BUILD_DIR=$2 KESTRUN_DEMO_HEADLESS=1
WORK=$3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$WORK"
mkdir -p "$WORK"

out=$(KESTRUN_DEMO_DIR=$WORK/good "$REPO/scripts/demo" 2>&1) || fail "the good run ended with $?: $out"
grep -q "Headless mode" <<<"$out" || fail "no word of headless mode: $out"
! grep -q "No display" <<<"$out" || fail "says \"No display\" although headless mode was asked for"
grep -q "The updater says: Das Update ist beendet.  (answered with Return)" <<<"$out" || fail "end message: $out"
grep -q "LastUpdateTest=$(date +%d.%m.%Y)[^0-9]*$" <<<"$out" || fail "the date is not the German short date: $out"
grep -q "^Orvelin gestartet" <<<"$out" || fail "the client did not start: $out"
[ -s "$WORK/good/kestrun-window.png" ] || fail "no screenshot of the window"

out=$(KESTRUN_DEMO_BREAK=1 KESTRUN_DEMO_DIR=$WORK/broken "$REPO/scripts/demo" 2>&1) && fail "the broken run ended with 0: $out"
grep -q "The update failed. The updater says:" <<<"$out" || fail "no failure report: $out"
# Each server's status line, and its address and cause, on lines that name the server.
[ "$(grep -c '^    \(Primär\|Sekundär\)server: HTTP/1.1 404 Not Found$' <<<"$out")" -eq 2 ] || fail "the error text is not shown: $out"
[ "$(grep -c '^    \(Primär\|Sekundär\)server: Die Adresse http.*/Update.inf kann nicht abgerufen werden: nicht gefunden (HTTP 404)$' <<<"$out")" -eq 2 ] || fail "the addresses and causes are not shown: $out"
[ -s "$WORK/broken/kestrun-error.png" ] || fail "no screenshot of the error box"
! grep -q "answered with Return" <<<"$out" || fail "an error box was answered: $out"
rm -rf "$WORK"
echo "demo tells the truth"
