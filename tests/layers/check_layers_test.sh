#!/usr/bin/env bash
# The layering check passes on a downward tree and names the line of an upward or sideways include.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp"/src/{platform,base,tools,publish,update,app/qt,app/win32,cli}
printf '#include "platform/os.h"\n#include "base/text.h"\n' > "$tmp/src/tools/ok.cpp"
printf '#include "base/utility.h"\n' > "$tmp/src/cli/ok.cpp"
printf '#include "publish/dm_publish.h"\n' > "$tmp/src/cli/kestrun_publish.cpp"
# Each face of the window includes the logic and itself.
printf '#include "app/window_logic.h"\n#include "app/qt/icons.h"\n' > "$tmp/src/app/qt/ok.cpp"
printf '#include "app/window_logic.h"\n#include "app/win32/icons.h"\n' > "$tmp/src/app/win32/ok.cpp"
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
expect_fault cli/side.cpp 2 '#include "app/qt/main_window.h"'
# The faces stand side by side over the logic: neither includes the other, the logic neither.
expect_fault app/qt/side.cpp 2 '#include "app/win32/main_window.h"'
expect_fault app/win32/side.cpp 2 '#include "app/qt/qt_handover.h"'
expect_fault app/down.cpp 2 '#include "app/qt/main_window.h"'
# The client's side never carries the publisher, though publish/ is a lower floor than update/.
expect_fault update/pub.cpp 2 '#include "publish/ftp_client.h"'
expect_fault cli/cmd_x.cpp 2 '#include "publish/signing.h"'
expect_fault tools/up2.cpp 2 '#include "publish/zip_writer.h"'
echo "check-layers: refuses upward and sideways includes (between the window's faces too), and the publisher on the client's side"
