#!/usr/bin/env bash
# Benchmarks how the HTTP server holds up as keep-alive connections grow:
# requests per second and p99 latency of the JSON 404 (through the whole
# middleware chain) at 64, 1,024 and 10,000 connections, the bare handler at
# 64, and the memory an idle keep-alive connection costs (measured on a fresh
# process). With a second build folder (of an older server), the
# 64-connection cases run against both, alternating round by round, so that
# the load of the machine falls on both alike; its idle memory is measured
# with fewer connections (KQ_BENCH_OLD_IDLE), as an older server may spend a
# thread on each.
#
# Usage: bench/web/connections.sh [BUILD_DIR] [SECONDS] [OLD_BUILD_DIR] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECS="${2:-5}"
OLD="${3:-}"
ROUNDS="${4:-3}"
PORT="${KQ_BENCH_PORT:-18091}"
OLD_PORT=$((PORT + 1))
IDLE=${KQ_BENCH_IDLE:-10000}
OLD_IDLE=${KQ_BENCH_OLD_IDLE:-1000}
PATH_404=/api/int/v1/nothing
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
ulimit -n "$(ulimit -Hn)"

PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT

start() {  # build_dir port; sets STARTED to the pid
  local bin="$1/bench/web/kq_bench_web_server"
  [ -x "$bin" ] || { echo "build the target kq_bench_web_server first ($bin)"; exit 1; }
  "$bin" "$2" >/dev/null 2>"$1/kq_bench_web_server.log" &
  STARTED=$!
  PIDS+=("$STARTED")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$2/hello" && return
    sleep 0.1
  done
  echo "the server in $1 did not start"; exit 1
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

run() {  # label port connections path
  local out rps p99 errs
  out=$(wrk -t4 -c"$3" -d"${SECS}s" --latency -H 'Content-Type: application/json' \
    "http://127.0.0.1:$2$4" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {sub(/.*errors: /, ""); print}' <<<"$out")
  printf "%-4s %-20s %7s %12s %10s  %-16s %s\n" "$1" "$4" "$3" "$rps" "$p99" "$(load)" "${errs:-}"
}

# Memory per idle keep-alive connection, on a fresh process: each connection
# is served one request, then left open.
idle() {  # label build_dir port connections
  start "$2" "$3"
  local pid=$STARTED
  python3 - "$3" "$4" "$pid" "$1" <<'PY'
import socket, sys
port, count, pid, label = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def rss():
    with open(f"/proc/{pid}/status") as f:
        return int([l.split()[1] for l in f if l.startswith("VmRSS")][0])
def threads():
    with open(f"/proc/{pid}/status") as f:
        return int([l.split()[1] for l in f if l.startswith("Threads")][0])
req = b"GET /api/int/v1/nothing HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n\r\n"
def serve(s):
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, rest = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(rest) < length:
        rest += s.recv(65536)
# One connection first, so the first request's one-time costs fall before.
warm = socket.create_connection(("127.0.0.1", port))
warm.sendall(req)
serve(warm)
before = rss()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    serve(s)
after = rss()
print(f"idle {label}: {count} keep-alive connections, RSS {before} kB -> {after} kB, "
      f"{(after - before) * 1024 / count:.0f} bytes per connection, {threads()} threads")
PY
  stop "$pid"
}

start "$BUILD" "$PORT"
NEW_PID=$STARTED
if [ -n "$OLD" ]; then start "$OLD" "$OLD_PORT"; OLD_PID=$STARTED; fi

# Warm up both.
wrk -t2 -c64 -d1s "http://127.0.0.1:$PORT$PATH_404" >/dev/null
[ -n "$OLD" ] && wrk -t2 -c64 -d1s "http://127.0.0.1:$OLD_PORT$PATH_404" >/dev/null

echo "$(nproc) processors; load average (1, 5, 15 min) beside each figure"
printf "%-4s %-20s %7s %12s %10s  %-16s %s\n" srv path conns req/s p99 load "socket errors"
for round in $(seq "$ROUNDS"); do
  for path in "$PATH_404" /hello; do
    run new "$PORT" 64 "$path"
    [ -n "$OLD" ] && run old "$OLD_PORT" 64 "$path"
  done
done
[ -n "$OLD" ] && stop "$OLD_PID"
for round in $(seq "$ROUNDS"); do
  run new "$PORT" 1024 "$PATH_404"
  run new "$PORT" 10000 "$PATH_404"
done
stop "$NEW_PID"

idle new "$BUILD" "$PORT" "$IDLE"
[ -n "$OLD" ] && idle old "$OLD" "$OLD_PORT" "$OLD_IDLE"
echo "load after: $(load)"
