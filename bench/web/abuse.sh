#!/usr/bin/env bash
# Runs the shapes an abusive client tries against the built console and
# reports, for each, the console's peak resident memory and the latency (p50,
# p99) of an unrelated signed-in read (GET /api/int/v1/me, 4 connections)
# measured while it runs, beside the same figures on a quiet console, and
# last the resident memory left once they are over. The body-budget shape
# measures an unrelated signed-in write (PUT /api/int/v1/me) instead; the
# headers and idle shapes also a new client's time to its first answer (GET
# /api/v1/jobs from 127.0.0.250, one connection each). The shapes:
#
#   bodies    64 connections each sending a 32 MiB body to POST /auth
#             (Content-Length), then 64 sending 32 MiB chunked to the data
#             proxy (no length to refuse up front)
#   sign-ins  85 wrong sign-ins a second
#   slow      20,000 connections from one address (127.0.0.2) that send half
#             a request header and then nothing
#   budget    from one address (127.0.0.2), no cookie: five POSTs to the data
#             proxy announcing 25 MiB and three to /api/v1/products
#             announcing 1 MiB, each sending one byte and then nothing; made
#             again as the console closes them
#   headers   KQ_ABUSE_HEADER_CONNECTIONS (default 2,000) connections from
#             eight addresses (127.0.0.2 to 127.0.0.9), each sending a
#             request line and about 1 MB of header lines ("X-Pad: aaaa...")
#             and then nothing; made again as the console closes them
#   idle      KQ_ABUSE_IDLE_ADDRESSES (default 72) addresses x
#             KQ_ABUSE_IDLE_PER_ADDRESS (250) kept-alive connections, each
#             sending one request and then nothing (the default table holds
#             18,000 with an open-file limit of 20,000); made again as the
#             console closes them
#
# The console runs from BUILD_DIR with its default settings, a SQLite store
# and an administrator made through the setup API, on loopback only. Each
# shape runs for SECONDS (default 10) and stops by itself; KQ_ABUSE_SHAPES
# names the shapes to run (default "bodies chunked sign-ins slow budget
# headers idle"). The idle shape needs about 18,000 open files in this script's
# clients as well as in the console: with a lower hard limit it scales the
# connections down and says so.
#
# Usage: bench/web/abuse.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"  # the console runs from a folder of its own
SECS="${2:-10}"
PORT="${KQ_BENCH_PORT:-18097}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build the console first ($BIN)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
ulimit -n "$(ulimit -Hn)"

WORK="$(mktemp -d /tmp/kq-abuse.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

write_console_toml "$WORK/console.toml" "$PORT" "abuse bench secret" "sqlite3://$WORK/console.db"

start_console "$BIN" "$PORT"
CONSOLE=$CONSOLE_PID

curl -s -o /dev/null -w '' -H 'Content-Type: application/json' \
  -d '{"first_name":"Bench","last_name":"Admin","email":"bench@example.com","password":"bench-pass-1","confirmation":"bench-pass-1"}' \
  "http://127.0.0.1:$PORT/api/v1/setup/admin"
COOKIE=$(curl -s -o /dev/null -D - -d 'email=bench%40example.com&password=bench-pass-1' \
  "http://127.0.0.1:$PORT/auth" | awk -F'[ ;]' 'tolower($1)=="set-cookie:" && $2 ~ /^_reverb_session=/ {print $2}')
