#!/usr/bin/env bash
# The console beside one meta node that never makes it wait and never moves
# on (bench/meta/eager_meta_node.py): it answers every snapshot long poll at
# once with the same meta data (index 1), and accepts every command at an
# index (5) its meta data never reaches, or, with EXECUTE=garbled, answers
# every command with "{}".
#
# The cluster is claimed (listed under [[meta]]) or, with MODE=unclaimed,
# registers itself through POST /api/v1/products and nobody links it.
# Reported:
#
#   - the snapshot polls the node received in SECONDS (default 20) once the
#     console had connected, as polls per minute, and the CPU seconds the
#     console spent meanwhile (/proc/PID/stat);
#   - an administrator's POST /api/int/v1/databases on that cluster: its
#     status, the time it took and its body;
#   - a signed-in GET /api/int/v1/me from the same address while that
#     creation waits: its status and time.
#
# Goals (claimed): at most 40 polls in 20 s and at most 4 CPU seconds; the
# creation answered with a failure within 75 s under the default
# request-timeout (60 s), 504 for an index that never comes; with
# EXECUTE=garbled no decoder's words in the answer.
#
# Measured on a loaded 8-core machine (the Python node serves some 150
# polls a second): a claimed cluster was polled 3,017 times in 20 s (9,051 a
# minute, 1.5 CPU seconds), now 2 (6 a minute, 0.03 CPU seconds: the pauses
# had grown to 16 s and more); the creation had no answer after 125 s
# (claimed) and 150 s (unclaimed), now 504 after 60.2 s and 60.3 s; with
# EXECUTE=garbled it answered 500 {"error":"decoding dinternal.Response:
# malformed protobuf message"} after 10.9 s, now 500 {"error":"the cluster
# answered with something the console could not read"} after 10.6 s. A /me
# from the same address answered at once throughout.
#
# Usage: bench/meta/eager_polls.sh [MODE] [EXECUTE] [SECONDS] [BUILD_DIR] [EXTRA_CLUSTERS_TOML]
#   MODE claimed (default) or unclaimed; EXECUTE index (default) or garbled.
#   CREATE_MAX (environment, default 200) is how long the creation is
#   waited for; status 000 means no answer by then.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
MODE="${1:-claimed}"
EXECUTE="${2:-index}"
SECS="${3:-20}"
BUILD="$(cd "${4:-$ROOT/build}" && pwd)"
EXTRA="${5:-}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"
CLUSTER=700001

bench_work_dir

(cd "$ROOT/bench/meta" && exec python3 eager_meta_node.py "$WORK/node.port" "$WORK/node.report" "$CLUSTER" "$EXECUTE") &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/node.port" ] && break; sleep 0.1; done
NODE_PORT="$(cat "$WORK/node.port")"
META="127.0.0.1:$NODE_PORT"

MORE=""
[ "$MODE" = claimed ] && MORE="[[meta]]
urls = [\"$META\"]
use-tls = false"
[ -n "$EXTRA" ] && MORE="$MORE
[clusters]
$EXTRA"
write_console_toml "$WORK/console.toml" "$PORT" "eager bench secret" "sqlite3://$WORK/console.db" "$MORE"
start_console "$BIN" "$PORT"

if [ "$MODE" = unclaimed ]; then
  status=$(curl -s -o "$WORK/reg.out" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"cluster_id\":\"$CLUSTER\",\"node_id\":\"1\",\"host\":\"http://$META\",\"name\":\"meta\",\"version\":\"1.0\"}" \
    "$URL/api/v1/products")
  [ "$status" = 201 ] || { echo "registration answered $status: $(cat "$WORK/reg.out")"; exit 1; }
fi

# The administrator, linked to no cluster.
status=$(curl -s -o "$WORK/admin.out" -w '%{http_code}' -H 'Content-Type: application/json' -d \
  '{"first_name":"Ada","last_name":"Lovelace","email":"ada@example.com","password":"correct horse 1",
    "confirmation":"correct horse 1","cluster_links":[]}' "$URL/api/v1/setup/admin")
[ "$status" = 201 ] || { echo "setup of the administrator failed: $status $(cat "$WORK/admin.out")"; exit 1; }
COOKIE="$(sign_in "$URL")"

# The cluster's row appears once the console has connected it.
for _ in $(seq 300); do
  curl -s -b "$COOKIE" "$URL/api/int/v1/clusters" | grep -q "\"$CLUSTER\"" && break
  sleep 0.1
done

cpu() { awk '{print $14 + $15}' "/proc/$CONSOLE_PID/stat"; }
polls() { awk '{print $1}' "$WORK/node.report"; }
TICK="$(getconf CLK_TCK)"
sleep 1
p0="$(polls)"; c0="$(cpu)"
sleep "$SECS"
p1="$(polls)"; c1="$(cpu)"
echo "mode=$MODE polls_in_${SECS}s=$((p1 - p0)) polls_per_minute=$(( (p1 - p0) * 60 / SECS )) cpu_seconds=$(awk -v a="$c0" -v b="$c1" -v t="$TICK" 'BEGIN{printf "%.2f", (b-a)/t}')"

# A database creation on the cluster, and /me from the same address meanwhile.
start=$(date +%s.%N)
curl -s -m "${CREATE_MAX:-200}" -o "$WORK/create.out" -w '%{http_code}\n' -b "$COOKIE" \
  --data "cluster_id=$CLUSTER&name=metrics&retention-policy=week&duration=168h&replication-factor=1" \
  "$URL/api/int/v1/databases" >"$WORK/create.status" &
CREATE=$!
sleep 2
me=$(curl -s -m 20 -o /dev/null -w '%{http_code} %{time_total}' -b "$COOKIE" "$URL/api/int/v1/me" || true)
wait "$CREATE" || true
end=$(date +%s.%N)
echo "create status=$(cat "$WORK/create.status") seconds=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b-a}') body=$(head -c 300 "$WORK/create.out" 2>/dev/null)"
echo "me meanwhile: $me"
echo "commands received: $(awk '{print $2}' "$WORK/node.report")"
