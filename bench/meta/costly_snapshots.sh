#!/usr/bin/env bash
# What a self-registered cluster whose snapshot is costly to decode costs the
# console: how long its registration (POST /api/v1/products) takes, with
# what answer, and the console's CPU time (utime + stime of its process)
# while it is answered and in the WATCH seconds (60) after the answer.
#
# Each case runs a console of its own (SQLite store, default settings) and
# one meta node of bench/meta/greedy_meta_nodes.py, which holds the polls
# after the first snapshot for 50 s and answers them with the same snapshot:
#
#   perms:N       one user whose one scope lists N distinct permission
#                 numbers in descending order, packed (500,000: 1.5 MB)
#   perms-unpacked:N   the same, one field per number (1,500,000: 6 MB)
#   scopes:N      one user with N scopes of the same resource, one number
#                 each, in descending order
#   groups:N      a snapshot that ends with N nested groups of a field the
#                 meta data does not name (no decoder reads it)
#
# Goal: each registration answered within 15 s (the registration time-out is
# 10 s), and at most 15 CPU-seconds in the 60 s after the answer.
#
# Usage: bench/meta/costly_snapshots.sh [BUILD_DIR] [CASE...]
#   (default cases: perms:500000 perms-unpacked:1500000 scopes:500000 groups:1000000)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
shift || true
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(perms:500000 perms-unpacked:1500000 scopes:500000 groups:1000000)
WATCH="${WATCH:-60}"
ANSWER_LIMIT="${ANSWER_LIMIT:-60}"
PORT="${KQ_BENCH_PORT:-18491}"
NODE_PORT=$((PORT + 1))
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
TICK="$(getconf CLK_TCK)"

bench_work_dir

# CPU seconds the process has used so far (user and system time).
cpu() { awk -v t="$TICK" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

printf '%-24s %-8s %-12s %-10s %-12s %s\n' case snapshot registration cpu_during "cpu_${WATCH}s" answer
for c in "${CASES[@]}"; do
  shape="${c%%:*}"
  n="${c#*:}"
  mode="$shape"
  packed=1
  [ "$shape" = perms-unpacked ] && { mode=perms; packed=0; }
  rm -f "$WORK/console.db" "$WORK/node"
  write_console_toml "$WORK/console.toml" "$PORT" "costly snapshots bench secret" "sqlite3://$WORK/console.db"
  start_console "$BIN" "$PORT"
  PERMS="$n" GROUPS="$n" PACKED="$packed" python3 "$ROOT/bench/meta/greedy_meta_nodes.py" "$NODE_PORT" 1 "$mode" \
    "$WORK/node" 500001 &
  NODE=$!
  PIDS+=("$NODE")
  for _ in $(seq 600); do [ -s "$WORK/node" ] && break; sleep 0.1; done
  size=$(curl -s "http://127.0.0.1:$NODE_PORT/?index=0" | wc -c)
  before="$(cpu "$CONSOLE_PID")"
  result=$(curl -s -o "$WORK/answer" -m "$ANSWER_LIMIT" -w '%{http_code} %{time_total}' \
    -H 'Content-Type: application/json' \
    -d "{\"cluster_id\":\"500001\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$NODE_PORT\",\"name\":\"meta\",\"version\":\"1\"}" \
    "http://127.0.0.1:$PORT/api/v1/products" || true)
  [ -n "$result" ] || result="000 $ANSWER_LIMIT"
  answered="$(cpu "$CONSOLE_PID")"
  sleep "$WATCH"
  after="$(cpu "$CONSOLE_PID")"
  code="${result%% *}"
  if [ "$code" = 000 ]; then
    answer="no answer within ${ANSWER_LIMIT}s"
  else
    answer="$code $(head -c 120 "$WORK/answer")"
  fi
  printf '%-24s %-8s %-12s %-10s %-12s %s\n' "$c" "$(awk -v b="$size" 'BEGIN { printf "%.2fMB", b / 1e6 }')" \
    "${result#* }s" "$(awk -v a="$before" -v b="$answered" 'BEGIN { printf "%.1fs", b - a }')" \
    "$(awk -v a="$answered" -v b="$after" 'BEGIN { printf "%.1fs", b - a }')" "$answer"
  grep -m1 -E 'Registration of .* failed' "$WORK/server.log" | cut -c1-300 | sed 's/^/    log: /' || true
  stop "$NODE"
  stop "$CONSOLE_PID"
done
