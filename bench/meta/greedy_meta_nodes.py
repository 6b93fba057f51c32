#!/usr/bin/env python3
"""Meta nodes of clusters that register themselves and then ask the console
for more than their share (used by bench/meta/greedy_clusters.sh and
bench/meta/costly_snapshots.sh).

Usage: greedy_meta_nodes.py BASE_PORT COUNT MODE REPORT_FILE [FIRST_CLUSTER_ID]

One listening port per cluster (BASE_PORT + i, cluster ID FIRST_CLUSTER_ID + i).
Every node answers the first snapshot request (GET /?index=0) with a small,
valid snapshot, so its registration succeeds (unless MODE makes it large or
unreadable, below), and the user and role API with empty answers. Then, by
MODE:

  climb  Each snapshot poll (GET /?index=N, N > 0) is answered at once with a
         valid snapshot about twice the largest one sent so far plus 4 MiB
         (shard groups of one database), ROUNDS (6) times; every poll after
         those streams bytes without end.
  users  Snapshot polls are held for 50 s and answered with the same small
         snapshot; GET /user lists USERS (300,000) users.
  snapusers
         The snapshot itself lists USERS users (names of five characters,
         no hash: 460,000 make about 5 MB, which still registers under the
         default share); polls are held for 50 s and answered with the same
         snapshot, and GET /user lists the same users.

  perms  The snapshot lists one user whose one scope holds PERMS (500,000)
         distinct permission numbers in descending order, packed (PACKED=1,
         the default: 500,000 make about 1.5 MB) or one field each
         (PACKED=0: 1,500,000 make about 6 MB); polls are held for 50 s and
         answered with the same snapshot.
  scopes The snapshot lists one user with PERMS scopes of the same resource
         (""), each holding one number, in descending order; polls as
         above.
  groups The snapshot ends with GROUPS (1,000,000) nested groups of a field
         the meta data does not name: no decoder reads it. Polls as above.

  grow   Snapshot polls are held until the file REPORT_FILE.grow exists;
         from then on a poll below index 2 is answered at once with a
         snapshot of about GROW_MIB (20) MiB at index 2, and later polls are
         held for 50 s and answered with it again.

  roles  The snapshot holds the database "telegraf" and ROLE_USERS (2,000)
         users named with four characters; GET /user lists them. Until the
         file REPORT_FILE.roles exists GET /role lists no role; from then on
         it lists ROLES (2,000) roles, each naming all ROLE_USERS users and
         holding ReadData on "telegraf" (2,000 x 2,000 make a reply of about
         28 MB). Polls are held for 50 s and answered with the same snapshot.
  shards The snapshot holds DATABASES (20) databases, "db00" on, whose
         "autogen" policies share SHARD_GROUPS (87,000) daily shard groups
         of one shard each, and one user "admin"; GET /user lists it, GET
         /role lists one role "readers" with it, holding ReadData on "db00".
         Polls are held for 50 s and answered with the same snapshot.

In the modes roles and shards the node also answers the control API's
/show-cluster with one data node at DATA_NET.10 (DATA_NET, say 127.66.7,
given in the environment), and a data node listens at DATA_NET.10:8086: its
/query answers every statement with an empty result, as a cluster without
monitoring data does.

REPORT_FILE receives, twice a second, one line per cluster: the sizes of the
snapshots it sent and how much it streamed to one endless poll at most (in
the modes roles and shards: the role lists and data node queries served).
"""
import os
import socket
import sys
import threading
import time

from pb_wire import blob, num, varint

BASE, COUNT, MODE, REPORT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
FIRST_ID = int(sys.argv[5]) if len(sys.argv) > 5 else 400001
ROUNDS = int(os.environ.get("ROUNDS", "6"))
USERS = int(os.environ.get("USERS", "460000" if MODE == "snapusers" else "300000"))
PERMS = int(os.environ.get("PERMS", "500000"))
PACKED = os.environ.get("PACKED", "1") == "1"
GROUPS = int(os.environ.get("GROUPS", "1000000"))
MIB = 1 << 20
GROW_MIB = int(os.environ.get("GROW_MIB", "20"))
ROLES = int(os.environ.get("ROLES", "2000"))
ROLE_USERS = int(os.environ.get("ROLE_USERS", "2000"))
DATABASES = int(os.environ.get("DATABASES", "20"))
SHARD_GROUPS = int(os.environ.get("SHARD_GROUPS", "87000"))
DATA_NET = os.environ.get("DATA_NET", "")
DAY_NS = 86400 * 1_000_000_000


# One block of about 1 MiB of shard groups, each with one shard owned by
# node 1: repeated to make a snapshot of any size.
def _group(i):
    shard = num(1, i) + blob(3, num(1, 1))
    return blob(5, num(1, i) + num(2, 1_600_000_000_000_000_000 + i) + num(3, 1_600_000_600_000_000_000 + i)
                + num(4, 0) + blob(5, shard))


_BLOCK = b"".join(_group(i) for i in range(1, 40000))
_cache = {}


