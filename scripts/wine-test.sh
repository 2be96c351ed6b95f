#!/usr/bin/env bash
# Runs one Windows test in a Wine prefix of its own, made afresh from the
# build's template prefix each time: no service, cached revocation list or
# other state of an earlier run is left, and tests in different prefixes
# (each with its own wineserver, service manager and Global\ names) can run
# side by side. The fixture servers that KARVO_TEST_FIXTURES names
# ("standin", "updateserver", "bothservers", "tlsserver") are started for the
# test alone, each on a port the system hands out, beside the prefix; the
# KARVO_*_DIR and KARVO_*_ROOT variables then name them. Afterwards the
# servers and the prefix's wineserver are ended.
#   wine-test.sh <template prefix> <test prefix> <program.exe | script> [args...]
# A Windows program runs through wine-run.sh; anything else runs as it is,
# with KARVO_WINEPREFIX naming the test's prefix.
set -uo pipefail
template=$1 prefix=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../tests/fixtures
state=$prefix.fixtures
[ -f "$template/.karvo-ready" ] || { echo "wine-test: no template prefix at $template" >&2; exit 1; }

stop_all() {
  [ -d "$state/standin" ] && python3 "$fixtures/tds_standin.py" --stop --dir "$state/standin" >/dev/null 2>&1
  [ -d "$state/updateserver" ] && python3 "$fixtures/update_server.py" --stop --state "$state/updateserver" >/dev/null 2>&1
  [ -d "$state/tlsserver" ] && python3 "$fixtures/tls_server.py" --stop --state "$state/tlsserver" >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  return 0
}
stop_all
rm -rf "$prefix" "$state"
mkdir -p "$(dirname "$prefix")" "$state"
# The system's program files (most of the prefix's 600 MB) are hard links to
# the template's: Wine never writes them. Everything else (the registry,
# ini files, Program Files, the users' folders) is a copy of the test's own,
# so that no write in place reaches the template.
cp -a --link "$template" "$prefix" || { echo "wine-test: could not copy $template" >&2; exit 1; }
find "$prefix" -type f ! \( -path "$prefix/drive_c/windows/*" \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' \
  -o -iname '*.sys' -o -iname '*.acm' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.tlb' -o -iname '*.ds' \) \) \
  -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f" || exit 1; done' _ {} + ||
  { echo "wine-test: could not copy $template" >&2; exit 1; }
export KARVO_WINEPREFIX=$prefix

start() {  # start <what>: one fixture server of this test's own
  case $1 in
    standin)
      mkdir -p "$state/standin"
      python3 "$fixtures/tds_standin.py" --daemon --dir "$state/standin" || return 1
      export KARVO_STANDIN_DIR=$state/standin ;;
    updateserver)
      mkdir -p "$state/updateserver" "$state/updateroot"
      python3 "$fixtures/update_server.py" --daemon --root "$state/updateroot" --state "$state/updateserver" || return 1
      export KARVO_UPDATE_DIR=$state/updateserver KARVO_UPDATE_ROOT=$state/updateroot ;;
    bothservers) start standin && start updateserver ;;
    tlsserver)
      mkdir -p "$state/tlsserver" "$state/tlsroot"
      python3 "$fixtures/tls_server.py" --daemon --root "$state/tlsroot" --state "$state/tlsserver" || return 1
      export KARVO_TLS_DIR=$state/tlsserver KARVO_TLS_ROOT=$state/tlsroot ;;
    *) echo "wine-test: unknown fixture $1" >&2; return 1 ;;
  esac
}
rc=0
for f in ${KARVO_TEST_FIXTURES:-}; do
  start "$f" || { echo "wine-test: fixture $f did not start" >&2; rc=1; }
done
if [ $rc = 0 ]; then
  case "$1" in
    *.exe|*.EXE) "$here/wine-run.sh" "$@" ;;
    *) "$@" ;;
  esac
  rc=$?
fi
stop_all
# A passing test's prefix goes; a failing one's stays to be looked at.
[ $rc = 0 ] && rm -rf "$prefix" "$state"
exit $rc
