#!/usr/bin/env bash
# The database view (GET /api/int/v1/:cluster_id/databases/:db_name) of a
# cluster with many databases or shard groups, through the built console.
#
#   dbs     the simulated cluster (kq-simcluster, configured and linked to
#           the administrator as on a first run: one cluster user, "root")
#           with 40 databases ("telegraf" and db01 to db39, created through
#           the console's POST /api/int/v1/databases), under
#           `[clusters] max-answer-bytes = MAX_ANSWER` (8000): the view of
#           "telegraf".
#   users   the simulated cluster with 40 cluster users (user01 to user40)
#           in one role holding ReadData on "telegraf", made through its
#           meta node's user and role API, under max-answer-bytes =
#           MAX_ANSWER (3449, 600 bytes above its answer of 2,849): the view
#           of "telegraf".
#   shards  default settings; a cluster registers itself whose snapshot holds
#           SHARD_GROUPS (87,000) daily shard groups in 20 databases (about
#           3.3 MB; bench/meta/greedy_meta_nodes.py, mode shards, with a data
#           node of its own) and the administrator is linked to it as its
#           user "admin": the view of "db00".
#
# The view is asked for ROUNDS (3) times, one after another. Prints each
# answer's status, size and time, the console's resident memory before the
# first view and at its peak meanwhile (VmHWM, reset just before), and the
# log's lines of a refusal.
#
# Usage: bench/meta/database_view.sh dbs|users|shards [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
SHAPE="${1:?dbs, users or shards}"
BUILD="$(cd "${2:-$ROOT/build}" && pwd)"
ROUNDS="${ROUNDS:-3}"
BIN="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
for b in "$BIN" "$SIM"; do [ -x "$b" ] || { echo "build $(basename "$b") first ($b)"; exit 1; }; done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
FAKE_PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"
SECRET="database view bench secret"

bench_work_dir
start_sim_cluster "$SIM" "$SECRET"

case "$SHAPE" in
  dbs) MORE="[clusters]
max-answer-bytes = ${MAX_ANSWER:-8000}" ;;
  users) MORE="[clusters]
max-answer-bytes = ${MAX_ANSWER:-3449}" ;;
  shards) MORE="" ;;
  *) echo "unknown shape $SHAPE"; exit 2 ;;
esac
write_console_toml "$WORK/console.toml" "$PORT" "$SECRET" "sqlite3://$WORK/console.db" "[[meta]]
urls = [\"$META\"]
use-tls = false
$MORE"
(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml \
  >"$WORK/server.log" 2>&1) &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 200); do curl -s -o /dev/null "$URL/api/v1/jobs" && break; sleep 0.1; done
first_run_setup "$URL" "$CLUSTER"
COOKIE="$(sign_in "$URL")"
kib() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$SERVER/status"; }

