#!/usr/bin/env bash
# How long a new cluster waits to register while a few addresses flood the
# registrations: ADDRS client addresses (default 20, 127.0.9.1 on), each
# with CONNS registrations at once (default 8), register new clusters whose
# meta node accepts and never answers, back to back for SECONDS (default
# 45). DELAY seconds in (default 3), the simulated cluster (kq-simcluster,
# asking again every 500 ms while refused) starts registering from its own
# address.
# Prints how long it took to be answered 201, how many of its tries were
# refused, and how the flood's registrations were answered. The console
# runs with its default settings.
#
# Usage: bench/meta/registration_flood.sh [BUILD_DIR] [SECONDS] [ADDRS] [CONNS] [DELAY]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-45}"
ADDRS="${3:-20}"
CONNS="${4:-8}"
DELAY="${5:-3}"
PORT="${KQ_BENCH_PORT:-18391}"
HOLE_PORT=$((PORT + 1))
BIN="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
[ -x "$SIM" ] || { echo "build kq-simcluster first ($SIM)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_work_dir
write_console_toml "$WORK/console.toml" "$PORT" "bench shared secret" "sqlite3://$WORK/console.db"

# The meta nodes that accept and never answer.
python3 - "$HOLE_PORT" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
PIDS+=($!)

start_console "$BIN" "$PORT"

# The flood: every answer counted by status, written when it ends.
python3 - "$PORT" "$HOLE_PORT" "$SECS" "$ADDRS" "$CONNS" "$WORK/flood.out" <<'PY' &
import http.client, itertools, json, sys, threading, time, collections
port, hole, secs, addrs, conns, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
end = time.monotonic() + secs
ids = itertools.count(1 << 40)
lock = threading.Lock()
seen = collections.Counter()
def run(source):
    while time.monotonic() < end:
        with lock:
            cid = next(ids)
        body = json.dumps({"cluster_id": str(cid), "node_id": "1", "host": "http://127.0.0.1:%d" % hole,
                           "name": "meta", "version": "1"})
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))
            c.request("POST", "/api/v1/products", body, {"Content-Type": "application/json"})
            status = c.getresponse().status
            c.close()
        except OSError as e:
            status = type(e).__name__
            time.sleep(0.01)
        with lock:
            seen[status] += 1
threads = [threading.Thread(target=run, args=("127.0.9.%d" % a,)) for a in range(1, addrs + 1) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "w") as f:
    f.write(" ".join("%s:%d" % (k, v) for k, v in sorted(seen.items(), key=str)))
PY
FLOOD=$!
PIDS+=($FLOOD)
sleep "$DELAY"

START=$(date +%s.%N)
"$SIM" --secret "bench shared secret" --meta 1 --data 1 --console "http://127.0.0.1:$PORT" \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
until grep -q '^registered with' "$WORK/sim.out" 2>/dev/null; do
  sleep 0.05
  [ "$(echo "$(date +%s.%N) - $START > $SECS + 60" | bc)" = 1 ] && { echo "the simulated cluster never registered"; break; }
done
WAIT="$(echo "$(date +%s.%N) - $START" | bc)"
FLOOD_LEFT="$(echo "$SECS - $DELAY - $WAIT" | bc)"
wait "$FLOOD" || true
SIM_ADDR="$(awk '/^meta / {sub("http://", "", $2); sub(":[0-9]+$", "", $2); print $2}' "$WORK/sim.out")"
TRIES="$(grep -c "Started POST \"/api/v1/products\" for $SIM_ADDR " "$WORK/server.log" || true)"
echo "flood: $ADDRS addresses x $CONNS registrations at once, ${SECS}s, at a host that never answers"
echo "the new cluster: 201 after ${WAIT}s (the flood had ${FLOOD_LEFT}s left)"
echo "its tries (the console's log): $TRIES, the last one taken"
echo "its notices: $(grep -c 'still cannot register' "$WORK/sim.err" || true); first failure: $(head -c 200 "$WORK/sim.err")"
echo "flood answers: $(cat "$WORK/flood.out")"
