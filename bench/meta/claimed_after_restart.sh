#!/usr/bin/env bash
# A cluster that an administrator links a user to just after a restart,
# while many stored clusters that nobody has claimed have their nodes
# stopped.
#
# The console runs with its default settings. N tiny clusters (default 200,
# bench/meta/tiny_meta_nodes.py) register themselves, then one more (the
# healthy one, registered last, so its first attempt after a restart comes
# after all of theirs); the administrator is made without a cluster. The
# console is restarted after the N clusters' nodes are stopped; 5 s after it
# answers again, the administrator links himself to the healthy cluster as
# "root", and asks GET /api/int/v1/clusters/<id>/cluster_users?name=root
# every second until it no longer answers 503 "not connected to this cluster
# yet". Reported: how long after the link that took.
#
# Goal: connected within 30 s of the link.
#
# Usage: bench/meta/claimed_after_restart.sh [N] [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
N="${1:-200}"
BUILD="$(cd "${2:-$ROOT/build}" && pwd)"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
ulimit -n "$(ulimit -Hn)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"

bench_work_dir
write_console_toml "$WORK/console.toml" "$PORT" "restart bench secret" "sqlite3://$WORK/console.db"
start_console "$BIN" "$PORT"

python3 "$ROOT/bench/meta/tiny_meta_nodes.py" "$WORK/stopped" "$N" "$WORK/stopped.report" 800001 30 &
STOPPED_PID=$!
PIDS+=("$STOPPED_PID")
python3 "$ROOT/bench/meta/tiny_meta_nodes.py" "$WORK/healthy" 1 "$WORK/healthy.report" 900001 30 &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$WORK/stopped" ] && [ -s "$WORK/healthy" ] && break; sleep 0.1; done
[ -s "$WORK/stopped" ] && [ -s "$WORK/healthy" ] || { echo "the tiny meta nodes did not start"; exit 1; }

register() {  # cluster port
  curl -s -o /dev/null -w '%{http_code}' -m 60 -H 'Content-Type: application/json' \
    -d "{\"cluster_id\":\"$1\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$2\",\"name\":\"meta\",\"version\":\"1\"}" \
    "$URL/api/v1/products"
}
export -f register
export URL
xargs -P 8 -n 2 bash -c 'register "$0" "$1" >/dev/null' <"$WORK/stopped"
read -r HID HPORT <"$WORK/healthy"
[ "$(register "$HID" "$HPORT")" = 201 ] || { echo "the healthy cluster did not register"; exit 1; }

status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d \
  '{"first_name":"Ada","last_name":"Lovelace","email":"ada@example.com","password":"correct horse 1",
    "confirmation":"correct horse 1","cluster_links":[]}' "$URL/api/v1/setup/admin")
[ "$status" = 201 ] || { echo "setup of the administrator failed: $status"; exit 1; }

# The N clusters' nodes stop; the console restarts.
kill "$STOPPED_PID"; wait "$STOPPED_PID" 2>/dev/null || true
kill "$CONSOLE_PID"; wait "$CONSOLE_PID" 2>/dev/null || true
start_console "$BIN" "$PORT"
RESTART=$(date +%s.%N)
COOKIE="$(sign_in "$URL")"
ME=$(curl -s -H "Cookie: $COOKIE" -H 'Content-Type: application/json' "$URL/api/int/v1/me" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
sleep 5
status=$(curl -s -o "$WORK/link" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
  -H 'X-Console-Client: 1' -H "Origin: $URL" \
  -d "{\"user_id\":$ME,\"cluster_id\":\"$HID\",\"cluster_user\":\"root\"}" "$URL/api/int/v1/clusters/$HID/user_links")
LINKED=$(date +%s.%N)
[ "$status" = 201 ] || { echo "the link failed: $status $(cat "$WORK/link")"; exit 1; }
echo "restarted beside $N stored unclaimed clusters whose nodes are stopped; linked the healthy cluster" \
  "$(awk -v a="$RESTART" -v b="$LINKED" 'BEGIN {printf "%.1f", b - a}') s after the restart"
while :; do
  status=$(curl -s -o "$WORK/users" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
    "$URL/api/int/v1/clusters/$HID/cluster_users?name=root")
  now=$(date +%s.%N)
  [ "$status" != 503 ] && break
  awk -v a="$LINKED" -v b="$now" 'BEGIN {exit !(b - a > 1200)}' && { echo "still 503 after 20 minutes"; exit 1; }
  sleep 1
done
echo "cluster_users?name=root answered $status $(awk -v a="$LINKED" -v b="$now" 'BEGIN {printf "%.1f", b - a}') s" \
  "after the link: $(head -c 200 "$WORK/users")"
