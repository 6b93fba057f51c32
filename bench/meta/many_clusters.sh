#!/usr/bin/env bash
# The console beside many tiny clusters that register themselves: what the
# registrations cost it, and how fast it still answers.
#
# The console runs with its default settings and the simulated cluster
# (kq-simcluster) as its real cluster, configured, set up and linked to the
# administrator as on a first run. N tiny clusters (default 1000, served by
# bench/meta/tiny_meta_nodes.py from one process) then register themselves
# through POST /api/v1/products, 8 at a time from one address (registrations-per-address), and nobody
# links them. Reported:
#
#   - the registrations' answers by status, their rate, and what the last
#     one answered;
#   - the console's threads (/proc/PID/status) and open descriptors after
#     registering;
#   - one administrator's cluster list alone (time, size);
#   - twenty administrators' cluster lists at once (the slowest), while a
#     signed-in GET /api/int/v1/me from another address (127.0.0.2) is sent
#     every second (the slowest of those);
#   - the real cluster's nodes (GET /api/int/v1/clusters/<id>/nodes).
#
# Goals: at most 300 threads and 1,500 descriptors after 1,000
# registrations; each of twenty lists at once within 3 s; every /me within
# 2 s; the real cluster's nodes within 5 s.
#
# Usage: bench/meta/many_clusters.sh [N] [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
N="${1:-1000}"
BUILD="$(cd "${2:-$ROOT/build}" && pwd)"
BIN="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
for b in "$BIN" "$SIM"; do [ -x "$b" ] || { echo "build $(basename "$b") first ($b)"; exit 1; }; done
ulimit -n "$(ulimit -Hn)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"
OTHER=127.0.0.2
SECRET="many clusters bench secret"
FIRST_ID=600001

bench_work_dir

start_sim_cluster "$SIM" "$SECRET"

write_console_toml "$WORK/console.toml" "$PORT" "$SECRET" "sqlite3://$WORK/console.db" "[[meta]]
urls = [\"$META\"]
use-tls = false"
start_console "$BIN" "$PORT"
first_run_setup "$URL" "$CLUSTER"
COOKIE="$(sign_in "$URL")"
OTHER_COOKIE="$(sign_in "$URL" "$OTHER")"

python3 "$ROOT/bench/meta/tiny_meta_nodes.py" "$WORK/ports" "$N" "$WORK/tiny" "$FIRST_ID" 30 &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
[ -s "$WORK/ports" ] || { echo "the tiny meta nodes did not start"; exit 1; }

threads() { awk '$1=="Threads:" {print $2}' "/proc/$CONSOLE_PID/status"; }
fds() { ls "/proc/$CONSOLE_PID/fd" | wc -l; }
echo "before registering: threads $(threads), descriptors $(fds)"

# Each registration leaves "<status> <seconds>" in reg/t.<id> and its
# answer in reg/b.<id>.
mkdir -p "$WORK/reg"
export URL WORK
START=$(date +%s.%N)
xargs -P 8 -n 2 sh -c 'curl -s -o "$WORK/reg/b.$0" -w "%{http_code} %{time_total}\n" -m 60 \
  -H "Content-Type: application/json" \
  -d "{\"cluster_id\":\"$0\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$1\",\"name\":\"meta\",\"version\":\"1\"}" \
  "$URL/api/v1/products" >"$WORK/reg/t.$0" || echo "000 60" >"$WORK/reg/t.$0"' <"$WORK/ports"
END=$(date +%s.%N)
LAST=$((FIRST_ID + N - 1))
echo "$N registrations, 8 at a time from one address, in $(awk -v a="$START" -v b="$END" 'BEGIN {printf "%.1f", b - a}') s:" \
  "$(cat "$WORK"/reg/t.* | awk '{n[$1]++} END {for (s in n) printf "%s x%d  ", s, n[s]}')"
echo "  slowest registration: $(cat "$WORK"/reg/t.* | sort -k2 -g | tail -1 | cut -d' ' -f2) s"
echo "  the last ($LAST) answered: $(cat "$WORK/reg/t.$LAST") $(head -c 300 "$WORK/reg/b.$LAST")"
sleep 2
echo "after registering: threads $(threads), descriptors $(fds), RSS $(awk '$1=="VmRSS:" {print int($2/1024)}' "/proc/$CONSOLE_PID/status") MiB"
echo "  the tiny nodes: $(cat "$WORK/tiny")"

list() { curl -s -o "$1" -m 60 -w '%{http_code} %{time_total} %{size_download}\n' -H "Cookie: $COOKIE" \
  -H 'Content-Type: application/json' "$URL/api/int/v1/clusters" || echo "000 60 0"; }
echo "one list alone: $(list "$WORK/list.alone")"
echo "  entries: $(python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); print(len(l), "of which", sum(e["cluster_users"] is None for e in l), "without users")' "$WORK/list.alone" 2>/dev/null || echo '?')"

# A signed-in read from another address every second while the lists run.
touch "$WORK/lists.running"
(
  while [ -e "$WORK/lists.running" ]; do
    curl -s --interface "$OTHER" -o /dev/null -m 30 -w '%{http_code} %{time_total}\n' -H "Cookie: $OTHER_COOKIE" \
      -H 'Content-Type: application/json' "$URL/api/int/v1/me" >>"$WORK/me.times" 2>/dev/null || echo "000 30" >>"$WORK/me.times" &
    sleep 1
  done
  wait
) &
ME_LOOP=$!
sleep 1
LISTS=()
for n in $(seq 20); do
  list "$WORK/list.$n" >"$WORK/time.$n" &
  LISTS+=($!)
done
for l in "${LISTS[@]}"; do wait "$l" || true; done
rm -f "$WORK/lists.running"
wait "$ME_LOOP" || true
echo "twenty lists at once: slowest $(sort -k2 -g "$WORK"/time.* | tail -1 | cut -d' ' -f1-3);" \
  "statuses $(cut -d' ' -f1 "$WORK"/time.* | sort | uniq -c | awk '{printf "%s x%d ", $2, $1}')"
echo "/me from $OTHER every second meanwhile: $(wc -l <"$WORK/me.times") checks, slowest" \
  "$(sort -k2 -g "$WORK/me.times" | tail -1); statuses $(cut -d' ' -f1 "$WORK/me.times" | sort | uniq -c | awk '{printf "%s x%d ", $2, $1}')"
echo "the real cluster's nodes: $(curl -s -o "$WORK/nodes" -m 60 -w '%{http_code} %{time_total}' -H "Cookie: $COOKIE" \
  -H 'Content-Type: application/json' "$URL/api/int/v1/clusters/$CLUSTER/nodes" || echo "000 60") $(head -c 200 "$WORK/nodes")"
echo "at the end: threads $(threads), descriptors $(fds), peak RSS $(awk '$1=="VmHWM:" {print int($2/1024)}' "/proc/$CONSOLE_PID/status") MiB"
