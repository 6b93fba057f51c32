#!/usr/bin/env bash
# Resident memory of the console while N registrations (default 16) at once
# name new clusters whose "meta node" answers 200 and then streams bytes
# without end. Prints the console's RSS when idle, its peak RSS (VmHWM)
# while the registrations run and the growth between them, and how the
# registrations were answered. The goal: with the default settings, a
# growth of at most the share of clusters nobody has claimed
# (max-unregistered-reply-bytes, 256 MiB).
#
# MODE "bounded" (default) runs the console with its default bounds on
# replies; "unbounded" sets the bounds as high as the console read before
# they existed (512 MiB a snapshot, no budget), to show the fault.
#
# Usage: bench/meta/flooding_registrations.sh [BUILD_DIR] [MODE] [N] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
MODE="${2:-bounded}"
N="${3:-16}"
SECS="${4:-15}"
PORT="${KQ_BENCH_PORT:-18291}"
FLOOD_PORT=$((PORT + 1))
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }

bench_work_dir

MORE="[clusters]
registration-timeout = \"${SECS}s\""
if [ "$MODE" = unbounded ]; then
  MORE="$MORE
max-snapshot-bytes = 536870912
max-buffered-reply-bytes = 1099511627776
max-unregistered-reply-bytes = 1099511627776"
fi
write_console_toml "$WORK/console.toml" "$PORT" "bench shared secret" "sqlite3://$WORK/console.db" "$MORE"

# The node that answers 200 and streams forever.
python3 - "$FLOOD_PORT" <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1024)
chunk = b"x" * (256 << 10)
def flood(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            got = c.recv(4096)
            if not got: return
            data += got
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        while True: c.sendall(chunk)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=flood, args=(c,), daemon=True).start()
PY
PIDS+=($!)

(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml >"$WORK/server.log" 2>&1) &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/jobs" && break; sleep 0.1; done
sleep 1
kib() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$SERVER/status"; }
IDLE="$(kib VmRSS)"

for i in $(seq "$N"); do
  curl -s -o "$WORK/answer.$i" -w '%{http_code}\n' -m $((SECS + 30)) -H 'Content-Type: application/json' -d \
    "{\"cluster_id\":\"$((200000 + i))\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$FLOOD_PORT\",\"name\":\"meta\",\"version\":\"1\"}" \
    "http://127.0.0.1:$PORT/api/v1/products" >"$WORK/status.$i" &
  PIDS+=($!)
done
START=$(date +%s)
# Sample until every registration was answered (or the console died).
while :; do
  done_n=$(cat "$WORK"/status.* 2>/dev/null | grep -c . || true)
  [ "$done_n" -ge "$N" ] && break
  kill -0 "$SERVER" 2>/dev/null || { echo "the console exited"; break; }
  [ $(( $(date +%s) - START )) -gt $((SECS + 40)) ] && break
  sleep 0.2
done
PEAK="$(kib VmHWM || echo 0)"
UP="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/v1/jobs" || true)"
echo "mode: $MODE, $N registrations at once, registration-timeout ${SECS}s"
echo "idle RSS:   $((IDLE / 1024)) MiB"
echo "peak RSS:   $((${PEAK:-0} / 1024)) MiB"
echo "growth:     $(( (${PEAK:-0} - IDLE) / 1024 )) MiB"
echo "answers:    $(cat "$WORK"/status.* | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
echo "an answer:  $(head -c 300 "$WORK/answer.1")"
echo "console afterwards: GET /api/v1/jobs -> $UP"
