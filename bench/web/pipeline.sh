#!/usr/bin/env bash
# Pipelined backlogs nobody reads, against the built console. Many
# connections from a few loopback addresses each send a long run of
# requests at once, with a small receive buffer (set before connecting),
# and read nothing; meanwhile another address sends a signed-in
# `GET /api/int/v1/me` every few seconds on a new connection. Two rounds, one
# after the other, each for SECONDS:
#
#   anonymous  KQ_PIPE_CONNECTIONS (default 1,150) connections from
#              KQ_PIPE_ADDRESSES (default 8: 127.0.0.2 and on) each send
#              KQ_PIPE_REQUESTS (default 2,000) `GET / HTTP/1.1`
#   signed-in  as many connections each send KQ_PIPE_SIGNED (default 200)
#              `GET /api/int/v1/users` with an administrator's session
#              cookie; the store holds KQ_PIPE_USERS (default 150) users
#
# Reported every check (KQ_PIPE_EVERY seconds, default 3): the time the
# signed-in read took (or "none" when it got no answer within
# KQ_PIPE_LIMIT, default 20 s), the console's threads and its resident
# memory; at the end of each round the slowest read, the most threads and
# the most resident memory beside the figures before it began.
#
# The console runs from BUILD_DIR with its default settings ([http] adds
# KQ_PIPE_HTTP, TOML lines, when set) on a SQLite store, or on a throw-away
# PostgreSQL server from scripts/test-services.sh.
#
# Usage: bench/web/pipeline.sh [BUILD_DIR] [sqlite|postgres] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
STORE="${2:-sqlite}"
SECS="${3:-40}"
PORT="${KQ_BENCH_PORT:-18098}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build the console first ($BIN)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

WORK="$(mktemp -d /tmp/kq-pipe.XXXXXX)"
chmod 755 "$WORK"
PIDS=()
SERVICES=0
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$SERVICES" = 1 ]; then kq_services_stop >/dev/null 2>&1 || true; fi
  cp "$WORK/server.log" "${KQ_KEEP_LOG:-/dev/null}" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ "$STORE" = postgres ]; then
  source "$ROOT/scripts/test-services.sh"
  kq_services_start >/dev/null
  SERVICES=1
  STORE_URL="$KQ_TEST_POSTGRES_URL"
else
  STORE_URL="sqlite3://$WORK/console.db"
fi
MORE=""
if [ -n "${KQ_PIPE_HTTP:-}" ]; then MORE="$(printf '[http]\n%s\n' "$KQ_PIPE_HTTP")"; fi
write_console_toml "$WORK/console.toml" "$PORT" "pipeline bench secret" "$STORE_URL" "$MORE"
start_console "$BIN" "$PORT"
SERVER=$CONSOLE_PID

echo "store: $STORE; ${SECS}s a round; [http] ${KQ_PIPE_HTTP:-defaults}"
python3 - "$PORT" "$SERVER" "$SECS" <<'PY'
import asyncio, http.client, json, os, socket, sys, time, urllib.parse

port, pid, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
conns = int(os.environ.get("KQ_PIPE_CONNECTIONS", "1150"))
addresses = int(os.environ.get("KQ_PIPE_ADDRESSES", "8"))
anonymous = int(os.environ.get("KQ_PIPE_REQUESTS", "2000"))
signed = int(os.environ.get("KQ_PIPE_SIGNED", "200"))
users = int(os.environ.get("KQ_PIPE_USERS", "150"))
every = float(os.environ.get("KQ_PIPE_EVERY", "3"))
limit = float(os.environ.get("KQ_PIPE_LIMIT", "20"))


def call(method, path, body=None, cookie=None, form=False):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    h = {"Accept": "application/json"}
    if cookie:
        h["Cookie"] = cookie
    if body is not None:
        h["Content-Type"] = "application/x-www-form-urlencoded" if form else "application/json"
        body = urllib.parse.urlencode(body) if form else json.dumps(body)
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    text = r.read().decode("utf-8", "replace")
    c.close()
    return r.status, text, r.getheader("Set-Cookie")


st, b, _ = call("POST", "/api/v1/setup/admin", {
    "first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com",
    "password": "correct horse 1", "confirmation": "correct horse 1", "cluster_links": []})
assert st == 201, (st, b)
st, b, cookie = call("POST", "/auth", {"email": "ada@example.com", "password": "correct horse 1"}, form=True)
assert st == 302 and cookie, (st, b)
cookie = cookie.split(";")[0]
for i in range(users):
    st, b, _ = call("POST", "/api/int/v1/users", {
        "first_name": "User", "last_name": "Number %d" % i, "email": "user%d@example.com" % i,
        "password": "user password %d" % i, "admin": False}, cookie)
    assert st == 201, (st, b)
st, b, _ = call("GET", "/api/int/v1/users", cookie=cookie)
print("the user list: %d bytes" % len(b))


def proc():
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return threads, rss


def read_me():
    # One signed-in read on a new connection from an address of its own.
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=("127.0.0.250", 0))
        s.sendall(("GET /api/int/v1/me HTTP/1.1\r\nHost: a\r\nAccept: application/json\r\nCookie: %s\r\n"
                   "Connection: close\r\n\r\n" % cookie).encode())
        got = b""
        while b"\r\n\r\n" not in got:
            part = s.recv(65536)
            if not part:
                break
            got += part
        s.close()
        if not got.startswith(b"HTTP/1.1 200"):
            return None, got[:40]
        return time.monotonic() - start, None
    except OSError as e:
        return None, str(e)


async def attacker(i, payload, held):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.0.%d" % (2 + i % addresses), 0))
    s.setblocking(False)
    loop = asyncio.get_running_loop()
    try:
        await loop.sock_connect(s, ("127.0.0.1", port))
        held.append(s)
        await loop.sock_sendall(s, payload)
    except OSError:
        pass


async def round_(name, payload):
    threads0, rss0 = proc()
    held = []
    tasks = [asyncio.create_task(attacker(i, payload, held)) for i in range(conns)]
    start = time.monotonic()
    worst, most_threads, most_rss, misses = 0.0, threads0, rss0, 0
    loop = asyncio.get_running_loop()
    while time.monotonic() - start < secs:
        await asyncio.sleep(every)
        took, err = await loop.run_in_executor(None, read_me)
        threads, rss = proc()
        most_threads, most_rss = max(most_threads, threads), max(most_rss, rss)
        if took is None:
            misses += 1
            worst = float("inf")
        else:
            worst = max(worst, took)
        print("  %-9s t=%5.1fs  me: %-8s threads %5d  rss %5d MiB  connections %d" % (
            name, time.monotonic() - start, "none" if took is None else "%.3fs" % took, threads, rss, len(held)),
            flush=True)
    for t in tasks:
        t.cancel()
    for s in held:
        s.close()
    print("%s: slowest signed-in read %s (%d without an answer within %.0fs); threads %d -> %d at most; "
          "RSS %d -> %d MiB at most (+%d)" % (
              name, "none" if worst == float("inf") else "%.3fs" % worst, misses, limit, threads0, most_threads,
              rss0, most_rss, most_rss - rss0), flush=True)
    await asyncio.sleep(3)


async def main():
    await round_("anonymous", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" * anonymous)
    await round_("signed-in", ("GET /api/int/v1/users HTTP/1.1\r\nHost: a\r\nAccept: application/json\r\n"
                               "Cookie: %s\r\n\r\n" % cookie).encode() * signed)
    threads, rss = proc()
    print("after: threads %d, RSS %d MiB" % (threads, rss))

asyncio.run(main())
PY
