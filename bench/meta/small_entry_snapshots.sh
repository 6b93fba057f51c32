#!/usr/bin/env bash
# Resident memory of the console against its reply budget while clusters
# whose snapshots are made of many small users register themselves.
#
# The console runs with max-buffered-reply-bytes and
# max-unregistered-reply-bytes both at BUDGET MiB (256). COUNT (8) clusters
# register one after the other; each answers its first snapshot request with
# a snapshot of about 5 MB listing some 460,000 users with short names and
# holds its polls. Whatever registers keeps its decoded meta data cached, so
# the budget should bound the console's growth: the script prints how many
# registered, the idle and peak RSS and the growth against the budget, and
# the refusals. Goal: growth at most the budget (plus the console's own
# few MiB of overhead).
#
# Usage: bench/meta/small_entry_snapshots.sh [BUILD_DIR] [COUNT] [BUDGET_MIB]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
COUNT="${2:-8}"
BUDGET="${3:-256}"
BIN="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
for b in "$BIN" "$SIM"; do [ -x "$b" ] || { echo "build $(basename "$b") first ($b)"; exit 1; }; done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
NODES_PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"
SECRET="small entries bench secret"

bench_work_dir

start_sim_cluster "$SIM" "$SECRET"

write_console_toml "$WORK/console.toml" "$PORT" "$SECRET" "sqlite3://$WORK/console.db" "[[meta]]
urls = [\"$META\"]
use-tls = false

[clusters]
max-buffered-reply-bytes = $((BUDGET << 20))
max-unregistered-reply-bytes = $((BUDGET << 20))"
(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml \
  >"$WORK/server.log" 2>&1) &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 200); do curl -s -o /dev/null "$URL/api/v1/jobs" && break; sleep 0.1; done

first_run_setup "$URL" "$CLUSTER"

# The meta nodes: one port per cluster (cluster ID 500001 + i).
cat >"$WORK/nodes.py" <<'EOF'
import socket, sys, threading, time
BASE, COUNT = int(sys.argv[1]), int(sys.argv[2])
from pb_wire import blob, num
USERS = []
size = 0
i = 0
while size < 5_000_000:
    u = blob(6, blob(1, b"%x" % i) + blob(2, b"h"))
    USERS.append(u)
    size += len(u)
    i += 1
USERS = b"".join(USERS)
def snapshot(cid):
    data = num(1, 1) + num(2, 1) + num(3, cid) + num(7, 1) + num(8, 0) + num(9, 0)
    return blob(1, data) + num(2, 1) + USERS
def reply(c, status, body, ctype=b"application/json"):
    c.sendall(b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (status, ctype, len(body)) + body)
def serve(c, cid):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                got = c.recv(65536)
                if not got:
                    return
                buf += got
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            length = 0
            for line in lines[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            while len(buf) < length:
                got = c.recv(65536)
                if not got:
                    return
                buf += got
            buf = buf[length:]
            parts = lines[0].split(b" ")
            method, target = parts[0], parts[1] if len(parts) > 1 else b""
            if target.startswith(b"/?index="):
                if target != b"/?index=0":
                    time.sleep(600)
                reply(c, b"200 OK", snapshot(cid), b"application/octet-stream")
            elif target.startswith(b"/user") and method == b"GET":
                reply(c, b"200 OK", b'{"users":[]}')
            elif target.startswith(b"/role") and method == b"GET":
                reply(c, b"200 OK", b"{}")
            else:
                reply(c, b"404 Not Found", b"")
    except OSError:
        pass
    finally:
        c.close()
def listen(i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", BASE + i))
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, 500001 + i), daemon=True).start()
for n in range(COUNT):
    threading.Thread(target=listen, args=(n,), daemon=True).start()
print("snapshot %d bytes, %d users" % (len(snapshot(500001)), i), flush=True)
while True:
    time.sleep(1)
EOF
PYTHONPATH="$ROOT/bench/meta" python3 "$WORK/nodes.py" "$NODES_PORT" "$COUNT" >"$WORK/nodes.out" &
PIDS+=($!)
for _ in $(seq 300); do [ -s "$WORK/nodes.out" ] && break; sleep 0.1; done

kib() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$SERVER/status"; }
sleep 1
IDLE="$(kib VmRSS)"
answers=""
for i in $(seq 0 $((COUNT - 1))); do
  code=$(curl -s -o "$WORK/answer.$i" -w '%{http_code}' -m 120 -H 'Content-Type: application/json' -d \
    "{\"cluster_id\":\"$((500001 + i))\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$((NODES_PORT + i))\",\"name\":\"meta\",\"version\":\"1\"}" \
    "$URL/api/v1/products" || true)
  answers="$answers $code"
done
sleep 2
PEAK="$(kib VmHWM)"
NOW="$(kib VmRSS)"
echo "$COUNT self-registered clusters, each with a snapshot of $(cat "$WORK/nodes.out" | sed 's/snapshot //'); budget and share $BUDGET MiB"
echo "registrations:$answers"
echo "idle RSS:  $((IDLE / 1024)) MiB"
echo "peak RSS:  $((PEAK / 1024)) MiB (growth $(( (PEAK - IDLE) / 1024 )) MiB against a budget of $BUDGET MiB)"
echo "RSS after: $((NOW / 1024)) MiB (growth $(( (NOW - IDLE) / 1024 )) MiB)"
for i in $(seq 0 $((COUNT - 1))); do
  code=$(cut -d' ' -f$((i + 2)) <<<"$answers")
  if [ "${code:0:1}" != 2 ]; then echo "a refusal ($code): $(cut -c1-400 "$WORK/answer.$i")"; break; fi
done
