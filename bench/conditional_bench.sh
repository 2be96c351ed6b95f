#!/usr/bin/env bash
# The bytes an hourly update check moves when nothing has changed, for a
# configuration of N entries (default 1000), in one run (means of ROUNDS):
#   unconditional  the configuration downloaded in full at every check (no
#                  update.cache folder, as before the cache)
#   conditional    the check asks with the kept copy's validators and the
#                  update server answers 304 Not Modified
# Requests and answers (headers and bodies) are counted on the wire by a small
# proxy between the check and the fixture update server; the stand-in SQL
# Server answers the version query. Not part of the tests.
#
#   bench/conditional_bench.sh BUILD_DIR [N] [ROUNDS]   (BUILD_DIR: build/linux,
#                                                       or a Windows build to run under Wine)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: conditional_bench.sh BUILD_DIR [N] [ROUNDS]}" && pwd)
entries=${2:-1000}
rounds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/karvo-conditional-bench.XXXXXX")
proxy_pid=
stop() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  python3 "$src/tests/fixtures/update_server.py" --stop --state "$work/update" >/dev/null 2>&1 || true
  python3 "$src/tests/fixtures/tds_standin.py" --stop --dir "$work/standin" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
mkdir -p "$work/served" "$work/update" "$work/standin" "$work/program" "$work/proxy"
python3 "$src/tests/fixtures/update_server.py" --root "$work/served" --state "$work/update" --daemon >/dev/null
python3 "$src/tests/fixtures/tds_standin.py" --daemon --dir "$work/standin" >/dev/null
for _ in $(seq 50); do [ -s "$work/update/port" ] && [ -s "$work/standin/port" ] && break; sleep 0.1; done

# The proxy: every byte each way is counted before it is passed on, so the
# count is complete once the check has its answer.
read -r -d '' proxy <<'PY' || true
import os, socket, sys, threading
state, target = sys.argv[1], int(sys.argv[2])
lock, totals = threading.Lock(), [0, 0]
def save():
    with open(state + "/count.tmp", "w") as f:
        f.write("%d %d\n" % tuple(totals))
    os.replace(state + "/count.tmp", state + "/count")
def pipe(source, sink, way):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            with lock:
                totals[way] += len(data)
                save()
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
save()
with open(state + "/port.tmp", "w") as f:
    f.write("%d\n" % listener.getsockname()[1])
os.replace(state + "/port.tmp", state + "/port")
while True:
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", target))
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pipe, args=(client, server, 0), daemon=True).start()
    threading.Thread(target=pipe, args=(server, client, 1), daemon=True).start()
PY
python3 -c "$proxy" "$work/proxy" "$(cat "$work/update/port")" &
proxy_pid=$!
for _ in $(seq 50); do [ -s "$work/proxy/port" ] && break; sleep 0.1; done
server=http://127.0.0.1:$(cat "$work/proxy/port")
database=127.0.0.1,$(cat "$work/standin/port")

if [ -f "$build/bench/conditional_bench.exe" ]; then
  . "$src/scripts/wine-env.sh" "$build/wineprefix" "$(cat "$build/wineprefix/.karvo-arch")"
  cp "$build/bench/conditional_bench.exe" "$work/program/"
  windows() { printf 'Z:%s' "$1" | tr '/' '\\'; }
  result=$("$KARVO_WINE" "$work/program/conditional_bench.exe" "$server" "$(windows "$work/served")" "$database" \
    "$(windows "$work/proxy/count")" "$entries" "$rounds" </dev/null 2>/dev/null | tr -d '\r')
  echo "KARVO under Wine ($build)"
else
  cp "$build/bench/conditional_bench" "$work/program/"
  result=$("$work/program/conditional_bench" "$server" "$work/served" "$database" "$work/proxy/count" "$entries" "$rounds")
  echo "KARVO native ($build)"
fi
config=$(stat -c %s "$work/served/patch/KarvoService/config")
unconditional=$(awk '$1 == "unconditional" { print $2 }' <<<"$result")
conditional=$(awk '$1 == "conditional" { print $2 }' <<<"$result")
[ -n "$unconditional" ] && [ -n "$conditional" ] || { echo "conditional_bench gave no figures" >&2; exit 1; }
awk -v n="$entries" -v size="$config" -v u="$unconditional" -v c="$conditional" 'BEGIN {
  printf "\nA check that finds nothing, configuration of %d entries (%d bytes), bytes on the wire per check:\n", n, size
  printf "  %-40s %12d\n", "unconditional (no update.cache)", u
  printf "  %-40s %12d\n", "conditional (update.cache, 304)", c
  printf "  %-40s %12.1f\n", "ratio", (c > 0 ? u / c : 0)
  printf "  per hour for 100,000 installations: %.2f GB against %.3f GB\n", u * 1e5 / 1e9, c * 1e5 / 1e9
}'