VIEWED="$CLUSTER"
DB=telegraf
case "$SHAPE" in
  dbs)
    made=0
    for i in $(seq -w 1 39); do
      code=$(curl -s -o "$WORK/reply" -w '%{http_code}' -H "Cookie: $COOKIE" \
        --data-urlencode "name=db$i" --data-urlencode "retention-policy=autogen" --data-urlencode "duration=0s" \
        --data-urlencode "replication-factor=1" --data-urlencode "cluster_id=$CLUSTER" "$URL/api/int/v1/databases")
      if [ "$code" = 201 ]; then made=$((made + 1)); else echo "db$i: $code $(head -c 300 "$WORK/reply")"; fi
    done
    echo "the simulated cluster: \"telegraf\" and $made databases created (max-answer-bytes = ${MAX_ANSWER:-8000})"
    ;;
  users)
    M="http://$META"
    for i in $(seq -w 1 40); do
      curl -s -o /dev/null -d "{\"action\":\"create\",\"user\":{\"name\":\"user$i\",\"password\":\"pass $i\"}}" "$M/user"
    done
    USERS=$(seq -w 1 40 | sed 's/^/"user/; s/$/"/' | paste -sd, -)
    curl -s -o /dev/null -d "{\"action\":\"create\",\"role\":{\"name\":\"readers\",\"permissions\":{\"telegraf\":[\"ReadData\"]},\"users\":[$USERS]}}" "$M/role"
    echo "the simulated cluster: 40 users in the role \"readers\" (ReadData on telegraf), and root (max-answer-bytes = ${MAX_ANSWER:-3449})"
    ;;
  shards)
    # The fake cluster's data node on a loopback network of its own.
    export DATA_NET="127.$((251 + RANDOM % 4)).$((1 + RANDOM % 250))"
    python3 "$ROOT/bench/meta/greedy_meta_nodes.py" "$FAKE_PORT" 1 shards "$WORK/fake" 400001 &
    PIDS+=($!)
    for _ in $(seq 600); do [ -s "$WORK/fake" ] && break; sleep 0.1; done
    code=$(curl -s -o "$WORK/reply" -w '%{http_code}' -m 60 -H 'Content-Type: application/json' -d \
      "{\"cluster_id\":\"400001\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$FAKE_PORT\",\"name\":\"meta\",\"version\":\"1\"}" \
      "$URL/api/v1/products")
    [ "$code" = 201 ] || { echo "registration of the fake cluster failed: $code $(head -c 300 "$WORK/reply")"; exit 1; }
    ME=$(curl -s -H "Cookie: $COOKIE" -H 'Accept: application/json' "$URL/api/int/v1/me" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
    code=$(curl -s -o "$WORK/reply" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
      -d "{\"user_id\":$ME,\"cluster_id\":\"400001\",\"cluster_user\":\"admin\"}" "$URL/api/int/v1/clusters/400001/user_links")
    [ "$code" = 201 ] || { echo "linking the administrator to the fake cluster failed: $code $(head -c 300 "$WORK/reply")"; exit 1; }
    VIEWED=400001
    DB=db00
    echo "a claimed cluster with $(( ${SHARD_GROUPS:-87000} )) shard groups in 20 databases ($(cat "$WORK/fake"))"
    ;;
esac

sleep 6  # the console hands back what the set-up left in its heaps
IDLE="$(kib VmRSS)"
echo 5 >"/proc/$SERVER/clear_refs"  # VmHWM from here
for round in $(seq "$ROUNDS"); do
  a=$(curl -s -o "$WORK/view" -m 120 -w '%{http_code} %{time_total}s %{size_download} bytes' -H "Cookie: $COOKIE" \
    -H 'Accept: application/json' "$URL/api/int/v1/$VIEWED/databases/$DB" || echo "000")
  echo "view $round: $a; RSS $(( $(kib VmRSS) / 1024 )) MiB"
done
PEAK="$(kib VmHWM)"
sleep 6
echo "the last answer: $(python3 -c '
import json, sys
try:
    v = json.load(open(sys.argv[1]))
except Exception:
    print(open(sys.argv[1]).read()[:300]); sys.exit()
if "databases" in v:
    groups = sum(len(rp.get("ShardGroups") or []) for d in v["databases"] for rp in (d.get("RetentionPolicies") or []))
    print("%d users, %d databases, %d shard groups; users list %d bytes, databases %d bytes"
          % (len(v["users"]), len(v["databases"]), groups, len(json.dumps(v["users"], separators=(",", ":"))),
             len(json.dumps(v["databases"], separators=(",", ":")))))
else:
    print(json.dumps(v)[:300])' "$WORK/view")"
echo "RSS before the views: $((IDLE / 1024)) MiB; peak while viewed: $((PEAK / 1024)) MiB; 6 s after: $(( $(kib VmRSS) / 1024 )) MiB"
grep -E "would make an answer|max-answer-bytes|max-buffered-reply-bytes|DatabaseManager.*answered" "$WORK/server.log" | sed "s/\x1b\[[0-9;]*m//g" | tail -1 | cut -c1-500 || true
[ "$SHAPE" = shards ] && echo "the fake cluster after the views: $(cat "$WORK/fake")"
exit 0
