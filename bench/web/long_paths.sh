#!/usr/bin/env bash
# Requests with very long paths against the built console: how many bytes
# one adds to the console's output (standard output and error together), and
# what a flood of them costs everyone else. Prints:
#
#   - the output bytes added by one anonymous GET whose path is 900,000
#     bytes of 0xFF (raw, answered 400), and by one whose path is 300,000
#     times U+2028 (raw UTF-8);
#   - for KQ_LONG_PATH_ADDRESSES (default 32) clients on as many loopback
#     addresses (127.0.0.2, 127.0.0.3, ...), each sending such 0xFF requests
#     back to back (a connection each) for SECONDS (default 10): the requests
#     answered, the output bytes per request, the console's peak resident
#     memory (VmHWM) beside its resident memory before, and the answer time
#     of a signed-in GET /api/int/v1/me from 127.0.0.1 checked every 0.25 s
#     meanwhile (median and slowest, and how many took longer than 1 s).
#
# The console runs from BUILD_DIR with its default settings, a SQLite store
# and an administrator made through the setup API, on loopback only; every
# loop is bounded in time and the script stops by itself.
#
# Usage: bench/web/long_paths.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-10}"
ADDRESSES="${KQ_LONG_PATH_ADDRESSES:-32}"
PORT="${KQ_BENCH_PORT:-18098}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build the console first ($BIN)"; exit 1; }

bench_work_dir
write_console_toml "$WORK/console.toml" "$PORT" "long paths bench secret" "sqlite3://$WORK/console.db"
start_console "$BIN" "$PORT"
CONSOLE=$CONSOLE_PID
URL="http://127.0.0.1:$PORT"

curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d '{"first_name":"Bench","last_name":"Admin","email":"bench@example.com","password":"bench-pass-1","confirmation":"bench-pass-1"}' \
  "$URL/api/v1/setup/admin"
COOKIE=$(sign_in "$URL" 127.0.0.1 bench@example.com bench-pass-1)
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" "$URL/api/int/v1/me")" = 200 ] ||
  { echo "the signed-in read failed"; exit 1; }

log_bytes() { stat -c %s "$WORK/server.log"; }
kib() { awk "/^$1/ {print \$2}" "/proc/$CONSOLE/status"; }

# One request (the shape named) from 127.0.0.1; prints its status.
one() {
  python3 - "$1" "$PORT" <<'PY'
import socket, sys
shape, port = sys.argv[1], int(sys.argv[2])
path = b"/" + (b"\xff" * 900000 if shape == "ff" else "\u2028".encode() * 300000)
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
got = b""
while b"\r\n" not in got:
    b = s.recv(4096)
    if not b:
        break
    got += b
print(got[9:12].decode() if got.startswith(b"HTTP/1.") else "none")
PY
}

# The output a request adds: the log's size once it has stopped growing.
settled_log() {
  local before now
  before=$(log_bytes)
  for _ in $(seq 50); do
    sleep 0.1
    now=$(log_bytes)
    [ "$now" = "$before" ] && break
    before=$now
  done
  echo "$before"
}

for shape in ff u2028; do
  before=$(settled_log)
  status=$(one "$shape")
  after=$(settled_log)
  label="900,000 x 0xFF"
  [ "$shape" = u2028 ] && label="300,000 x U+2028"
  printf "one GET with a path of %-17s answered %s, output added: %d bytes\n" "$label" "$status" $((after - before))
done

# The flood, with the signed-in read checked meanwhile.
rss_before=$(kib VmRSS)
echo 5 >"/proc/$CONSOLE/clear_refs" 2>/dev/null || true  # resets VmHWM where the kernel allows
log_before=$(settled_log)
python3 - "$PORT" "$SECS" "$ADDRESSES" >"$WORK/flood" <<'PY' &
import socket, sys, threading, time
port, secs, n = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
end = time.monotonic() + secs
req = b"GET /" + b"\xff" * 900000 + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
done = [0] * n
def client(i):
    while time.monotonic() < end:
        try:
            s = socket.socket()
            s.bind(("127.0.0.%d" % (2 + i), 0))
            s.settimeout(max(1.0, end - time.monotonic() + 5))
            s.connect(("127.0.0.1", port))
            s.sendall(req)
            got = b""
            while b"\r\n" not in got:
                b = s.recv(4096)
                if not b:
                    break
                got += b
            if got.startswith(b"HTTP/1."):
                done[i] += 1
            s.close()
        except OSError:
            pass
ts = [threading.Thread(target=client, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join()
print(sum(done))
PY
FLOOD=$!
PIDS+=("$FLOOD")
times=()
end=$((SECONDS + SECS))
while [ "$SECONDS" -lt "$end" ]; do
  times+=("$(curl -s -o /dev/null -m 30 -w '%{time_total}' -H "Cookie: $COOKIE" "$URL/api/int/v1/me" || echo 30)")
  sleep 0.25
done
wait "$FLOOD" || true
answered=$(cat "$WORK/flood")
log_after=$(settled_log)
peak=$(kib VmHWM)
printf "%d addresses for %ss: %d requests answered, output %d bytes a request\n" "$ADDRESSES" "$SECS" "$answered" \
  $(( (log_after - log_before) / (answered > 0 ? answered : 1) ))
printf "resident memory: %d MiB before, peak %d MiB (+%d MiB)\n" $((rss_before / 1024)) $((peak / 1024)) \
  $(( (peak - rss_before) / 1024 ))
printf "%s\n" "${times[@]}" | sort -n | awk '{a[NR]=$1; if ($1 > 1) slow++}
  END {printf "signed-in /me from another address: %d checks, median %.3fs, slowest %.3fs, %d over 1s\n", NR, a[int((NR+1)/2)], a[NR], slow}'
