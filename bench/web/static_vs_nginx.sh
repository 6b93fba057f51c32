#!/usr/bin/env bash
# Compares static file serving with nginx (the Debian package, sendfile on)
# on loopback: the bench server answers /assets/... from the asset archive it
# carries, nginx answers the same files from a copy on disk. The bodies are
# checked byte for byte first; then wrk (keep-alive) runs against each in
# turn, round by round, for the large file (jquery.js) and a small one
# (data.js), and prints requests per second, p99, transfer rate, the ratio
# to nginx and the load average beside each figure.
#
# Usage: bench/web/static_vs_nginx.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECS="${2:-5}"
CONNS="${3:-64}"
ROUNDS="${4:-3}"
PORT="${KQ_BENCH_PORT:-18095}"
NGINX_PORT=$((PORT + 1))
BIN="$BUILD/bench/web/kq_bench_web_server"
[ -x "$BIN" ] || { echo "build the target kq_bench_web_server first ($BIN)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

DIR=$(mktemp -d /tmp/kq-static-bench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir -p "$DIR/www/assets/javascripts" "$DIR/tmp"
cp "$ROOT/assets/javascripts/jquery.js" "$ROOT/assets/javascripts/data.js" "$DIR/www/assets/javascripts/"
chmod -R a+rX "$DIR/www"
# Headers as close to the console's as nginx allows: same type and
# Cache-Control; nginx adds Accept-Ranges, the console does not.
cat >"$DIR/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $DIR/nginx.pid;
error_log $DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $DIR/tmp;
  proxy_temp_path $DIR/tmp;
  fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp;
  scgi_temp_path $DIR/tmp;
  types { text/javascript js; }
  charset utf-8;
  charset_types text/javascript;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $DIR/www;
    add_header Cache-Control no-cache;
  }
}
EOF
"$NGINX" -c "$DIR/nginx.conf" -p "$DIR" &
PIDS+=($!)
"$BIN" "$PORT" >/dev/null 2>"$DIR/kq.log" &
PIDS+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/hello" && curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/assets/javascripts/data.js" && break
  sleep 0.1
done

for f in jquery.js data.js; do
  curl -sf -o "$DIR/kq.$f" "http://127.0.0.1:$PORT/assets/javascripts/$f"
  curl -sf -o "$DIR/nginx.$f" "http://127.0.0.1:$NGINX_PORT/assets/javascripts/$f"
  cmp -s "$DIR/kq.$f" "$DIR/nginx.$f" || { echo "the two servers send different bytes for $f"; exit 1; }
  cmp -s "$DIR/kq.$f" "$ROOT/assets/javascripts/$f" || { echo "$f differs from the source tree's"; exit 1; }
done
echo "response heads for jquery.js:"
curl -sI "http://127.0.0.1:$PORT/assets/javascripts/jquery.js" | sed 's/^/  console  /'
curl -sI "http://127.0.0.1:$NGINX_PORT/assets/javascripts/jquery.js" | sed 's/^/  nginx    /'

run() {  # port path; prints "req/s p99 transfer/s"
  wrk -t4 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$1$2" 2>&1 |
    awk '/Requests\/sec/ {r=$2} $1=="99%" {q=$2} /Transfer\/sec/ {t=$2} END {print r, q, t}'
}

echo "$(nproc) processors, $CONNS connections, ${SECS}s a run"
printf "%-10s %-8s %12s %10s %12s %7s  %s\n" file server req/s p99 transfer/s ratio load
for round in $(seq "$ROUNDS"); do
  for f in jquery.js data.js; do
    read -r nr np nt <<<"$(run "$NGINX_PORT" "/assets/javascripts/$f")"
    nl=$(cut -d' ' -f1-3 /proc/loadavg)
    read -r kr kp kt <<<"$(run "$PORT" "/assets/javascripts/$f")"
    kl=$(cut -d' ' -f1-3 /proc/loadavg)
    printf "%-10s %-8s %12s %10s %12s %7s  %s\n" "$f" nginx "$nr" "$np" "$nt" "" "$nl"
    printf "%-10s %-8s %12s %10s %12s %7s  %s\n" "$f" console "$kr" "$kp" "$kt" \
      "$(awk -v k="$kr" -v n="$nr" 'BEGIN {printf "%.2f", k / n}')" "$kl"
  done
done
