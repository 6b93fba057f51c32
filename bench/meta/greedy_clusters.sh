#!/usr/bin/env bash
# Resident memory of the console, and how fast it answers for a real
# cluster, while clusters that registered themselves (nobody linked them)
# ask for more than their share. The real cluster is the simulated cluster
# (kq-simcluster), configured, set up and linked to the administrator as on
# a first run.
#
#   snapshots  three self-registered clusters answer their snapshot polls
#              with valid snapshots about twice the largest sent so far plus
#              4 MiB, six times, and then stream every poll without end. The
#              real cluster's screens are asked for every 2 s meanwhile; at
#              the end the three clusters are deleted and the RSS is read
#              again.
#   users      one self-registered cluster lists 300,000 users (GET /user);
#              ten administrators' cluster lists are asked for at once, three
#              times.
#   snapusers  one self-registered cluster whose snapshot itself lists
#              460,000 users (about 5 MB); twenty administrators' cluster
#              lists are asked for at once, three times.
#   snapusers-claimed
#              the same cluster, claimed: the administrator is linked to it
#              after it registered, so the list shows its users (GET /user
#              lists the same 460,000).
#   roles      one self-registered cluster (its snapshot holds the database
#              "telegraf" and 2,000 users) whose GET /role, once it has
#              registered, lists 2,000 roles each naming all 2,000 users
#              (about 28 MB); four administrators' role lists of it
#              (GET /api/int/v1/clusters/400001/roles) are asked for at once,
#              three times, while one asks for /api/int/v1/me again and
#              again.
#   roles-claimed
#              the same cluster, claimed: the administrator is linked to it
#              (as its user "0000") after it registered, and four database
#              views of "telegraf" (GET /api/int/v1/400001/databases/telegraf)
#              are asked for at once instead; its /show-cluster names a data
#              node of its own. AT_ONCE in the environment asks for another
#              number than four at once, in both modes; ROUND_PAUSE for a
#              pause of that many seconds after each round (none: the rounds
#              follow each other at once).
#   unlink     one self-registered cluster; a console user is linked to
#              it, its snapshot grows to about 20 MiB (kept on the whole
#              budget as 120 MiB), and the link is deleted: the RSS and what
#              the log says after each step.
#
# Prints idle RSS, peak RSS (VmHWM), the growth, the slowest answers and
# what the greedy nodes sent. Goal: growth at most 200 MiB, answers within
# 5 s.
#
# Usage: bench/meta/greedy_clusters.sh snapshots|users|snapusers|snapusers-claimed|roles|roles-claimed|unlink [BUILD_DIR] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
SHAPE="${1:?snapshots or users}"
BUILD="$(cd "${2:-$ROOT/build}" && pwd)"
SECS="${3:-90}"
BIN="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
for b in "$BIN" "$SIM"; do [ -x "$b" ] || { echo "build $(basename "$b") first ($b)"; exit 1; }; done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
GREEDY_PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"
SECRET="greedy bench secret"

bench_work_dir

start_sim_cluster "$SIM" "$SECRET"

