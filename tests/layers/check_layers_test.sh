#!/usr/bin/env bash
# The layering check passes on a downward tree and names the line of an upward or sideways include.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp"/src/{platform,base,tools,publish,update,app,cli}
printf '#include "platform/os.h"\n#include "base/text.h"\n' > "$tmp/src/tools/ok.cpp"
printf '#include "base/utility.h"\n' > "$tmp/src/cli/ok.cpp"
printf '#include "publish/dm_publish.h"\n' > "$tmp/src/cli/kestrun_publish.cpp"
"$check" "$tmp/src" > /dev/null

expect_fault() {  # file, line, text
    printf '// %s\n%s\n' "$1" "$3" > "$tmp/src/$1"
    if out=$("$check" "$tmp/src" 2>&1); then
        echo "not refused: $3 in $1"; exit 1
    fi
    grep -qF "$tmp/src/$1:$2: $3" <<<"$out" || { echo "fault not named: $out"; exit 1; }
    rm "$tmp/src/$1"
}
expect_fault base/up.cpp 2 '#include "update/dm_update.h"'
expect_fault tools/up.h 2 '#include "app/utility.h"'
expect_fault platform/up.cpp 2 '#  include "base/text.h"'
expect_fault cli/side.cpp 2 '#include "app/main_window.h"'
# The client's side never carries the publisher, though publish/ is a lower floor than update/.
expect_fault update/pub.cpp 2 '#include "publish/ftp_client.h"'
expect_fault cli/cmd_x.cpp 2 '#include "publish/signing.h"'
expect_fault tools/up2.cpp 2 '#include "publish/zip_writer.h"'
echo "check-layers: refuses upward and sideways includes, and the publisher on the client's side"
