#!/usr/bin/env bash
# KARVOService.exe /INSTALL and /UNINSTALL without /SILENT are run by a person
# at a prompt: the outcome is a message box in that person's own session
# (MessageBoxW, which waits until it is closed), not the console session's
# WTSSendMessage. With /SILENT nothing is shown. Wine's relay trace shows the
# calls; a headless Wine closes the box at once.
#   InstallMessageBox.sh <KARVOService.exe>   (in the prefix KARVO_WINEPREFIX names)
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
run_wine=$here/../../../scripts/wine-run.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/KARVOService.exe"  # no server.ini beside it: no database call at the end

calls() {  # the message calls of one run
  WINEDEBUG=+relay "$run_wine" "$dir/KARVOService.exe" "$@" 2>&1 >/dev/null |
    grep -E 'Call (user32\.MessageBox|wtsapi32\.WTSSendMessage)' || true
}
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_box() {  # switches, the text's beginning
  local got
  got=$(calls $1)
  grep -q "user32\.MessageBoxW(.*L\"$2" <<<"$got" || fail "$1: no message box \"$2\"; calls: $got"
  ! grep -q WTSSendMessage <<<"$got" || fail "$1: a console-session message: $got"
}

"$run_wine" "$dir/KARVOService.exe" /UNINSTALL /SILENT >/dev/null 2>&1 || true  # a clean start
expect_box "/INSTALL" 'Service installed successfully"'
expect_box "/INSTALL" "Service installed successfully (it was registered from here already"  # renewed
expect_box "/UNINSTALL" 'Service uninstalled successfully"'
expect_box "-uninstall" "Service removal failed: "
[ -z "$(calls /INSTALL /SILENT)" ] || fail "/INSTALL /SILENT showed a message"
[ -z "$(calls /UNINSTALL /SILENT)" ] || fail "/UNINSTALL /SILENT showed a message"
echo "install messages: ok"
