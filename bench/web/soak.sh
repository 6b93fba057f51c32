#!/usr/bin/env bash
# Soak: the built console against the simulated cluster, under wrk with
# keep-alive connections for a long run, over a mix of signed-in pages,
# static files, internal API routes, routes the console answers by asking
# the cluster (its meta nodes' control API, its data nodes' queries) and the
# data and meta proxies. Counts
# every answer of 4xx/5xx and every socket error, and samples the console's
# RSS before, after a warm-up, every minute and at the end.
#
# Usage: bench/web/soak.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
#   (default: build, 600, 256). KQ_SOAK_DB_URL picks the store (default
#   SQLite in the work folder).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-600}"
CONNS="${3:-256}"
CONSOLE="$BUILD/kestrodata-quillomere"
SIM="$BUILD/tools/simcluster/kq-simcluster"
for b in "$CONSOLE" "$SIM"; do [ -x "$b" ] || { echo "build $(basename "$b") first ($b)"; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
ulimit -n "$(ulimit -Hn)"

SECRET="soak shared secret"
DIR=$(mktemp -d /tmp/kq-soak.XXXXXX)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$CONSOLE_PID/status"; }

# The cluster: one meta node, two data nodes.
"$SIM" --secret "$SECRET" --meta 1 --data 2 >"$DIR/sim.out" 2>"$DIR/sim.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^data ' "$DIR/sim.out" 2>/dev/null && break; sleep 0.1; done
CLUSTER=$(awk '/^cluster / {print $2}' "$DIR/sim.out")
META=$(awk '/^meta / {sub("http://", "", $2); print $2}' "$DIR/sim.out")
DATA=$(awk '/^data / {print $2; exit}' "$DIR/sim.out")
[ -n "$CLUSTER" ] && [ -n "$META" ] && [ -n "$DATA" ] || { echo "the simulated cluster did not start"; cat "$DIR/sim.err"; exit 1; }

write_console_toml "$DIR/console.toml" "$PORT" "$SECRET" "${KQ_SOAK_DB_URL:-sqlite3://$DIR/console.db}" \
  "[[meta]]
urls = [\"$META\"]
use-tls = false"
(cd "$DIR" && HOME="$DIR" TMPDIR="$DIR" "$CONSOLE" migrate -c console.toml >"$DIR/migrate.log" 2>&1) ||
  { echo "migrate failed"; cat "$DIR/migrate.log"; exit 1; }
# The request log (a line a request) is filtered as it goes, so a long run
# does not fill the disk.
(cd "$DIR" && HOME="$DIR" TMPDIR="$DIR" exec "$CONSOLE" server -c console.toml \
  > >(grep --line-buffered -iE 'panic|error' >"$DIR/console.out") 2>"$DIR/console.err") &
CONSOLE_PID=$!
PIDS+=("$CONSOLE_PID")
for _ in $(seq 200); do curl -sf -o /dev/null "$URL/api/v1/jobs" && break; sleep 0.1; done

# First-run setup (the console connects the cluster in the background, so
# the cluster user is asked for until the cluster is known), then sign in.
first_run_setup "$URL" "$CLUSTER"
COOKIE="$(sign_in "$URL")"

escape() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
C="/clusters/$CLUSTER"
A="/api/int/v1"
PATHS=(
  "$C/overview" "$C/queries" "$C/tasks" "$C/databases/manager/telegraf"
  "/assets/javascripts/data.js" "/assets/javascripts/jquery.js"
  "$A/me" "$A/clusters" "$A/users" "$A/explorers" "/api/v1/jobs"
  "$A/clusters/$CLUSTER" "$A/clusters/$CLUSTER/nodes" "$A/clusters/$CLUSTER/show-shards"
  "$A/clusters/$CLUSTER/users" "$A/clusters/$CLUSTER/roles" "$A/$CLUSTER/databases/telegraf"
  "$C/proxy?proxy_url=$(escape "$DATA/query?epoch=ms&q=SHOW DATABASES&q=SHOW RETENTION POLICIES ON telegraf")"
  "$A/clusters/$CLUSTER/meta/show-cluster"
)
echo "cluster $CLUSTER, console on $URL (pid $CONSOLE_PID); each path once:"
for p in "${PATHS[@]}"; do
  s=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Cookie: $COOKIE" -H 'Accept: application/json' "$URL$p")
  printf "  %-48s %s\n" "$p" "$s"
  case "$s" in 2*) ;; *) echo "not 2xx: $p"; exit 1 ;; esac
done

{
  echo "local paths = {"
  for p in "${PATHS[@]}"; do echo "  \"$p\","; done
  echo "}"
  cat <<EOF
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  bad = 0
  redirected = 0
  i = math.random(#paths)
  wrk.headers["Cookie"] = "$COOKIE"
  wrk.headers["Accept"] = "application/json, text/html"
end
function request()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
function response(status, headers, body)
  if status >= 400 then bad = bad + 1 elseif status >= 300 then redirected = redirected + 1 end
end
function done(summary, latency, requests)
  local b, r = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); r = r + t:get("redirected") end
  io.write(string.format("answers 4xx/5xx: %d, redirects: %d\n", b, r))
end
EOF
} >"$DIR/soak.lua"

echo "RSS idle: $(rss) kB (load $(load))"
# A slow answer is not an error: wrk gives up on a request after --timeout.
wrk -t4 -c"$CONNS" -d20s --timeout 30s -s "$DIR/soak.lua" "$URL" >"$DIR/warm.txt" 2>&1
echo "RSS after a 20 s warm-up at $CONNS connections: $(rss) kB (load $(load))"
grep -E 'Requests/sec|answers|Socket errors' "$DIR/warm.txt" | sed 's/^/  warm-up: /'
(
  for m in $(seq 1 $((SECS / 60))); do
    sleep 60
    echo "  minute $m: RSS $(rss) kB, load $(load)"
  done
) &
SAMPLER=$!
wrk -t4 -c"$CONNS" -d"${SECS}s" --timeout 30s --latency -s "$DIR/soak.lua" "$URL" >"$DIR/soak.txt" 2>&1
wait "$SAMPLER" 2>/dev/null || true
echo "RSS at the end: $(rss) kB (load $(load))"
grep -E 'requests in|Requests/sec|Transfer/sec|Latency  | 50%| 99%|answers|Socket errors|Non-2xx' "$DIR/soak.txt" | sed 's/^/  /'
echo "console log lines mentioning errors: $(grep -ciE 'panic|error' "$DIR/console.err" "$DIR/console.out" | awk -F: '{s += $NF} END {print s}')"
{ grep -iE 'panic|error' "$DIR/console.err" "$DIR/console.out" || true; } | sort | uniq -c | sort -rn | head -5 | sed 's/^/  /'
if kill -0 "$CONSOLE_PID" 2>/dev/null; then echo "the console is still running"; else echo "THE CONSOLE HAS EXITED"; fi
