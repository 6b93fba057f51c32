#!/usr/bin/env bash
# Measures an honest slow upload to the built console while every other
# place in its connection table is held by bodies that trickle in: the
# console runs with [http] max-connections = 60 (KQ_TRICKLE_MAX) and its
# other defaults; 60 connections from six addresses (127.0.0.2 to .7) each
# announce a 16,000-byte sign-in body and send one byte of it every half
# second, and connect again whenever the console closes one. Once they hold
# the table, a client from 127.0.0.250 uploads 1 MiB to the registration API
# (POST /api/v1/products) at 50 KB/s. Reported: the upload's time from
# connecting to its answer and the answer's status (the registration itself
# is refused, the body being no registration: what counts is that the whole
# body was read and answered), a new client's time to its first answer
# (GET /api/v1/jobs) while the bodies trickle, and how many trickling
# connections the console closed meanwhile.
#
# Usage: bench/web/trickle.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/web/console_toml.sh"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
PORT="${KQ_BENCH_PORT:-18099}"
MAX="${KQ_TRICKLE_MAX:-60}"
BIN="$BUILD/kestrodata-quillomere"
[ -x "$BIN" ] || { echo "build the console first ($BIN)"; exit 1; }

bench_work_dir

write_console_toml "$WORK/console.toml" "$PORT" "trickle bench secret" "sqlite3://$WORK/console.db" \
  "$(printf '[http]\nmax-connections = %s\n' "$MAX")"
start_console "$BIN" "$PORT"

python3 - "$PORT" "$MAX" <<'PY'
import socket, sys, threading, time

port, places = int(sys.argv[1]), int(sys.argv[2])
stop = threading.Event()
closed = [0]
lock = threading.Lock()

def dial(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s

HEAD = (b"POST /auth HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: 16000\r\n\r\n")

def trickle(source):
    # One byte every half second; a connection the console closes is made
    # again at once.
    while not stop.is_set():
        s = None
        try:
            s = dial(source)
            s.sendall(HEAD)
            while not stop.is_set():
                s.sendall(b"a")
                if stop.wait(0.5):
                    break
        except OSError:
            with lock:
                closed[0] += 1
        finally:
            if s is not None:
                s.close()

def answer(s):
    got = b""
    while b"\r\n" not in got:
        b = s.recv(4096)
        if not b:
            return 0
        got += b
    return int(got.split(b" ")[1])

def first_answer(source):
    t = time.monotonic()
    s = dial(source)
    s.settimeout(60)
    s.sendall(b"GET /api/v1/jobs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    try:
        status = answer(s)
    except OSError:
        status = 0
    s.close()
    return time.monotonic() - t, status

threads = [threading.Thread(target=trickle, args=(f"127.0.0.{2 + i % 6}",), daemon=True) for i in range(places)]
for t in threads:
    t.start()
time.sleep(3)  # the table is full

firsts = [first_answer("127.0.0.250") for _ in range(3)]

size, rate, step = 1 << 20, 50_000, 0.1
t0 = time.monotonic()
s = dial("127.0.0.250")
s.settimeout(60)
s.sendall(b"POST /api/v1/products HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
          b"Connection: close\r\nContent-Length: " + str(size).encode() + b"\r\n\r\n")
sent, status = 0, 0
try:
    while sent < size:
        n = min(int(rate * step), size - sent)
        s.sendall(b"x" * n)
        sent += n
        # Paced from the start, so the rate holds however long a send took.
        wait = t0 + sent / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    status = answer(s)
except OSError as e:
    print(f"upload failed after {sent} bytes: {e}")
took = time.monotonic() - t0
s.close()
stop.set()

for i, (t, st) in enumerate(firsts):
    print(f"new client {i + 1}: first answer {st} after {t:.2f} s")
print(f"honest upload: {sent} of {size} bytes at {rate // 1000} KB/s, answered {status} after {took:.1f} s "
      f"(the bytes alone take {size / rate:.1f} s)")
print(f"trickling connections closed by the console meanwhile: {closed[0]}")
PY
