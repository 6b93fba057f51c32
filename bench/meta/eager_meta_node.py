#!/usr/bin/env python3
"""One meta node that never makes the console wait, and never moves on
(used by bench/meta/eager_polls.sh).

Usage: eager_meta_node.py PORT_FILE REPORT_FILE CLUSTER_ID EXECUTE

It listens on 127.0.0.1 on a port the system chooses, written to PORT_FILE,
and answers:

  GET /?index=N   at once, whatever N, with its cluster's meta data at
                  index 1 (listing itself as the one meta node): a node that
                  answers every long poll at once with nothing new;
  POST /execute   EXECUTE "index": a reply that accepts the command at index
                  5, which its meta data never reaches; "garbled": the body
                  "{}", which is no reply at all;
  GET /user, GET /role  empty lists; any other POST: {}.

REPORT_FILE receives the count of snapshot polls (GET /?index=N with N > 0)
and of commands, rewritten every 0.2 s.
"""
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pb_wire import num, one_node_snapshot

PORT_FILE, REPORT, CLUSTER_ID, EXECUTE = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
counts = {"polls": 0, "commands": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/?index="):
            if int(self.path[len("/?index="):].split("&")[0] or "0") > 0:
                with lock:
                    counts["polls"] += 1
            self.reply(200, SNAPSHOT, "application/octet-stream")
        elif self.path.startswith("/user"):
            self.reply(200, b'{"users":[]}')
        elif self.path.startswith("/role"):
            self.reply(200, b'{"roles":[]}')
        else:
            self.reply(404, b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        if self.path == "/execute":
            with lock:
                counts["commands"] += 1
            if EXECUTE == "garbled":
                self.reply(200, b"{}", "application/octet-stream")
            else:
                self.reply(200, num(1, 1) + num(3, 5), "application/octet-stream")
        else:
            self.reply(200, b"{}")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
SNAPSHOT = one_node_snapshot(CLUSTER_ID, server.server_address[1])
with open(PORT_FILE + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
import os
os.rename(PORT_FILE + ".tmp", PORT_FILE)


def report():
    while True:
        with lock:
            line = "%d %d\n" % (counts["polls"], counts["commands"])
        with open(REPORT + ".tmp", "w") as f:
            f.write(line)
        os.replace(REPORT + ".tmp", REPORT)
        time.sleep(0.2)


threading.Thread(target=report, daemon=True).start()
server.serve_forever()
