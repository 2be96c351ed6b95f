#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs the whole test
# suite: natively, with sanitizers, the Windows build under Wine, and a short
# run of each fuzz target. Exits non-zero on any failure. Ends with one line
# per stage and the seconds it took; the package installation is timed apart.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

started=$SECONDS
bash scripts/setup.sh
setup_seconds=$((SECONDS - started))

stages=()
stage_name=""
stage_start=$SECONDS
# Starts the next stage, closing the one before in the summary.
stage() {
  [ -n "$stage_name" ] && stages+=("$(printf '%5ds  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$1" ] || printf '\n==== %s\n' "$1"
}
summary() {
  summarised=yes
  stage ""
  printf '\n==== stages (seconds)\n%5ds  packages (setup.sh)\n' "$setup_seconds"
  printf '%s\n' "${stages[@]}"
  printf '%5ds  builds and tests\n' $((SECONDS - started - setup_seconds))
}

# Ends the Wine servers of our prefixes, whatever happens, and on a failure
# still says how long each stage took.
summarised=""
cleanup() {
  [ -n "$summarised" ] || summary
  for p in build/win32/wineprefix build/win64/wineprefix build/win32/wineprefixes/* build/win64/wineprefixes/*; do
    [ -d "$p" ] && WINEPREFIX=$root/$p wineserver -k >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

build() {  # build <preset> [target]
  stage "build: $1${2:+ ($2)}"
  cmake --preset "$1" -DKARVO_WERROR=ON >/dev/null
  cmake --build --preset "$1" ${2:+--target "$2"}
}

build linux
stage "tests: native"
ctest --preset linux

build linux-asan
stage "tests: native with AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --preset linux-asan

build linux-tsan tsan_tests
stage "tests: native with ThreadSanitizer (races)"
ctest --preset linux-tsan

# The product is the 32-bit build. Where the kernel cannot run 32-bit programs
# (no 32-bit Wine), its binaries are checked as files and the Windows tests run
# on the 64-bit build of the same sources under 64-bit Wine.
build win32
stage "tests: win32 (product checks; Wine tests where 32-bit Wine runs)"
ctest --preset win32
if ! grep -q '^KARVO_WINE_TESTS:BOOL=ON' build/win32/CMakeCache.txt; then
  build win64
  stage "tests: Windows build under Wine (win64)"
  ctest --preset win64
fi

build fuzz fuzzers
stage "fuzz targets: short smoke runs"
# Two at a time, one per core; a failing target's log is shown.
fuzz_logs=$(mktemp -d)
find build/fuzz/fuzz -maxdepth 1 -type f -executable -print0 | sort -z |
  xargs -0 -P 2 -I {} bash -c 'log=$1/$(basename "$2").log
    if "$2" -max_total_time=5 -print_final_stats=0 >"$log" 2>&1; then echo "ok   $(basename "$2")"
    else cat "$log"; echo "FAILED $(basename "$2")"; exit 255; fi' _ "$fuzz_logs" {}
rm -rf "$fuzz_logs"

summary
printf '\n==== all tests passed\n'
