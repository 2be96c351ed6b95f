#!/usr/bin/env bash
# The update road for N = 10, 100, 1000 small files (13 KB), side by side in
# one run (medians of ROUNDS), each against a peer on the same files:
#   the steady check        against md5sum of the installed files
#   staging                 against one curl process fetching every file over
#                           one kept-alive connection, then md5sum
#   the swap                against a bare loop of the same renames
#   GetFileMD5 of the files against md5sum
# The check runs against the fixture update server and the stand-in SQL
# Server, both started here. Not part of the tests.
#
#   bench/update_bench.sh BUILD_DIR [ROUNDS]   (BUILD_DIR: build/linux, or a
#                                               Windows build to run under Wine)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: update_bench.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-update-bench.XXXXXX")
stop() {
  python3 "$src/tests/fixtures/update_server.py" --stop --state "$work/update" >/dev/null 2>&1 || true
  python3 "$src/tests/fixtures/tds_standin.py" --stop --dir "$work/standin" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
mkdir -p "$work/served" "$work/update" "$work/standin" "$work/program"
python3 "$src/tests/fixtures/update_server.py" --root "$work/served" --state "$work/update" --daemon >/dev/null
python3 "$src/tests/fixtures/tds_standin.py" --daemon --dir "$work/standin" >/dev/null
for _ in $(seq 50); do [ -s "$work/update/port" ] && [ -s "$work/standin/port" ] && break; sleep 0.1; done
server=http://127.0.0.1:$(cat "$work/update/port")
database=127.0.0.1,$(cat "$work/standin/port")

if [ -f "$build/bench/update_bench.exe" ]; then
  . "$src/scripts/wine-env.sh" "$build/wineprefix" "$(cat "$build/wineprefix/.karvo-arch")"
  cp "$build/bench/update_bench.exe" "$work/program/"
  served=$(printf 'Z:%s' "$work/served" | tr '/' '\\')
  bench() { "$KARVO_WINE" "$work/program/update_bench.exe" "$server" "$served" "$database" "$1" </dev/null 2>/dev/null | tr -d '\r'; }
  echo "KARVO under Wine ($build), peers native"
else
  cp "$build/bench/update_bench" "$work/program/"
  bench() { "$work/program/update_bench" "$server" "$work/served" "$database" "$1"; }
  echo "KARVO native ($build)"
fi

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The peers' files: the same sizes, served by the same server.
peer_files() {
  local n=$1
  rm -rf "$work/served/peer" "$work/peer" && mkdir -p "$work/served/peer" "$work/peer"
  for i in $(seq 0 $((n - 1))); do head -c 13312 /dev/urandom > "$work/served/peer/P$i.dll"; done
  : > "$work/peer/curl.cfg"
  for i in $(seq 0 $((n - 1))); do
    printf 'url = "%s/peer/P%d.dll"\noutput = "%s/peer/P%d.dll"\n' "$server" "$i" "$work/peer" "$i" >> "$work/peer/curl.cfg"
  done
}
curl_md5() { curl -s --config "$work/peer/curl.cfg" && md5sum "$work"/peer/*.dll; }
md5_only() { md5sum "$work"/served/peer/*.dll; }

printf '\n%6s  %-22s %10s  %-26s %10s  %6s\n' N measure "KARVO ms" peer "peer ms" ratio
for n in 10 100 1000; do
  peer_files "$n"
  declare -A ours=() theirs=()
  for key in stage check check10k digests swap renames; do ours[$key]=""; done
  for _ in $(seq "$rounds"); do
    while read -r name value; do ours[$name]+="$value "; done < <(bench "$n")
    theirs[curl]+="$(ms curl_md5) "
    theirs[md5]+="$(ms md5_only) "
  done
  m() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }
  row() {
    awk -v n="$n" -v a="$2" -v pn="$3" -v b="$4" -v name="$1" \
      'BEGIN { printf "%6d  %-22s %10.1f  %-26s %10.1f  %6.2f\n", n, name, a, pn, b, (b > 0 ? a / b : 0) }'
  }
  row "staging" "$(m "${ours[stage]}")" "curl (one process) + md5sum" "$(m "${theirs[curl]}")"
  row "steady check" "$(m "${ours[check]}")" "md5sum" "$(m "${theirs[md5]}")"
  row "steady check, 10k record" "$(m "${ours[check10k]}")" "the steady check" "$(m "${ours[check]}")"
  row "GetFileMD5" "$(m "${ours[digests]}")" "md5sum" "$(m "${theirs[md5]}")"
  row "swap" "$(m "${ours[swap]}")" "bare rename loop" "$(m "${ours[renames]}")"
done
