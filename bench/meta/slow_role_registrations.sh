#!/usr/bin/env bash
# Registrations of clusters whose meta nodes answer each role call slowly,
# all from one address, and a quick cluster registering from another address
# meanwhile.
#
# The console runs with its default settings (plus the [clusters] TOML given
# in KQ_BENCH_CLUSTERS, if any). N tiny clusters (default 16, served by
# bench/meta/tiny_meta_nodes.py) whose nodes answer every /role request only
# after ROLE seconds (default 4.8) register at once through
# POST /api/v1/products from 127.0.0.1; one second later a quick cluster
# (role calls answered at once) registers from 127.0.0.2, again every 2 s
# while it is refused. Reported: each slow registration's status and answer
# time, and the quick one's answers until its 201 and when that came.
#
# Goals: every slow registration answered within 20 s; the quick one
# registered (201) within 25 s.
#
# Usage: bench/meta/slow_role_registrations.sh [N] [ROLE] [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
N="${1:-16}"
ROLE="${2:-4.8}"
BUILD="$(cd "${3:-$ROOT/build}" && pwd)"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build kestrodata-quillomere first ($BIN)"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"
URL="http://127.0.0.1:$PORT"

bench_work_dir
write_console_toml "$WORK/console.toml" "$PORT" "slow roles bench secret" "sqlite3://$WORK/console.db" \
  "${KQ_BENCH_CLUSTERS:-}"
start_console "$BIN" "$PORT"

python3 "$ROOT/bench/meta/tiny_meta_nodes.py" "$WORK/slow" "$N" "$WORK/slow.report" 710001 30 "$ROLE" &
PIDS+=($!)
python3 "$ROOT/bench/meta/tiny_meta_nodes.py" "$WORK/quick" 1 "$WORK/quick.report" 720001 30 0 &
PIDS+=($!)
for _ in $(seq 300); do [ -s "$WORK/slow" ] && [ -s "$WORK/quick" ] && break; sleep 0.1; done
[ -s "$WORK/slow" ] && [ -s "$WORK/quick" ] || { echo "the tiny meta nodes did not start"; exit 1; }

register() {  # source cluster port -> "<status> <seconds>"
  curl -s --interface "$1" -o "$WORK/body.$2" -w '%{http_code} %{time_total}\n' -m 300 \
    -H 'Content-Type: application/json' \
    -d "{\"cluster_id\":\"$2\",\"node_id\":\"1\",\"host\":\"http://127.0.0.1:$3\",\"name\":\"meta\",\"version\":\"1\"}" \
    "$URL/api/v1/products" || echo "000 300"
}

mkdir -p "$WORK/t"
START=$(date +%s.%N)
while read -r id port; do
  (register 127.0.0.1 "$id" "$port" >"$WORK/t/$id") &
done <"$WORK/slow"

sleep 1
read -r qid qport <"$WORK/quick"
QUICK=""
while :; do
  answer="$(register 127.0.0.2 "$qid" "$qport")"
  now=$(date +%s.%N)
  QUICK="$QUICK ${answer%% *}@$(awk -v a="$START" -v b="$now" 'BEGIN {printf "%.1f", b - a}')s"
  [ "${answer%% *}" = 201 ] && break
  awk -v a="$START" -v b="$now" 'BEGIN {exit !(b - a > 300)}' && break
  sleep 2
done
wait_all() { for _ in $(seq 3000); do [ "$(ls "$WORK/t" | wc -l)" -ge "$N" ] && [ -z "$(find "$WORK/t" -empty)" ] && return; sleep 0.1; done; }
wait_all

echo "$N registrations from 127.0.0.1, role calls answered after ${ROLE} s:"
cat "$WORK"/t/* | awk '{n[$1]++; if ($2 > most) most = $2} END {for (s in n) printf "  status %s x%d\n", s, n[s]; printf "  slowest answer %.1f s\n", most}'
echo "  answer times: $(cat "$WORK"/t/* | awk '{printf "%s:%.1f ", $1, $2}')"
echo "quick cluster from 127.0.0.2 (status@seconds since the slow ones began):$QUICK"
echo "  its last answer: $(head -c 300 "$WORK/body.$qid")"
sleep 1
echo "role calls the slow nodes answered so far: $(awk '{print $8}' "$WORK/slow.report")"
