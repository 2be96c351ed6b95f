#!/usr/bin/env bash
# The road of one update, end to end under Wine, on embedded defaults: the
# stand-in SQL Server and a local update server. The service is installed with
# the backup plug-in; the update server offers a newer KARVOBackup.dll and a new
# file in a sub-folder; the service stages them and starts the restarter, which
# stops the service, installs the files and starts it again. Then the server
# offers a service program that ends at once, and then a backup plug-in that
# cannot run: the restarter rolls each back and the next check skips the offer.
#   road.sh <windows build folder>
# Exits non-zero when any step of the road does not happen.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
road=$build/road
app=$road/app
service=KARVOService

say() { printf '  %s\n' "$*"; }
fail() { printf 'ROAD FAILED: %s\n' "$*" >&2; show_logs >&2; show_threads >&2; exit 1; }

# The build's prefix, or the one the test runner made for this run.
prefix=${KARVO_WINEPREFIX:-$build/wineprefix}
arch=$(cat "$prefix/.karvo-arch" 2>/dev/null) || { echo "no Wine prefix at $prefix" >&2; exit 1; }
. "$src/scripts/wine-env.sh" "$prefix" "$arch"
wine_() { "$KARVO_WINE" "$@" </dev/null 2>/dev/null; }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# UTF-16LE trace files as text.
show_log() { [ -d "$1" ] && for f in "$1"/*.log; do [ -f "$f" ] && iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r' | sed 's/^/    /'; done; return 0; }
show_logs() {
  for part in Service Restarter Backup; do
    echo "  Logs\\$part\\:"
    show_log "$app/Logs/$part"
  done
}
# Where each thread of the suite's processes stands, for a step that hung.
show_threads() {
  printf 'bt all\nquit\n' > "$road/threads.cmd" 2>/dev/null || return 0
  echo "  threads of the suite's processes:"
  timeout 60 "$KARVO_WINE" winedbg --file "$(winpath "$road/threads.cmd")" </dev/null 2>/dev/null |
    awk '/^Backtracing for thread/ { keep = /KARVO/ } keep' | head -400 | sed 's/^/    /'
  return 0
}
log_has() { [ -d "$app/Logs/$1" ] && cat "$app/Logs/$1"/*.log 2>/dev/null | iconv -f UTF-16LE -t UTF-8 | grep -qF -- "$2"; }
wait_for() {  # wait_for <seconds> <description> <command...>
  local until=$((SECONDS + $1)) what=$2; shift 2
  until "$@"; do
    [ $SECONDS -lt $until ] || fail "timed out waiting for: $what"
    sleep 0.2
  done
}
state() { wine_ sc query "$service" | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -1; }
in_state() { [ "$(state)" = "$1" ]; }
remove_service() {
  wine_ sc stop "$service" >/dev/null || true
  for _ in $(seq 1 30); do [ "$(state)" = STOPPED ] || [ -z "$(state)" ] && break; sleep 1; done
  wine_ sc delete "$service" >/dev/null || true
}
cleanup() {
  [ -n "${idle_pid:-}" ] && kill "$idle_pid" 2>/dev/null
  remove_service
  python3 "$src/tests/fixtures/tds_standin.py" --stop --dir "$road/standin" >/dev/null 2>&1 || true
  python3 "$src/tests/fixtures/update_server.py" --stop --state "$road/updates" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== preparing $app"
# Wine ends a prefix's services when its last ordinary process ends: an idle
# program keeps the prefix up while the road watches from outside (the
# restarter, which starts the service again, ends soon after).
"$KARVO_WINE" "$build/tests/programs/test_event_holder.exe" KARVORoadIdle 1800000 </dev/null >/dev/null 2>&1 &
idle_pid=$!
remove_service
rm -rf "$road"
mkdir -p "$app/sdll" "$road/release/sdll" "$road/release/tools" "$road/www" "$road/standin" "$road/updates"
cp "$build/KARVOService.exe" "$build/KARVOServiceRestarter.exe" "$app/"
cp "$build/sdll/KARVOBackup.dll" "$app/sdll/"
# The release: the next build of the plug-in, and a file the machine does not have yet.
cp "$build/next/sdll/KARVOBackup.dll" "$road/release/sdll/"
cp "$build/GrantFolderAccess.exe" "$road/release/tools/"
installed=$(python3 "$src/scripts/pe-version.py" "$app/sdll/KARVOBackup.dll")
offered=$(python3 "$src/scripts/pe-version.py" "$road/release/sdll/KARVOBackup.dll")
say "installed KARVOBackup.dll $installed, offered $offered"

echo "== starting the stand-in SQL Server and the update server"
# The backup procedure reports a full backup of FendraMDF.
printf '{"procedures": {"PRunBackup": {"return": 131, "message": "2 files written"}}}' > "$road/standin/script.json"
python3 "$src/tests/fixtures/tds_standin.py" --daemon --dir "$road/standin"
python3 "$src/tests/fixtures/update_server.py" --daemon --root "$road/www" --state "$road/updates"
sql_port=$(cat "$road/standin/port")
http_port=$(cat "$road/updates/port")
publish() {  # publish <release folder>: the update server offers it
  wine_ "$build/tools/karvo_publish.exe" --release "$(winpath "$1")" \
    --base-url "http://127.0.0.1:$http_port" --db-version 4v3v001r00 --out "$(winpath "$road/www")" >/dev/null ||
    fail "the publisher did not write the update server's files for $1"
}
# restart: stops the service and starts it, so that its first check sees the new release.
restart() {
  wine_ sc stop "$service" >/dev/null || true
  wait_for 60 "the service to stop" in_state STOPPED
  wine_ sc start "$service" >/dev/null || fail "the service did not start"
}
publish "$road/release"
say "SQL Server 127.0.0.1,$sql_port; update server http://127.0.0.1:$http_port offers:"
sed 's/\r$//; s/^/    /' "$road/www/patch/KarvoService/config"
# A short health window for the restarter keeps the road fast.
printf '[Server]\r\nserver=127.0.0.1,%s\r\nDriver=FreeTDS\r\n[Update]\r\nServer=http://127.0.0.1:%s\r\nHealthSeconds=10\r\n' \
  "$sql_port" "$http_port" > "$app/server.ini"

echo "== installing and starting $service"
wine_ "$app/KARVOService.exe" /INSTALL /SILENT || true
wine_ sc query "$service" >/dev/null || fail "KARVOService.exe /INSTALL /SILENT did not register the service"
wine_ sc start "$service" >/dev/null || fail "the service did not start"
started=$SECONDS

echo "== waiting for the update to go through"
wait_for 60 "the service to stage the update and start the restarter" log_has Restarter "Performing file upgrade"
restarter_started=$EPOCHREALTIME
wait_for 120 "the restarter to start the service again" log_has Restarter "Starting Service"
wait_for 60 "the service to run again" in_state RUNNING
downtime=$(python3 -c "print($EPOCHREALTIME - $restarter_started)")
wait_for 120 "the new plug-in to load" log_has Backup "KARVOService (Backup) loaded (Ver: $offered)"
wait_for 60 "the backup to run" log_has Backup "Connection successful ("
wait_for 60 "the backup's result" log_has Backup "Database FendraMDF backup succcessful 2 files written"
wait_for 30 "the service to run" in_state RUNNING
say "the update took $((SECONDS - started)) s from the service's start to the new plug-in's backup"
printf '  downtime: restarter start to service running again: %.1f s\n' "$downtime"

# The restarter removed the staging folder; the check at the new start may
# have made it again, empty, as every check that reads the configuration does.
[ -z "$(find "$app/update" -type f 2>/dev/null)" ] || fail "staged files are left in the staging folder"
wait_for 60 "the restarter to keep the update after its health window" test ! -e "$app/update.swap"
log_has Restarter "Update rolled back: " && fail "the update was rolled back"
[ -f "$app/tools/GrantFolderAccess.exe" ] || fail "the new file in a sub-folder was not installed"
[ "$(python3 "$src/scripts/pe-version.py" "$app/sdll/KARVOBackup.dll")" = "$offered" ] || fail "the plug-in was not replaced"
start_type=$(wine_ reg query 'HKLM\System\CurrentControlSet\Services\KARVOService' /v Start | sed -n 's/.*REG_DWORD *//p' | tr -d '\r')
[ "$start_type" = 0x2 ] || fail "the service's start type is $start_type, not automatic (0x2)"
grep -q '"proc": "PRunBackup"' "$road/standin/record.jsonl" || fail "PRunBackup was never called"
grep -q '"app": "KARVOService (Backup)"' "$road/standin/record.jsonl" || fail "the plug-in did not log in as KARVOService (Backup)"
say "nothing left staged, files installed, service running with automatic start"
# No update loop, and no hand-off into a swap the restarter still watches:
# the new start checks nothing until the update is kept.
log_has Service "Update check skipped, an update is not finished" ||
  fail "the check at the new start did not wait for the update to be kept"
say "the new start checked nothing while the restarter watched it"

echo "== a new KARVOService.exe that does not start"
# The next release holds a service program that ends at once: the restarter
# must roll it back, and the next check must not fetch it again.
old_service=$(md5sum < "$app/KARVOService.exe")
rm -rf "$road/release2" && mkdir -p "$road/release2"
cp "$build/tests/programs/exits_at_once.exe" "$road/release2/KARVOService.exe"
bad=$(python3 "$src/scripts/pe-version.py" "$road/release2/KARVOService.exe")
publish "$road/release2"
say "update server offers KARVOService.exe $bad, which ends at once"
restart
wait_for 120 "the restarter to roll the update back" log_has Restarter "Update rolled back: "
wait_for 120 "the next check to skip the rolled-back file" \
  log_has Service "Update entry skipped, rolled back before: KARVOService.exe, Ver.: $bad"
wait_for 60 "the old service to run again" in_state RUNNING
[ "$(md5sum < "$app/KARVOService.exe")" = "$old_service" ] || fail "KARVOService.exe is not the old program"
[ ! -e "$app/update.swap" ] || fail "the kept files were not cleared after the roll-back"
downloads=$(grep -cE "GET /files/([0-9a-f]{32}/)?KARVOService.exe " "$road/updates/requests.log" || true)
[ "$downloads" = 1 ] || fail "KARVOService.exe was downloaded $downloads times, not once"
start_type=$(wine_ reg query 'HKLM\System\CurrentControlSet\Services\KARVOService' /v Start | sed -n 's/.*REG_DWORD *//p' | tr -d '\r')
[ "$start_type" = 0x2 ] || fail "after the roll-back the start type is $start_type, not automatic (0x2)"
say "rolled back: the old program runs with automatic start, the offer is skipped, not fetched again"

echo "== a new KARVOBackup.dll that is no plug-in"
# The service stays up, but the backup plug-in does not run: the restarter
# must see it in the service's status record and roll it back.
rm -rf "$road/release3" && mkdir -p "$road/release3/sdll"
cp "$build/broken/sdll/KARVOBackup.dll" "$road/release3/sdll/"
broken=$(python3 "$src/scripts/pe-version.py" "$road/release3/sdll/KARVOBackup.dll")
publish "$road/release3"
say "update server offers KARVOBackup.dll $broken, which has no _Execute"
runs=$(grep -c '"proc": "PRunBackup"' "$road/standin/record.jsonl")
restart
wait_for 120 "the service to report the plug-in" log_has Service "Plug-in not started: KARVOBackup.dll, it has no _Execute"
wait_for 120 "the restarter to roll the plug-in back" \
  log_has Restarter "Update rolled back: the plug-in KARVOBackup.dll is failed (it has no _Execute)"
wait_for 120 "the next check to skip the rolled-back plug-in" \
  log_has Service "Update entry skipped, rolled back before: sdll\\KARVOBackup.dll, Ver.: $broken"
wait_for 60 "the old service to run again" in_state RUNNING
[ "$(python3 "$src/scripts/pe-version.py" "$app/sdll/KARVOBackup.dll")" = "$offered" ] ||
  fail "the good plug-in is not back"
wait_for 120 "the good plug-in to back up again" \
  test "$(grep -c '"proc": "PRunBackup"' "$road/standin/record.jsonl")" -gt "$runs"
say "rolled back: the good plug-in is back and backs up, the offer is skipped"

echo "== stopping and removing $service"
wine_ sc stop "$service" >/dev/null || true
wait_for 60 "the service to stop" in_state STOPPED
wait_for 60 "the plug-in to unload" log_has Backup "KARVOService (Backup) unloaded"
wine_ "$app/KARVOService.exe" /UNINSTALL /SILENT || true
show_logs
echo "== the road of one update went through; logs are in $app/Logs"
