#!/usr/bin/env python3
"""Meta nodes of many tiny clusters, all served by this one process from one
event loop (used by bench/meta/many_clusters.sh).

Usage: tiny_meta_nodes.py PORTS_FILE COUNT REPORT_FILE [FIRST_CLUSTER_ID] [HOLD_SECONDS] [ROLE_SECONDS]

Node i (cluster ID FIRST_CLUSTER_ID + i, default 600001) listens on a port
of its own on 127.0.0.1, chosen by the system; PORTS_FILE receives one line
"<cluster id> <port>" per node once every node listens. Each node answers:

  GET /?index=0   a tiny valid snapshot of its cluster at index 1 that lists
                  the node itself as the cluster's one meta node;
  GET /?index=N   (N > 0) held HOLD_SECONDS (30), as a meta node holds a long
                  poll while nothing changes, then the same snapshot;
  GET /user, GET /role
                  empty lists; any POST: {} (the roles made at registration).
                  A request for /role is answered only after ROLE_SECONDS
                  (default 0), as a slow meta node answers.

REPORT_FILE receives, every second, one line of counts: connections open,
snapshots sent, polls held now, user and role calls answered.
"""
import heapq
import os
import selectors
import socket
import sys
import time

from pb_wire import one_node_snapshot

PORTS_FILE, COUNT, REPORT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
FIRST_ID = int(sys.argv[4]) if len(sys.argv) > 4 else 600001
HOLD = float(sys.argv[5]) if len(sys.argv) > 5 else 30.0
ROLE = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0


def answer(status, body, ctype=b"application/json"):
    return b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (status, ctype, len(body)) + body


class Conn:
    __slots__ = ("sock", "node", "inbuf", "outbuf", "held", "closed")

    def __init__(self, sock, node):
        self.sock, self.node = sock, node
        self.inbuf, self.outbuf = b"", b""
        self.held = False
        self.closed = False


sel = selectors.DefaultSelector()
snapshots = []
counts = {"snapshots": 0, "calls": 0, "open": 0}
holds = []  # (due, seq, conn, answer or None for the snapshot)
seq = 0


def close(c):
    if c.closed:
        return
    c.closed = True
    counts["open"] -= 1
    try:
        sel.unregister(c.sock)
    except (KeyError, ValueError):
        pass
    c.sock.close()


def send(c, data):
    c.outbuf += data
    flush(c)


def flush(c):
    while c.outbuf and not c.closed:
        try:
            n = c.sock.send(c.outbuf)
        except BlockingIOError:
            break
        except OSError:
            close(c)
            return
        c.outbuf = c.outbuf[n:]
    if not c.closed:
        sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.outbuf else 0), c)


def hold(c, seconds, reply):
    # Answered `seconds` from now (None: with the node's snapshot).
    global seq
    c.held = True
    seq += 1
    heapq.heappush(holds, (time.monotonic() + seconds, seq, c, reply))


def handle(c):
    while not c.held and not c.closed:
        end = c.inbuf.find(b"\r\n\r\n")
        if end < 0:
            return
        head = c.inbuf[:end]
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip() or b"0")
        if len(c.inbuf) < end + 4 + length:
            return
        c.inbuf = c.inbuf[end + 4 + length:]
        parts = lines[0].split(b" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else b""
        if target.startswith(b"/?index="):
            index = int(target[len(b"/?index="):].split(b"&")[0] or b"0")
            if index == 0:
                counts["snapshots"] += 1
                send(c, answer(b"200 OK", snapshots[c.node], b"application/octet-stream"))
            else:
                # Nothing changes: held as a long poll, answered later.
                hold(c, HOLD, None)
        elif method == b"GET" and target.startswith(b"/user"):
            counts["calls"] += 1
            send(c, answer(b"200 OK", b'{"users":[]}'))
        elif target.startswith(b"/role") and ROLE > 0:
            counts["calls"] += 1
            hold(c, ROLE, answer(b"200 OK", b'{"roles":[]}' if method == b"GET" else b"{}"))
        elif method == b"GET" and target.startswith(b"/role"):
            counts["calls"] += 1
            send(c, answer(b"200 OK", b'{"roles":[]}'))
        elif method == b"POST":
            counts["calls"] += 1
            send(c, answer(b"200 OK", b"{}"))
        else:
            send(c, answer(b"404 Not Found", b""))


def main():
    ports = []
    for i in range(COUNT):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        s.setblocking(False)
        port = s.getsockname()[1]
        ports.append(port)
        snapshots.append(one_node_snapshot(FIRST_ID + i, port))
        sel.register(s, selectors.EVENT_READ, ("listen", i))
    with open(PORTS_FILE + ".tmp", "w") as f:
        f.write("".join("%d %d\n" % (FIRST_ID + i, p) for i, p in enumerate(ports)))
    os.rename(PORTS_FILE + ".tmp", PORTS_FILE)

    next_report = 0.0
    while True:
        now = time.monotonic()
        while holds and (holds[0][0] <= now or holds[0][2].closed):
            _, _, c, reply = heapq.heappop(holds)
            if c.closed:
                continue
            c.held = False
            if reply is None:
                counts["snapshots"] += 1
                reply = answer(b"200 OK", snapshots[c.node], b"application/octet-stream")
            send(c, reply)
            handle(c)
        if now >= next_report:
            next_report = now + 1
            with open(REPORT, "w") as f:
                f.write("open %d snapshots %d held %d calls %d\n"
                        % (counts["open"], counts["snapshots"], len(holds), counts["calls"]))
        timeout = 1.0
        if holds:
            timeout = max(0.0, min(timeout, holds[0][0] - now))
        for key, events in sel.select(timeout):
            data = key.data
            if isinstance(data, tuple):
                try:
                    sock, _ = key.fileobj.accept()
                except OSError:
                    continue
                sock.setblocking(False)
                c = Conn(sock, data[1])
                counts["open"] += 1
                sel.register(sock, selectors.EVENT_READ, c)
                continue
            c = data
            if events & selectors.EVENT_WRITE:
                flush(c)
            if events & selectors.EVENT_READ and not c.closed:
                try:
                    got = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if not got:
                    close(c)
                    continue
                c.inbuf += got
                handle(c)


main()