[ -n "$COOKIE" ] || { echo "sign-in failed"; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT/api/int/v1/me")" = 200 ] ||
  { echo "the signed-in read failed"; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$CONSOLE/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$CONSOLE/status"; }

# The console's peak resident memory from now until stop_watch, in
# $WORK/peak (KiB): the kernel's own high-water mark, reset first ("5" to
# clear_refs), so that a peak between two samples is not missed; where it
# cannot be reset, the most of samples taken every 50 ms.
watch_rss() {
  rm -f "$WORK/stop"
  if echo 5 2>/dev/null >"/proc/$CONSOLE/clear_refs"; then
    WATCHER=""
    return
  fi
  (
    peak=0
    while [ ! -e "$WORK/stop" ]; do
      r=$(rss_kb || echo 0)
      [ "$r" -gt "$peak" ] && peak=$r
      sleep 0.05
    done
    echo "$peak" >"$WORK/peak"
  ) &
  WATCHER=$!
}
stop_watch() {
  if [ -z "$WATCHER" ]; then
    hwm_kb >"$WORK/peak"
    return
  fi
  touch "$WORK/stop"
  wait "$WATCHER" 2>/dev/null || true
}

cat >"$WORK/write.lua" <<'LUA'
wrk.method = "PUT"
wrk.body = '{"first_name":"Bench","last_name":"Admin","email":"bench@example.com"}'
wrk.headers["Content-Type"] = "application/json"
LUA
[ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
  -d '{"first_name":"Bench","last_name":"Admin","email":"bench@example.com"}' "http://127.0.0.1:$PORT/api/int/v1/me")" = 200 ] ||
  { echo "the signed-in write failed"; exit 1; }

# The signed-in read (or, with "write", the write) for SECS seconds:
# "requests/s p50 p99 errors".
read_latency() {
  local out script=()
  [ "${1:-}" = write ] && script=(-s "$WORK/write.lua")
  out=$(wrk -t2 -c4 -d"${SECS}s" --latency "${script[@]}" -H "Cookie: $COOKIE" "http://127.0.0.1:$PORT/api/int/v1/me" 2>&1)
  printf "%s %s %s %s" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" "$(awk '$1=="99%" {print $2}' <<<"$out")" \
    "$(awk '/Socket errors|Non-2xx/ {printf "%s;", $0}' <<<"$out")"
}

# A new client's time to its first answer, COUNT times over SECS seconds
# from 127.0.0.250 (a connection each): "median max failures" in seconds.
first_answers() {
  local count=20 i t times=() failed=0
  for i in $(seq "$count"); do
    if t=$(curl -s -o /dev/null --interface 127.0.0.250 -m 30 -w '%{time_total}' "http://127.0.0.1:$PORT/api/v1/jobs"); then
      times+=("$t")
    else
      failed=$((failed + 1))
    fi
    sleep "$(awk -v s="$SECS" -v c="$count" 'BEGIN {printf "%.3f", s / c}')"
  done
  printf "%s\n" "${times[@]:-30}" | sort -n | awk -v f="$failed" '{a[NR]=$1} END {printf "%ss %ss %d", a[int((NR+1)/2)], a[NR], f}'
}

report() {  # label "rps p50 p99 errors" extra
  local rps p50 p99 errs
  read -r rps p50 p99 errs <<<"$2"
  printf "%-9s %10s %10s %10s %9s MB  %s %s\n" "$1" "$rps" "$p50" "$p99" "$(( $(cat "$WORK/peak") / 1024 ))" "$3" "${errs:-}"
}

# The attacks, each a Python program bounded by SECS; prints one summary line.
attack() {  # shape [seconds]
  python3 - "$1" "$PORT" "${2:-$SECS}" <<'PY'
import socket, sys, threading, time
shape, port, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + secs
statuses = {}
lock = threading.Lock()

def count(s):
    with lock:
        statuses[s] = statuses.get(s, 0) + 1

def status_of(sock):
    sock.settimeout(max(1.0, end - time.monotonic() + 5))
    got = b""
    try:
        while b"\r\n" not in got:
            b = sock.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    return got[9:12].decode() if got.startswith(b"HTTP/1.") else "none"

def big_body(chunked):
    block = b"x" * (1 << 20)
    while time.monotonic() < end:
        s = socket.create_connection(("127.0.0.1", port))
        try:
            if chunked:
                s.sendall(b"POST /clusters/1/proxy?proxy_url=http%3A%2F%2F127.0.0.1%3A1%2Fwrite HTTP/1.1\r\n"
                          b"Host: a\r\nTransfer-Encoding: chunked\r\n\r\n")
                for _ in range(32):
                    s.sendall(b"100000\r\n" + block + b"\r\n")
                s.sendall(b"0\r\n\r\n")
            else:
                s.sendall(b"POST /auth HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: %d\r\n\r\n" % (32 << 20))
                for _ in range(32):
                    s.sendall(block)
        except OSError:
            pass
        count(status_of(s))
        s.close()

def sign_ins():
    sent = 0
    start = time.monotonic()
    while time.monotonic() < end:
        due = start + sent / 85.0
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        sent += 1
        def one():
            try:
                s = socket.create_connection(("127.0.0.1", port))
                body = b"email=bench%40example.com&password=wrong-pass"
                s.sendall(b"POST /auth HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                count(status_of(s))
                s.close()
            except OSError as e:
                count(type(e).__name__)
        threading.Thread(target=one, daemon=True).start()

def slow():
    socks = []
    for i in range(20000):
        if time.monotonic() >= end:
            break
        try:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
        except OSError as e:
            count(type(e).__name__)
    time.sleep(0.5)
    for s in socks:
        try:
            s.send(b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ")
            count("open")
        except OSError as e:
            count(type(e).__name__)
    while time.monotonic() < end:
        time.sleep(0.1)
    for s in socks:
        s.close()

def budget():
    # Eight requests announcing 128 MiB in all, one byte each; each made
    # again once the console has closed it.
    targets = [(b"/clusters/1/proxy?proxy_url=http%3A%2F%2F127.0.0.1%3A1%2Fwrite", 25 << 20)] * 5 + \
              [(b"/api/v1/products", 1 << 20)] * 3
    def hold(target, length):
        while time.monotonic() < end:
            try:
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(b"POST %s HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\nx" % (target, length))
                count("held")
                count(status_of(s))
                s.close()
            except OSError as e:
                count(type(e).__name__)
            time.sleep(0.2)  # refused: the next try, a little later
    return [threading.Thread(target=hold, args=t) for t in targets]

def headers():
    # Each connection sends its request line and about 1 MB of header lines,
    # as fast as the console takes them, and then waits; one the console
    # closes (answered or not) is opened again.
    import os, selectors
    total = int(os.environ.get("KQ_ABUSE_HEADER_CONNECTIONS", "2000"))
    line = b"X-Pad: " + b"a" * 1000 + b"\r\n"
    pad = b"GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\n" + line * 1000
    sel = selectors.DefaultSelector()
    def open_one(source):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, [source, 0, b""])
        except OSError as e:
            count(type(e).__name__)
    for i in range(total):
        open_one("127.0.0.%d" % (2 + i % 8))
    while time.monotonic() < end:
        for key, ev in sel.select(timeout=0.2):
            s, data = key.fileobj, key.data
            got = None
            try:
                if ev & selectors.EVENT_WRITE:
                    data[1] += s.send(memoryview(pad)[data[1]:])
                    if data[1] < len(pad):
                        continue
                    count("held")
                    sel.modify(s, selectors.EVENT_READ, data)
                    continue
                got = s.recv(4096)
            except OSError:
                pass
            if got:
                data[2] += got
                continue
            sel.unregister(s)
            s.close()
            count(data[2][9:12].decode() if data[2].startswith(b"HTTP/1.") else "closed")
            if time.monotonic() < end:
                open_one(data[0])
    for key in list(sel.get_map().values()):
        key.fileobj.close()

def idle():
    import os, selectors
    addresses = int(os.environ.get("KQ_ABUSE_IDLE_ADDRESSES", "72"))
    per = int(os.environ.get("KQ_ABUSE_IDLE_PER_ADDRESS", "250"))
    sel = selectors.DefaultSelector()
    request = b"GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\n\r\n"
    def open_one(source):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, [source, b"", False])
        except OSError as e:
            count(type(e).__name__)
    for a in range(addresses):
        for _ in range(per):
            open_one("127.0.%d.%d" % (1 + a // 250, 2 + a % 250))
    while time.monotonic() < end:
        for key, ev in sel.select(timeout=0.2):
            s, data = key.fileobj, key.data
            try:
                if ev & selectors.EVENT_WRITE:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, data)
                    continue
                got = s.recv(65536)
            except OSError:
                got = b""
            if not got:
                # Closed by the console (to make room, or idle too long):
                # another takes its place.
                sel.unregister(s)
                s.close()
                count("closed" if data[2] else "refused")
                if time.monotonic() < end:
                    open_one(data[0])
                continue
            if not data[2] and b"\r\n\r\n" in data[1] + got:
                data[2] = True
                count("idle")
            data[1] = (data[1] + got)[-4:]
    for key in list(sel.get_map().values()):
        key.fileobj.close()

if shape == "budget":
    ts = budget()
elif shape == "idle":
    ts = [threading.Thread(target=idle)]
elif shape == "headers":
    ts = [threading.Thread(target=headers)]
elif shape == "bodies":
    ts = [threading.Thread(target=big_body, args=(False,)) for _ in range(64)]
elif shape == "chunked":
    ts = [threading.Thread(target=big_body, args=(True,)) for _ in range(64)]
elif shape == "sign-ins":
    ts = [threading.Thread(target=sign_ins)]
else:
    ts = [threading.Thread(target=slow)]
for t in ts:
    t.start()
for t in ts:
    t.join()
time.sleep(0.2)
print(" ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))
PY
}

# The idle shape needs its connections' descriptors here and in the console.
IDLE_WANT=$(( ${KQ_ABUSE_IDLE_ADDRESSES:-72} * ${KQ_ABUSE_IDLE_PER_ADDRESS:-250} ))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_WANT + 500)) ]; then
  export KQ_ABUSE_IDLE_PER_ADDRESS=$(( ($(ulimit -n) - 500) / ${KQ_ABUSE_IDLE_ADDRESSES:-72} ))
  echo "open-file limit $(ulimit -n): the idle shape scaled down to ${KQ_ABUSE_IDLE_ADDRESSES:-72} x $KQ_ABUSE_IDLE_PER_ADDRESS"
