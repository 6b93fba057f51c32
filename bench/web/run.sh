#!/usr/bin/env bash
# Benchmarks the web layer with wrk against the bench server on loopback:
# a bare handler (the ceiling), a static asset, a JSON 404 through the whole
# middleware chain, and a rendered page. Prints requests per second, p99
# latency and each one's ratio to the ceiling.
#
# Usage: bench/web/run.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECS="${2:-5}"
CONNS="${3:-32}"
PORT="${KQ_BENCH_PORT:-18089}"
BIN="$BUILD/bench/web/kq_bench_web_server"
[ -x "$BIN" ] || { echo "build the target kq_bench_web_server first ($BIN)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

"$BIN" "$PORT" >/dev/null 2>"$BUILD/kq_bench_web_server.log" &
PID=$!
trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/hello" && break
  sleep 0.1
done

run() {  # name path [header]
  local name=$1 path=$2 header=${3:-}
  local args=(-t2 -c"$CONNS" -d"${SECS}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$PORT$path")
  local rps p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$name $rps $p99 ${non2xx:-0}"
}

# Warm up: threads, caches and the store's first transactions.
wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$PORT/hello" >/dev/null
wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$PORT/" >/dev/null

results=()
results+=("$(run hello /hello)")
results+=("$(run static_asset /assets/javascripts/data.js)")
results+=("$(run json_404 /api/int/v1/nothing 'Content-Type: application/json')")
results+=("$(run page_render /)")

ceiling=$(awk '{print $2}' <<<"${results[0]}")
printf "%-14s %12s %10s %8s %10s\n" case req/s p99 ratio non-2xx
for line in "${results[@]}"; do
  read -r name rps p99 non <<<"$line"
  ratio=$(awk -v a="$rps" -v b="$ceiling" 'BEGIN {printf "%.2f", a / b}')
  printf "%-14s %12s %10s %8s %10s\n" "$name" "$rps" "$p99" "$ratio" "$non"
done