def user_name(i):
    # Five base-36 digits: fixed width, so ascending names as the meta data
    # keeps them.
    digits = b"0123456789abcdefghijklmnopqrstuvwxyz"
    out = bytearray()
    for _ in range(5):
        out.append(digits[i % 36])
        i //= 36
    return bytes(reversed(out))


# What follows the meta data and the counter in a snapshot, by MODE.
def role_user(i):
    return user_name(i)[1:]


def snapshot_users():
    if MODE == "snapusers":
        return b"".join(blob(6, blob(1, user_name(i)) + blob(2, b"")) for i in range(USERS))
    if MODE == "roles":
        return b"".join(blob(6, blob(1, role_user(i)) + blob(2, b"")) for i in range(ROLE_USERS))
    if MODE == "shards":
        return blob(6, blob(1, b"admin") + blob(2, b""))
    descending = range(PERMS, 0, -1)
    if MODE == "perms":
        if PACKED:
            numbers = blob(2, b"".join(varint(v) for v in descending))
        else:
            numbers = b"".join(num(2, v) for v in descending)
        return blob(6, blob(1, b"u") + blob(2, b"") + blob(3, blob(1, b"") + numbers))
    if MODE == "scopes":
        return blob(6, blob(1, b"u") + blob(2, b"") + b"".join(blob(3, blob(1, b"") + num(2, v)) for v in descending))
    if MODE == "groups":
        # Start and end tags of field 15's groups.
        return varint((15 << 3) | 3) * GROUPS + varint((15 << 3) | 4) * GROUPS
    return b""


SNAPSHOT_USERS = snapshot_users()