EXTRA=""
# The grown snapshot comes at once: a headroom that lets it in.
[ "$SHAPE" = unlink ] && EXTRA="
[clusters]
snapshot-headroom-bytes = 67108864"
write_console_toml "$WORK/console.toml" "$PORT" "$SECRET" "sqlite3://$WORK/console.db" "[[meta]]
urls = [\"$META\"]
use-tls = false$EXTRA"
(cd "$WORK" && HOME="$WORK" "$BIN" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
(cd "$WORK" && HOME="$WORK" SESSION_SECRET=bench-session-secret-of-32-bytes!! exec "$BIN" server -c console.toml \
  >"$WORK/server.log" 2>&1) &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 200); do curl -s -o /dev/null "$URL/api/v1/jobs" && break; sleep 0.1; done

first_run_setup "$URL" "$CLUSTER"
COOKIE="$(sign_in "$URL")"

kib() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$SERVER/status"; }
sleep 1
IDLE="$(kib VmRSS)"

MODE="${SHAPE%-claimed}"
[ "$SHAPE" = unlink ] && MODE=grow
if [ "$SHAPE" = snapshots ]; then COUNT=3; else COUNT=1; fi
if [ "$MODE" = snapusers ]; then LISTS_AT_ONCE=20; else LISTS_AT_ONCE=10; fi
# The roles cluster's data node on a loopback network of its own.
[ "$MODE" = roles ] && export DATA_NET="127.$((251 + RANDOM % 4)).$((1 + RANDOM % 250))"
python3 "$ROOT/bench/meta/greedy_meta_nodes.py" "$GREEDY_PORT" "$COUNT" "$MODE" "$WORK/greedy" 400001 &
PIDS+=($!)
for _ in $(seq 300); do [ -s "$WORK/greedy" ] && break; sleep 0.1; done

answers=""
for i in $(seq 0 $((COUNT - 1))); do
  code=$(curl -s -o "$WORK/answer.$i" -w '%{http_code}' -m 60 -H 'Content-Type: application/json' -d \
    "{\"cluster_id\":\"$((400001 + i))\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$((GREEDY_PORT + i))\",\"name\":\"meta\",\"version\":\"1\"}" \
    "$URL/api/v1/products" || true)
  answers="$answers $code"
done
if [ "$SHAPE" = snapusers-claimed ] || [ "$SHAPE" = roles-claimed ]; then
  LINKED=00000
  [ "$SHAPE" = roles-claimed ] && LINKED=0000
  ME=$(curl -s -H "Cookie: $COOKIE" -H 'Accept: application/json' "$URL/api/int/v1/me" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  code=$(curl -s -o "$WORK/reply" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
    -d "{\"user_id\":$ME,\"cluster_id\":\"400001\",\"cluster_user\":\"$LINKED\"}" "$URL/api/int/v1/clusters/400001/user_links")
  [ "$code" = 201 ] || { echo "linking the administrator to the greedy cluster failed: $code $(cat "$WORK/reply")"; exit 1; }
fi

# One answer: "<status> <seconds>".
ask() { curl -s -o /dev/null -m 30 -w '%{http_code} %{time_total}' -H "Cookie: $COOKIE" -H 'Accept: application/json' "$URL$1" || echo "000 30"; }
slowest=0
worst=""
note() {  # note PATH ANSWER
  local t="${2#* }"
  if awk -v a="$t" -v b="$slowest" 'BEGIN {exit !(a > b)}'; then slowest="$t"; worst="$1 -> $2"; fi
}

if [ "$SHAPE" = unlink ]; then
  # A second console user (an administrator deletes no link of his own).
  ME=$(curl -s -H "Cookie: $COOKIE" -H 'Content-Type: application/json' -d \
    '{"first_name":"Bo","last_name":"Link","email":"bo@example.com","admin":false}' "$URL/api/int/v1/users" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  echo "after registration: RSS $(( $(kib VmRSS) / 1024 )) MiB"
  code=$(curl -s -o "$WORK/link" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
    -d "{\"user_id\":$ME,\"cluster_id\":\"400001\",\"cluster_user\":\"root\"}" "$URL/api/int/v1/clusters/400001/user_links")
  [ "$code" = 201 ] || { echo "linking failed: $code $(cat "$WORK/link")"; exit 1; }
  LINK=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$WORK/link")
  touch "$WORK/greedy.grow"
  for _ in $(seq 300); do grep -q 'snapshots \[[0-9]' "$WORK/greedy" 2>/dev/null && break; sleep 0.1; done
  sleep 5
  echo "linked, snapshot grown ($(cat "$WORK/greedy")): RSS $(( $(kib VmRSS) / 1024 )) MiB"
  code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
    "$URL/api/int/v1/clusters/400001/user_links/$LINK")
  echo "link deleted ($code): RSS $(( $(kib VmRSS) / 1024 )) MiB at once"
  sleep 5
  echo "5 s later: RSS $(( $(kib VmRSS) / 1024 )) MiB"
  echo "log: $(grep -m1 -E 'Dropped the cached meta data' "$WORK/server.log" | cut -c1-300 || true)"
elif [ "$SHAPE" = snapshots ]; then
  START=$(date +%s)
  while [ $(( $(date +%s) - START )) -lt "$SECS" ]; do
    kill -0 "$SERVER" 2>/dev/null || { echo "the console exited"; break; }
    for p in "/clusters/$CLUSTER/overview" "/api/int/v1/clusters/$CLUSTER" "/api/int/v1/clusters/$CLUSTER/roles" \
             "/api/int/v1/clusters"; do
      a="$(ask "$p")"
      note "$p" "$a"
    done
    sleep 2
  done
  PEAK="$(kib VmHWM)"
  BEFORE_DELETE="$(kib VmRSS)"
  for i in $(seq 0 $((COUNT - 1))); do
    curl -s -o /dev/null -X DELETE -H "Cookie: $COOKIE" "$URL/clusters/$((400001 + i))" || true
  done
  sleep 5
  AFTER_DELETE="$(kib VmRSS)"
  echo "three self-registered clusters climbing their snapshot bound for ${SECS}s (registrations:$answers)"
  cat "$WORK/greedy"
  echo "idle RSS:             $((IDLE / 1024)) MiB"
  echo "peak RSS:             $((PEAK / 1024)) MiB (growth $(( (PEAK - IDLE) / 1024 )) MiB)"
  echo "RSS before deletion:  $((BEFORE_DELETE / 1024)) MiB"
  echo "RSS after deletion:   $((AFTER_DELETE / 1024)) MiB"
  echo "slowest screen of the real cluster: $worst"
  echo "snapshot refusals logged: $(grep -c 'failure getting snapshot' "$WORK/server.log" || true)"
  echo "a refusal: $(grep -m1 -E 'Refused a snapshot|failure getting snapshot' "$WORK/server.log" | cut -c1-400 || true)"
elif [ "$MODE" = roles ]; then
  AT_ONCE="${AT_ONCE:-4}"
  if [ "$SHAPE" = roles ]; then
    ROUTE=/api/int/v1/clusters/400001/roles
    WHAT="$AT_ONCE administrators' role lists at once of a self-registered cluster"
  else
    ROUTE=/api/int/v1/400001/databases/telegraf
    WHAT="$AT_ONCE database views at once of a claimed cluster"
  fi
  sleep 6  # the console hands back what the registration left in its heaps
  IDLE="$(kib VmRSS)"
  touch "$WORK/greedy.roles"
  # The signed-in administrator's own record, asked for again and again
  # meanwhile: its slowest answer.
  (
    while [ ! -e "$WORK/done" ]; do
      curl -s -o /dev/null -m 60 -w '%{http_code} %{time_total}\n' -H "Cookie: $COOKIE" -H 'Accept: application/json' \
        "$URL/api/int/v1/me" >>"$WORK/me" || echo "000 60" >>"$WORK/me"
      sleep 0.05
    done
  ) &
  ME_LOOP=$!
  PIDS+=($ME_LOOP)
  PEAK=0
  for round in 1 2 3; do
    START_RSS="$(kib VmRSS)"
    echo 5 >"/proc/$SERVER/clear_refs"  # VmHWM of this round
    ASKS=()
    for n in $(seq "$AT_ONCE"); do
      curl -s -o "$WORK/answer.$round.$n" -m 120 -w '%{http_code} %{time_total} %{size_download}\n' -H "Cookie: $COOKIE" \
        -H 'Accept: application/json' "$URL$ROUTE" >"$WORK/time.$n" &
      ASKS+=($!)
    done
    for a in "${ASKS[@]}"; do wait "$a" || true; done
    for n in $(seq "$AT_ONCE"); do
      read -r code t size <"$WORK/time.$n" || true
      note "$ROUTE" "$code $t ($size bytes)"
    done
    hwm="$(kib VmHWM)"
    [ "$hwm" -gt "$PEAK" ] && PEAK="$hwm"
    echo "round $round: RSS at its start $(( START_RSS / 1024 )) MiB, peak $(( hwm / 1024 )) MiB, at its end $(( $(kib VmRSS) / 1024 )) MiB; answers (status s bytes): $(cat "$WORK"/time.* | tr '\n' ';')"
    sleep "${ROUND_PAUSE:-0}"
  done
  touch "$WORK/done"
  wait "$ME_LOOP" 2>/dev/null || true
  sleep 7
  AFTER="$(kib VmRSS)"
  echo "$WHAT whose GET /role lists 2,000 roles x 2,000 users (registration:$answers)"
  cat "$WORK/greedy"
  echo "idle RSS (registered): $((IDLE / 1024)) MiB"
  echo "peak RSS:              $((PEAK / 1024)) MiB (growth $(( (PEAK - IDLE) / 1024 )) MiB)"
  echo "RSS 7 s after:         $((AFTER / 1024)) MiB"
  echo "slowest answer:        $worst"
  echo "slowest /me meanwhile: $(sort -k2 -g "$WORK/me" | tail -1) ($(wc -l <"$WORK/me") asked; statuses $(cut -d' ' -f1 "$WORK/me" | sort | uniq -c | tr -s ' ' | tr '\n' ';'))"
  echo "answers (how many, the first 300 bytes):"
  for f in "$WORK"/answer.*.*; do head -c 300 "$f"; echo; done | sort | uniq -c | sort -rn
  echo "log lines of refusals (how many, without the time):"
  sed 's/\x1b\[[0-9;]*m//g; s/[0-9]\{4\}-[0-9-]*T[0-9:.]*Z//' "$WORK/server.log" |
    grep -E 'answered 5|max-answer-bytes|max-buffered-reply-bytes|max-unregistered-reply-bytes' |
    cut -c1-600 | sort | uniq -c | sort -rn | head -6 || true
else
  sleep 2
  echo "one list alone: $(curl -s -o /dev/null -m 60 -w '%{http_code} %{time_total}s %{size_download} bytes' -H "Cookie: $COOKIE" \
    -H 'Accept: application/json' "$URL/api/int/v1/clusters")"
  for round in 1 2 3; do
    LISTS=()
    for n in $(seq "$LISTS_AT_ONCE"); do
      curl -s -o "$WORK/list.$n" -m 60 -w '%{http_code} %{time_total} %{size_download}\n' -H "Cookie: $COOKIE" \
        -H 'Accept: application/json' "$URL/api/int/v1/clusters" >"$WORK/time.$n" &
      LISTS+=($!)
    done
    for l in "${LISTS[@]}"; do wait "$l" || true; done
    for n in $(seq "$LISTS_AT_ONCE"); do
      read -r code t size <"$WORK/time.$n" || true
      note "list" "$code $t ($size bytes)"
    done
    echo "round $round: RSS $(( $(kib VmRSS) / 1024 )) MiB; answers: $(cut -d' ' -f1-3 "$WORK"/time.* | tr '\n' ';')"
  done
  PEAK="$(kib VmHWM)"
  case "$SHAPE" in
    users) echo "ten administrators' cluster lists at once beside a self-registered cluster with 300,000 users (registration:$answers)" ;;
    snapusers) echo "twenty administrators' cluster lists at once beside a self-registered cluster whose snapshot lists 460,000 users (registration:$answers; snapshot $(grep -o 'snapshot of [0-9]* bytes' "$WORK/server.log" | head -1))" ;;
    *) echo "twenty administrators' cluster lists at once beside a claimed cluster whose snapshot and user API list 460,000 users (registration:$answers)" ;;
  esac
  echo "users of that cluster in one list: $(python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); print([None if e["cluster_users"] is None else len(e["cluster_users"]) for e in l])' "$WORK/list.1" 2>/dev/null || echo '?')"
  echo "idle RSS: $((IDLE / 1024)) MiB"
  echo "peak RSS: $((PEAK / 1024)) MiB (growth $(( (PEAK - IDLE) / 1024 )) MiB)"
  echo "slowest list: $worst"
fi
