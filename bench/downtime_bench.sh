#!/usr/bin/env bash
# An update's downtime under Wine, for N = 10, 100, 1000 small staged files:
# from the restarter's start to the new KARVOService process running, against
# a bare loop of the same renames plus a start of the same service (medians of
# ROUNDS). The service runs without an update server or plug-ins; the health
# window is 0 seconds. Not part of the tests.
#   bench/downtime_bench.sh <windows build folder> [rounds]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: downtime_bench.sh <windows build folder> [rounds]}" && pwd)
rounds=${2:-5}
. "$src/scripts/wine-env.sh" "$build/wineprefix" "$(cat "$build/wineprefix/.karvo-arch")"
wine_() { "$KARVO_WINE" "$@" </dev/null 2>/dev/null; }
dir=$build/bench-downtime
cleanup() {
  wine_ sc stop KARVOService >/dev/null || true
  wine_ sc delete KARVOService >/dev/null || true
}
trap cleanup EXIT
cleanup
rm -rf "$dir" && mkdir -p "$dir"
cp "$build/KARVOService.exe" "$build/KARVOServiceRestarter.exe" "$dir/"
printf '[Update]\r\nHealthSeconds=0\r\n' > "$dir/server.ini"
wine_ "$dir/KARVOService.exe" /INSTALL /SILENT || true
printf '%6s %14s %26s %8s\n' N "downtime ms" "renames + start ms" ratio
for n in 10 100 1000; do
  out=$(wine_ "$build/bench/downtime_bench.exe" "$(printf 'Z:%s' "$dir" | tr '/' '\\')" "$n" "$rounds" | tr -d '\r')
  awk -v n="$n" '/^downtime/ { d = $2 } /^peer/ { p = $2 }
    END { printf "%6d %14.1f %26.1f %8.2f\n", n, d, p, (p > 0 ? d / p : 0) }' <<<"$out"
done