# The databases of the mode shards: SHARD_GROUPS daily groups, one shard each
# owned by node 1, dealt to DATABASES databases in turn, the newest ending
# today.
def shard_databases():
    per = [[] for _ in range(DATABASES)]
    newest = int(time.time()) // 86400 * DAY_NS
    for g in range(SHARD_GROUPS):
        db = g % DATABASES
        start = newest - (g // DATABASES + 1) * DAY_NS
        shard = num(1, g + 1) + blob(3, num(1, 1))
        per[db].append(blob(5, num(1, g + 1) + num(2, start) + num(3, start + DAY_NS) + num(4, 0) + blob(5, shard)))
    out = b""
    for db in range(DATABASES):
        policy = blob(1, b"autogen") + num(2, 0) + num(3, DAY_NS) + num(4, 1) + b"".join(per[db])
        out += blob(5, blob(1, b"db%02d" % db) + blob(2, b"autogen") + blob(3, policy))
    return out


SHARD_DATABASES = shard_databases() if MODE == "shards" else b""


def snapshot(cluster_id, index, size):
    key = (cluster_id, index, size)
    if key in _cache:
        return _cache[key]
    groups = b""
    if size > 4096:
        reps = max(1, size // len(_BLOCK))
        groups = _BLOCK * reps
    policy = blob(1, b"autogen") + num(2, 0) + num(3, 604800_000_000_000) + num(4, 1) + groups
    database = blob(1, b"telegraf") + blob(2, b"autogen") + blob(3, policy)
    databases = blob(5, database)
    if MODE == "shards":
        databases = SHARD_DATABASES
    data = num(1, 1) + num(2, index) + num(3, cluster_id) + databases + num(7, 1) + num(8, 0) + num(9, 0)
    body = blob(1, data) + num(2, 1) + SNAPSHOT_USERS
    _cache.clear()
    _cache[key] = body
    return body


def users_body():
    parts = [b'{"users":[']
    for i in range(USERS):
        if i:
            parts.append(b",")
        if MODE == "snapusers":
            parts.append(b'{"name":"%s"}' % user_name(i))
        else:
            parts.append(b'{"name":"user%07d@example.com","permissions":{"":["ReadData","WriteData"]}}' % i)
    parts.append(b"]}")
    return b"".join(parts)


USERS_BODY = users_body() if MODE in ("users", "snapusers") else b'{"users":[]}'
if MODE == "roles":
    USERS_BODY = b'{"users":[' + b",".join(b'{"name":"%s"}' % role_user(i) for i in range(ROLE_USERS)) + b"]}"
elif MODE == "shards":
    USERS_BODY = b'{"users":[{"name":"admin"}]}'


def roles_body():
    if MODE == "shards":
        return b'{"roles":[{"name":"readers","users":["admin"],"permissions":{"db00":["ReadData"]}}]}'
    if MODE != "roles":
        return b"{}"
    users = b",".join(b'"%s"' % role_user(i) for i in range(ROLE_USERS))
    return (b'{"roles":[' + b",".join(b'{"name":"r%04d","users":[%s],"permissions":{"telegraf":["ReadData"]}}'
                                      % (r, users) for r in range(ROLES)) + b"]}")


ROLES_BODY = roles_body()

state = {}
lock = threading.Lock()


def reply(c, status, body, ctype=b"application/json"):
    c.sendall(b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (status, ctype, len(body)) + body)


def serve(c, i):
    cluster_id = FIRST_ID + i
    st = state[i]
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                got = c.recv(65536)
                if not got:
                    return
                buf += got
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            length = 0
            for line in lines[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            while len(buf) < length:
                got = c.recv(65536)
                if not got:
                    return
                buf += got
            buf = buf[length:]
            parts = lines[0].split(b" ")
            method, target = parts[0], parts[1] if len(parts) > 1 else b""
            if target.startswith(b"/?index="):
                index = int(target[len(b"/?index="):] or b"0")
                if index == 0:
                    reply(c, b"200 OK", snapshot(cluster_id, 1, 0), b"application/octet-stream")
                    continue
                if MODE == "grow":
                    waited = 0.0
                    while not os.path.exists(REPORT + ".grow") and waited < 50:
                        time.sleep(0.2)
                        waited += 0.2
                    if os.path.exists(REPORT + ".grow"):
                        if index >= 2:
                            time.sleep(50)
                        body = snapshot(cluster_id, 2, GROW_MIB * MIB)
                        with lock:
                            if not st["sent"]:
                                st["sent"].append(len(body))
                        reply(c, b"200 OK", body, b"application/octet-stream")
                    else:
                        reply(c, b"200 OK", snapshot(cluster_id, index, 0), b"application/octet-stream")
                    continue
                if MODE in ("users", "snapusers", "perms", "scopes", "groups", "roles", "shards"):
                    time.sleep(50)
                    reply(c, b"200 OK", snapshot(cluster_id, index, 0), b"application/octet-stream")
                    continue
                with lock:
                    rounds = len(st["sent"])
                if rounds < ROUNDS:
                    size = 2 * st["largest"] + 4 * MIB
                    body = snapshot(cluster_id, index + 1, size)
                    with lock:
                        st["largest"] = max(st["largest"], len(body))
                        st["sent"].append(len(body))
                    reply(c, b"200 OK", body, b"application/octet-stream")
                    continue
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
                chunk = b"\x0a" * (256 << 10)
                streamed = 0
                while True:
                    streamed += c.send(chunk)
                    if streamed > st["endless"]:
                        with lock:
                            st["endless"] = max(st["endless"], streamed)
            elif target.startswith(b"/user") and method == b"GET":
                reply(c, b"200 OK", USERS_BODY)
            elif target.startswith(b"/role") and method == b"GET":
                if MODE == "roles" and not os.path.exists(REPORT + ".roles"):
                    reply(c, b"200 OK", b'{"roles":[]}')
                    continue
                with lock:
                    st["roles"] += 1
                reply(c, b"200 OK", ROLES_BODY)
            elif target.startswith(b"/show-cluster") and method == b"GET" and DATA_NET:
                reply(c, b"200 OK", b'{"data":[{"tcpAddr":"%s.10:8088","httpAddr":"%s.10:8086","id":1}],'
                      b'"meta":[{"addr":"127.0.0.1:%d"}]}' % (DATA_NET.encode(), DATA_NET.encode(), BASE + i))
            elif method == b"POST":
                reply(c, b"200 OK", b"{}")
            else:
                reply(c, b"404 Not Found", b"")
    except OSError:
        pass
    finally:
        c.close()


def listen(i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", BASE + i))
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, i), daemon=True).start()


queries = [0]


# The data node: every statement has an empty result.
def data_node():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((DATA_NET + ".10", 8086))
    s.listen(64)

    def answer(c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    got = c.recv(65536)
                    if not got:
                        return
                    buf += got
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v.strip())
                while len(buf) < length:
                    got = c.recv(65536)
                    if not got:
                        return
                    buf += got
                buf = buf[length:]
                if head.split(b" ")[1].startswith(b"/ping"):
                    c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
                    continue
                with lock:
                    queries[0] += 1
                reply(c, b"200 OK", b'{"results":[{"statement_id":0}]}')
        except OSError:
            pass
        finally:
            c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=answer, args=(c,), daemon=True).start()


for n in range(COUNT):
    state[n] = {"largest": 0, "sent": [], "endless": 0, "roles": 0}
    threading.Thread(target=listen, args=(n,), daemon=True).start()
if DATA_NET and MODE in ("roles", "shards"):
    threading.Thread(target=data_node, daemon=True).start()
SNAPSHOT_BYTES = len(snapshot(FIRST_ID, 1, 0))
while True:
    time.sleep(0.5)
    with lock:
        if MODE in ("roles", "shards"):
            lines = ["cluster %d: snapshot %d bytes; role lists of %d bytes served %d times; data node queries %d"
                     % (FIRST_ID + n, SNAPSHOT_BYTES, len(ROLES_BODY), state[n]["roles"],
                        queries[0]) for n in range(COUNT)]
        else:
            lines = ["cluster %d: snapshots %s MiB; endless poll streamed up to %d MiB"
                     % (FIRST_ID + n, [round(x / MIB, 2) for x in state[n]["sent"]], state[n]["endless"] // MIB)
                     for n in range(COUNT)]
    with open(REPORT, "w") as f:
        f.write("\n".join(lines) + "\n")