fi

printf "%-9s %10s %10s %10s %12s  %s\n" shape "reqs/s" p50 p99 "peak RSS" "attack answers"
watch_rss
quiet=$(read_latency)
stop_watch
report quiet "$quiet" "(read)"
watch_rss
quiet=$(read_latency write)
stop_watch
report quiet "$quiet" "(write)"
echo "quiet: a new client's first answer (median, max, failures): $(first_answers)"

for shape in ${KQ_ABUSE_SHAPES:-bodies chunked sign-ins slow budget headers idle}; do
  watch_rss
  # The idle shape takes a while to fill the table, and runs on meanwhile.
  fill=1
  [ "$shape" = idle ] && fill=8
  [ "$shape" = headers ] && fill=5
  attack "$shape" $((SECS + fill)) >"$WORK/attack.out" &
  ATTACK=$!
  sleep "$fill"
  kind=read
  [ "$shape" = budget ] && kind=write
  if [ "$shape" = idle ] || [ "$shape" = headers ]; then
    first_answers >"$WORK/first.out" &
    FIRST=$!
  fi
  lat=$(read_latency "$kind")
  if [ "$shape" = idle ] || [ "$shape" = headers ]; then
    wait "$FIRST" || true
  fi
  wait "$ATTACK" || true
  stop_watch
  report "$shape" "$lat" "($kind) $(cat "$WORK/attack.out")"
  if [ "$shape" = idle ] || [ "$shape" = headers ]; then
    echo "$shape: a new client's first answer (median, max, failures): $(cat "$WORK/first.out")"
  fi
done
echo "resident memory after the shapes: $(( $(rss_kb) / 1024 )) MB"
echo "console log lines about limits:"
grep -E "http: " "$WORK/server.log" | sort | uniq -c | sort -rn | head -5 || true
