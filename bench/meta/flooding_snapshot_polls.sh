#!/usr/bin/env bash
# Resident memory of the console while N clusters (default 10) that
# registered themselves answer every snapshot long poll with 200 and bytes
# without end. Each simulated cluster's meta node delivers a small, valid
# first snapshot (so its registration succeeds), answers its other calls
# 404, and floods every poll after the first snapshot (GET /?index=N, N > 0).
# Prints the console's RSS when idle, its peak RSS (VmHWM) and its RSS at
# the end of SECONDS (default 35) of flooding, the growth, how much the
# flooders handed to one poll at most (what the console read of it, and
# what the sockets' buffers held), and whether the console still answers. The goal: a growth of at most 160 MiB with the default settings.
#
# Usage: bench/meta/flooding_snapshot_polls.sh [BUILD_DIR] [N] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
N="${2:-10}"
SECS="${3:-35}"
PORT="${KQ_BENCH_PORT:-18391}"
FLOOD_PORT=$((PORT + 1))
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }

bench_work_dir

write_console_toml "$WORK/console.toml" "$PORT" "bench shared secret" "sqlite3://$WORK/console.db"

# The simulated clusters: one listening port each, cluster IDs 300001.. .
python3 - "$FLOOD_PORT" "$N" "$WORK/flooded" <<'PY' &
import socket, sys, threading
base, n, report = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def varint(v):
    out = b""
    while True:
        b = v & 0x7F; v >>= 7
        if v: out += bytes([b | 0x80])
        else: return out + bytes([b])
def field(num, v): return varint(num << 3) + varint(v)
def snapshot(cluster_id):
    # Term 1, Index 1, the cluster ID, no nodes: the smallest meta data.
    data = field(1, 1) + field(2, 1) + field(3, cluster_id) + field(7, 0) + field(8, 0) + field(9, 0)
    return b"\x0a" + varint(len(data)) + data + field(2, 0)
most = [0]
lock = threading.Lock()
chunk = b"x" * (256 << 10)
def serve(c, cluster_id):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                got = c.recv(65536)
                if not got: return
                buf += got
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            length = 0
            for l in lines[1:]:
                k, _, v = l.partition(b":")
                if k.strip().lower() == b"content-length": length = int(v.strip())
            while len(buf) < length:
                got = c.recv(65536)
                if not got: return
                buf += got
            buf = buf[length:]
            target = lines[0].split(b" ")[1] if len(lines[0].split(b" ")) > 1 else b""
            if target == b"/?index=0":
                body = snapshot(cluster_id)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif target.startswith(b"/?index="):
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
                sent = 0
                while True:
                    sent += c.send(chunk)
                    if sent > most[0]:
                        with lock: most[0] = max(most[0], sent)
            else:
                c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
    finally:
        c.close()
def listen(i):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", base + i)); s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, 300001 + i), daemon=True).start()
for i in range(n):
    threading.Thread(target=listen, args=(i,), daemon=True).start()
while True:
    threading.Event().wait(0.5)
    with open(report, "w") as f: f.write(str(most[0]))
PY
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$((FLOOD_PORT + N - 1))/ready" && break; sleep 0.1; done

(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml >"$WORK/server.log" 2>&1) &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/jobs" && break; sleep 0.1; done
sleep 1
kib() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$SERVER/status"; }
IDLE="$(kib VmRSS)"

answers=""
for i in $(seq 0 $((N - 1))); do
  code=$(curl -s -o "$WORK/answer.$i" -w '%{http_code}' -m 60 -H 'Content-Type: application/json' -d \
    "{\"cluster_id\":\"$((300001 + i))\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$((FLOOD_PORT + i))\",\"name\":\"meta\",\"version\":\"1\"}" \
    "http://127.0.0.1:$PORT/api/v1/products" || true)
  answers="$answers $code"
done
START=$(date +%s)
while [ $(( $(date +%s) - START )) -lt "$SECS" ]; do
  kill -0 "$SERVER" 2>/dev/null || { echo "the console exited"; break; }
  sleep 0.5
done
PEAK="$(kib VmHWM || echo 0)"
NOW="$(kib VmRSS || echo 0)"
JOBS="$(curl -s -o /dev/null -m 10 -w '%{http_code} in %{time_total}s' "http://127.0.0.1:$PORT/api/v1/jobs" || true)"
LIST="$(curl -s -o /dev/null -m 10 -w '%{http_code} in %{time_total}s' "http://127.0.0.1:$PORT/api/int/v1/clusters" || true)"
echo "$N self-registered clusters flooding their snapshot polls for ${SECS}s"
echo "registrations: $answers"
echo "idle RSS:      $((IDLE / 1024)) MiB"
echo "peak RSS:      $((${PEAK:-0} / 1024)) MiB"
echo "RSS at end:    $((${NOW:-0} / 1024)) MiB"
echo "growth:        $(( (${PEAK:-0} - IDLE) / 1024 )) MiB (peak over idle)"
echo "most sent to one poll: $(( $(cat "$WORK/flooded" 2>/dev/null || echo 0) / 1048576 )) MiB (read, or held in socket buffers)"
echo "failed polls logged: $(grep -c 'failure getting snapshot' "$WORK/server.log" || true)"
echo "a failure:     $(grep -m1 'failure getting snapshot' "$WORK/server.log" | cut -c1-300 || true)"
echo "console afterwards: GET /api/v1/jobs -> $JOBS; GET /api/int/v1/clusters -> $LIST"
