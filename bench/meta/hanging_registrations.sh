#!/usr/bin/env bash
# How the console answers while registrations wait on meta nodes that never
# answer: p50 and p99 latency of GET /api/v1/jobs and of a signed-in JSON
# read (GET /api/int/v1/me) measured with wrk, first on a quiet console, then
# while N registrations (default 200) hang on a listener that accepts and
# never answers. The console runs with `registrations` set to N, so that all
# of them really wait (the default lets 16 wait and refuses the rest at once).
#
# Usage: bench/meta/hanging_registrations.sh [BUILD_DIR] [SECONDS] [N]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"  # the console runs from a folder of its own
SECS="${2:-10}"
N="${3:-200}"
PORT="${KQ_BENCH_PORT:-18191}"
HOLE_PORT=$((PORT + 1))
BIN="$BUILD/kestrodata-quillomere"
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_work_dir

write_console_toml "$WORK/console.toml" "$PORT" "bench shared secret" "sqlite3://$WORK/console.db" \
  "[clusters]
registration-timeout = \"10m\"
registrations = $N"

# The meta node that accepts and never answers.
python3 - "$HOLE_PORT" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
PIDS+=($!)

(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml >"$WORK/server.log" 2>&1) &
PIDS+=($!)
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/jobs" && break; sleep 0.1; done

BASE="http://127.0.0.1:$PORT"
curl -s -o /dev/null -H 'Content-Type: application/json' -d \
  '{"first_name":"Ada","last_name":"Bench","email":"ada@example.com","password":"bench pass 1","confirmation":"bench pass 1"}' \
  "$BASE/api/v1/setup/admin"
COOKIE="$(curl -s -o /dev/null -c - -H 'Content-Type: application/x-www-form-urlencoded' \
  -d 'email=ada%40example.com&password=bench+pass+1' "$BASE/auth" | awk '$6 ~ /session|_session|quillomere/ {print $6"="$7}' | head -1)"
[ -n "$COOKIE" ] || { echo "sign-in failed"; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' "$BASE/api/int/v1/me")" = 200 ] ||
  { echo "the signed-in read does not answer 200"; exit 1; }

measure() {  # label path [cookie]
  local out
  if [ -n "${3:-}" ]; then
    out="$(wrk -t2 -c16 -d"${SECS}s" --latency -H "Cookie: $3" -H 'Content-Type: application/json' "$BASE$2")"
  else
    out="$(wrk -t2 -c16 -d"${SECS}s" --latency "$BASE$2")"
  fi
  printf '%-34s p50 %-10s p99 %-10s %s req/s\n' "$1" "$(awk '$1=="50%"{print $2}' <<<"$out")" \
    "$(awk '$1=="99%"{print $2}' <<<"$out")" "$(awk '/Requests\/sec/{print $2}' <<<"$out")"
}

echo "quiet console:"
measure "  GET /api/v1/jobs" /api/v1/jobs
measure "  GET /api/int/v1/me (signed in)" /api/int/v1/me "$COOKIE"

for i in $(seq "$N"); do
  curl -s -o /dev/null -m 900 -H 'Content-Type: application/json' -d \
    "{\"cluster_id\":\"$((100000 + i))\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$HOLE_PORT\",\"name\":\"meta\",\"version\":\"1\"}" \
    "$BASE/api/v1/products" &
  PIDS+=($!)
done
# Wait until every registration reached the listener.
for _ in $(seq 600); do
  n="$(ss -Htn state established "( sport = :$HOLE_PORT )" | wc -l)"
  [ "$n" -ge "$N" ] && break
  sleep 0.1
done
echo "with $n registrations hanging:"
measure "  GET /api/v1/jobs" /api/v1/jobs
measure "  GET /api/int/v1/me (signed in)" /api/int/v1/me "$COOKIE"
