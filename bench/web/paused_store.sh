#!/usr/bin/env bash
# Twelve signed-in requests to the built console while its store server is
# paused (SIGSTOP), and what each of them got. The console runs on a
# throw-away MariaDB (or PostgreSQL) server from scripts/test-services.sh;
# an administrator signs in and saves an explorer, then the store server is
# stopped for KQ_PAUSE seconds and twelve requests are sent at once: six
# `PUT /api/int/v1/explorers/:id`, each with its JSON body sent 0.2 s after
# its header (as most clients send them), and six `GET /api/int/v1/me`.
# Reported for each: its status line (or how its connection ended) and when
# it came, counted from the pause, and whether the request log has its
# `Started` line (each request comes from its own loopback address,
# 127.0.0.10 and on, which the line names); then the answers the clients got
# by status beside the `Completed` lines logged by status (a `Completed`
# line names no request: a request logged as answered whose answer never
# reached its client shows as one more logged than got).
#
# Usage: bench/web/paused_store.sh [BUILD_DIR] [mysql|postgres]
# Settings (environment): KQ_PAUSE (seconds, default 50), KQ_READ_TIMEOUT
# and KQ_STATEMENT_TIMEOUT (the console's [http] read-timeout and [database]
# statement-timeout, default "30s" each), KQ_BENCH_PORT (default 18097).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
source "$ROOT/scripts/test-services.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
STORE="${2:-mysql}"
PORT="${KQ_BENCH_PORT:-18097}"
PAUSE="${KQ_PAUSE:-50}"
READ_TIMEOUT="${KQ_READ_TIMEOUT:-30s}"
STATEMENT_TIMEOUT="${KQ_STATEMENT_TIMEOUT:-30s}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build the console first ($BIN)"; exit 1; }

bench_work_dir
kq_services_start >/dev/null
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done;
      [ -n "${STORE_PID:-}" ] && kill -CONT "$STORE_PID" $(ps -o pid= --ppid "$STORE_PID") 2>/dev/null; kq_services_stop; cp "$WORK/server.log" "${KQ_KEEP_LOG:-/dev/null}" 2>/dev/null; rm -rf "$WORK"' EXIT
if [ "$STORE" = mysql ]; then
  STORE_URL="$KQ_TEST_MYSQL_URL"
  STORE_PID="$KQ_MY_PID"
else
  STORE_URL="$KQ_TEST_POSTGRES_URL"
  STORE_PID="$(head -n 1 "$KQ_PG_DATA/postmaster.pid")"
fi

write_console_toml "$WORK/console.toml" "$PORT" "paused store bench secret" "$STORE_URL" \
  "$(printf '[http]\nread-timeout = "%s"\n' "$READ_TIMEOUT")"
sed -i "s#^url = \"$STORE_URL\"#&\nstatement-timeout = \"$STATEMENT_TIMEOUT\"#" "$WORK/console.toml"
start_console "$BIN" "$PORT"

echo "store: $STORE (pid $STORE_PID), paused for ${PAUSE}s; read-timeout $READ_TIMEOUT, statement-timeout $STATEMENT_TIMEOUT"
python3 - "$PORT" "$STORE_PID" "$PAUSE" "$WORK/server.log" <<'PY'
import json, os, re, signal, socket, sys, threading, time
import http.client

port, store_pid, pause, log_path = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

def call(method, path, body=None, ctype=None, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    h = {}
    if ctype: h["Content-Type"] = ctype
    if cookie: h["Cookie"] = cookie
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    return r.status, r.getheader("Set-Cookie"), r.read().decode()

st, _, b = call("POST", "/api/v1/setup/admin", json.dumps({
    "first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com",
    "password": "correct horse 1", "confirmation": "correct horse 1", "cluster_links": []}), "application/json")
assert st == 201, (st, b)
st, cookie, b = call("POST", "/auth", "email=ada%40example.com&password=correct+horse+1",
                     "application/x-www-form-urlencoded")
assert st == 302 and cookie, (st, b)
cookie = cookie.split(";")[0]
st, _, b = call("POST", "/api/int/v1/explorers", json.dumps({"cluster_id": "", "name": "cpu", "data": "{}"}),
                "application/json", cookie)
assert st == 201, (st, b)
explorer = json.loads(b)["id"]

results = {}

def ask(n, method, path, body):
    s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{10 + n}", 0))
    s.settimeout(pause + 60)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall((head + "\r\n").encode())
    if body is not None:
        time.sleep(0.2)
        try:
            s.sendall(body.encode())
        except OSError as e:
            pass
    got = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
            if b"\r\n\r\n" in got:
                head_end = got.index(b"\r\n\r\n") + 4
                m = re.search(rb"(?i)content-length: *(\d+)", got[:head_end])
                if m and len(got) >= head_end + int(m.group(1)):
                    break
    except OSError as e:
        got += f"[{e.__class__.__name__}]".encode()
    at = time.monotonic() - t0
    line = got.split(b"\r\n", 1)[0].decode(errors="replace") if got.startswith(b"HTTP/") else None
    results[n] = (method, at, line, got.decode(errors="replace"))
    s.close()

# The server and its child processes (PostgreSQL serves each connection in
# one, made by now): a paused server runs none of them.
def children(pid):
    found = []
    for d in os.listdir("/proc"):
        try:
            if d.isdigit() and int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(d))
        except OSError:
            pass
    return found
store_pids = [store_pid] + children(store_pid)
for p in store_pids:
    os.kill(p, signal.SIGSTOP)
t0 = time.monotonic()
threads = []
for n in range(12):
    if n % 2 == 0:
        args = (n, "PUT", f"/api/int/v1/explorers/{explorer}", json.dumps({"name": f"renamed {n}"}))
    else:
        args = (n, "GET", "/api/int/v1/me", None)
    t = threading.Thread(target=ask, args=args)
    t.start()
    threads.append(t)
resume = threading.Timer(pause, lambda: [os.kill(p, signal.SIGCONT) for p in store_pids])
resume.start()
for t in threads:
    t.join()
resume.join()
time.sleep(1)  # the last log lines are flushed as the requests end

log = open(log_path, errors="replace").read().splitlines()
log = log[next(i for i, l in enumerate(log) if 'Started POST "/api/int/v1/explorers"' in l) + 2:]
answers, logged = {}, {}
for n in sorted(results):
    method, at, line, raw = results[n]
    started = [l for l in log if l.startswith("Started ") and f" for 127.0.0.{10 + n} " in l]
    status = line.split(" ")[1] if line else "none"
    answers[status] = answers.get(status, 0) + 1
    print(f"#{n:2} {method:4} from 127.0.0.{10 + n}: {at:6.2f}s {line or 'closed without a status line ' + repr(raw[:60])}"
          f"; Started logged: {len(started)}")
for l in log:
    m = re.match(r"Completed \S*?(\d{3})\S* in", l)
    if m: logged[m.group(1)] = logged.get(m.group(1), 0) + 1
print("answers the clients got:", ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())))
print("Completed lines logged: ", ", ".join(f"{k}: {v}" for k, v in sorted(logged.items())))
print("Started lines logged:   ", sum(1 for l in log if l.startswith("Started ")))
PY
