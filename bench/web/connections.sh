#!/usr/bin/env bash
# Benchmarks how the HTTP server holds up as keep-alive connections grow:
# requests per second and p99 latency of the JSON 404 (through the whole
# middleware chain) at 64, 1,024 and 10,000 connections, and the memory an
# idle keep-alive connection costs. With a second build folder (of an older
# server), the 64-connection case runs against both, alternating, so that
# the load of the machine falls on both alike.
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
PATH_404=/api/int/v1/nothing
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
ulimit -n "$(ulimit -Hn)"

PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done' EXIT

start() {  # build_dir port
  local bin="$1/bench/web/kq_bench_web_server"
  [ -x "$bin" ] || { echo "build the target kq_bench_web_server first ($bin)"; exit 1; }
  "$bin" "$2" >/dev/null 2>"$1/kq_bench_web_server.log" &
  PIDS+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$2/hello" && return
    sleep 0.1
  done
  echo "the server in $1 did not start"; exit 1
}

run() {  # label port connections
  local threads=4 out
  out=$(wrk -t"$threads" -c"$3" -d"${SECS}s" --latency -H 'Content-Type: application/json' \
    "http://127.0.0.1:$2$PATH_404" 2>&1)
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {print $0}' <<<"$out" | sed 's/.*errors: //')
  printf "%-6s %7s %12s %10s  %s\n" "$1" "$3" "$rps" "$p99" "${errs:-}"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

start "$BUILD" "$PORT"
NEW_PID=${PIDS[-1]}
if [ -n "$OLD" ]; then start "$OLD" "$OLD_PORT"; fi

# Warm up both.
wrk -t2 -c64 -d1s "http://127.0.0.1:$PORT$PATH_404" >/dev/null
[ -n "$OLD" ] && wrk -t2 -c64 -d1s "http://127.0.0.1:$OLD_PORT$PATH_404" >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
printf "%-6s %7s %12s %10s  %s\n" server conns req/s p99 "socket errors"
for round in $(seq "$ROUNDS"); do
  run new "$PORT" 64
  [ -n "$OLD" ] && run old "$OLD_PORT" 64
done
for round in $(seq "$ROUNDS"); do
  run new "$PORT" 1024
  run new "$PORT" 10000
done

# Memory per idle keep-alive connection: each connection is served one
# request, then left open.
before=$(rss_kb "$NEW_PID")
python3 - "$PORT" "$IDLE" "$NEW_PID" "$before" <<'PY'
import socket, sys
port, count, pid, before = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
req = b"GET /api/int/v1/nothing HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n\r\n"
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, rest = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(rest) < length:
        rest += s.recv(65536)
with open(f"/proc/{pid}/status") as f:
    after = int([l.split()[1] for l in f if l.startswith("VmRSS")][0])
print(f"idle: {count} keep-alive connections, RSS {before} kB -> {after} kB, "
      f"{(after - before) * 1024 / count:.0f} bytes per connection")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
