#!/usr/bin/env python3
"""Link writers: the built console on a store of choice, with a simulated
cluster registered to it and two administrators signed in, while WRITERS
clients (default 10) for SECONDS (default 10) write user-cluster links and
users at the same time, each request as soon as the one before is answered:

  POST   /api/int/v1/users/:id/cluster_links/batch          one user's link
  POST   /api/int/v1/clusters/:id/user_links/batch/:user    every user, shuffled
  DELETE /api/int/v1/clusters/:id/user_links/batch/:user
  PUT    /api/int/v1/users/:id                              a new first name

Prints the answers counted by status (in all and per route), what the
console's log says of store conflicts (requests run again, deadlocks,
duplicate entries) and whether the console still runs. The goal: no 5xx.

Usage:
  bench/store/link_writers.py [--build DIR] [--bin EXE] [--store mysql|postgres|sqlite]
                              [--store-url URL] [--writers N] [--seconds S] [--users N]
                              [--seed N] [--extra-database-toml TEXT]

--store-url is the server's URL as the console's [database] url takes it
(default: $KQ_TEST_MYSQL_URL or $KQ_TEST_POSTGRES_URL, as
scripts/test-services.sh exports them); the script makes a database of its
own on that server (with the mariadb or psql client) and drops it at the
end. SQLite needs no server.
"""
import argparse
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECRET = "link writers shared secret"


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Store:
    """A fresh database of its own on the server named by `url`, or a SQLite file."""

    def __init__(self, kind, url, work):
        self.kind = kind
        self.name = "kq_links_%d_%d" % (os.getpid(), random.randrange(1 << 30))
        if kind == "sqlite":
            self.url = "sqlite3://" + os.path.join(work, "console.db")
            return
        if not url:
            sys.exit("no --store-url (nor KQ_TEST_%s_URL): start scripts/test-services.sh first" %
                     ("MYSQL" if kind == "mysql" else "POSTGRES"))
        self.u = urllib.parse.urlsplit(url)
        self.sql("CREATE DATABASE " + self.name)
        self.url = urllib.parse.urlunsplit(self.u._replace(path="/" + self.name))

    def sql(self, statement):
        u = self.u
        if self.kind == "mysql":
            cmd = ["mariadb", "--no-defaults", "-h", u.hostname, "-P", str(u.port or 3306), "-u",
                   urllib.parse.unquote(u.username or "root"), "-e", statement]
            env = dict(os.environ, MYSQL_PWD=urllib.parse.unquote(u.password or ""))
        else:
            cmd = ["psql", "-h", u.hostname, "-p", str(u.port or 5432), "-U",
                   urllib.parse.unquote(u.username or "postgres"), "-d", "postgres", "-qc", statement]
            env = dict(os.environ, PGPASSWORD=urllib.parse.unquote(u.password or ""))
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)

    def drop(self):
        if self.kind != "sqlite":
            self.sql("DROP DATABASE IF EXISTS " + self.name)


class Client:
    """One keep-alive connection to the console, with a session cookie."""

    def __init__(self, port, cookie=""):
        self.port = port
        self.cookie = cookie
        self.conn = None

    def do(self, method, path, body=None, form=False):
        headers = {"Accept": "application/json"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        data = None
        if body is not None:
            if form:
                data = urllib.parse.urlencode(body)
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            else:
                data = json.dumps(body)
                headers["Content-Type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read().decode("utf-8", "replace")
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, text, r
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise RuntimeError("unreachable")


def wait_for(what, check, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            if check():
                return
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.1)
    sys.exit("timed out waiting for " + what)


def sign_in(port, email, password):
    status, _, r = Client(port).do("POST", "/auth", {"email": email, "password": password}, form=True)
    if status != 302:
        sys.exit("sign-in of %s answered %d" % (email, status))
    for k, v in r.getheaders():
        if k.lower() == "set-cookie" and v.startswith("_reverb_session="):
            return v.split(";", 1)[0]
    sys.exit("sign-in of %s set no session cookie" % email)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--bin", help="the console executable (default: BUILD/kestrodata-quillomere)")
    p.add_argument("--store", choices=["mysql", "postgres", "sqlite"], default="mysql")
    p.add_argument("--store-url")
    p.add_argument("--writers", type=int, default=10)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--users", type=int, default=8)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--extra-database-toml", default="", help="keys added to [database], e.g. conflict-retries = 0")
    a = p.parse_args()
    console = a.bin or os.path.join(a.build, "kestrodata-quillomere")
    sim = os.path.join(a.build, "tools", "simcluster", "kq-simcluster")
    for exe in (console, sim):
        if not os.access(exe, os.X_OK):
            sys.exit("build %s first (%s)" % (os.path.basename(exe), exe))
    store_url = a.store_url or os.environ.get("KQ_TEST_MYSQL_URL" if a.store == "mysql" else "KQ_TEST_POSTGRES_URL", "")

    work = tempfile.mkdtemp(prefix="kq-link-writers.")
    procs = []
    store = None
    try:
        store = Store(a.store, store_url, work)
        # The cluster: one meta node, one data node.
        sim_out = open(os.path.join(work, "sim.out"), "w+")
        procs.append(subprocess.Popen([sim, "--secret", SECRET, "--meta", "1", "--data", "1"], stdout=sim_out,
                                      stderr=subprocess.DEVNULL))
        text = ""

        def sim_ready():
            nonlocal text
            text = open(sim_out.name).read()
            return "\ndata " in text or text.startswith("data ")
        wait_for("the simulated cluster", sim_ready)
        cluster = re.search(r"^cluster (\d+)", text, re.M).group(1)
        meta = re.search(r"^meta http://(\S+)", text, re.M).group(1)

        port = free_port()
        with open(os.path.join(work, "console.toml"), "w") as f:
            f.write('url = "http://127.0.0.1:%d"\nhostname = "127.0.0.1"\nport = "%d"\n\n' % (port, port))
            f.write('[kestrodb]\nshared-secret = "%s"\n\n' % SECRET)
            f.write('[smtp]\nhost = "127.0.0.1"\nport = "1"\nusername = ""\npassword = ""\n'
                    'from_email = "quillomere@localhost"\n\n')
            f.write('[database]\nurl = "%s"\n%s\n\n' % (store.url, a.extra_database_toml))
            f.write('[[meta]]\nurls = ["%s"]\nuse-tls = false\n' % meta)
        env = dict(os.environ, HOME=work, TMPDIR=work, SESSION_SECRET="link-writers-session-secret-32byte")
        subprocess.run([console, "migrate", "-c", "console.toml"], cwd=work, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log_path = os.path.join(work, "console.log")
        log = open(log_path, "w")
        server = subprocess.Popen([console, "server", "-c", "console.toml"], cwd=work, env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
        procs.append(server)
        wait_for("the console", lambda: Client(port).do("GET", "/api/v1/jobs")[0] == 200)

        # First-run setup (the console connects the cluster in the
        # background), the administrators, the users.
        c = Client(port)
        wait_for("the cluster user's setup", lambda: c.do("POST", "/api/v1/setup/cluster_user", {
            "cluster_id": cluster, "username": "root", "password": "root pass"})[0] == 201, 60)
        wait_for("the cluster in the list", lambda: ('"%s"' % cluster) in c.do("GET", "/api/int/v1/clusters")[1], 60)
        status, body, _ = c.do("POST", "/api/v1/setup/admin", {
            "first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com",
            "password": "correct horse 1", "confirmation": "correct horse 1",
            "cluster_links": [{"cluster_id": cluster, "cluster_user": "root"}]})
        if status != 201:
            sys.exit("setup of the administrator answered %d %s" % (status, body))
        ada = sign_in(port, "ada@example.com", "correct horse 1")
        admin = Client(port, ada)
        ids = []
        for i in range(a.users + 1):
            first = i == 0
            status, body, _ = admin.do("POST", "/api/int/v1/users", {
                "first_name": "Bo" if first else "User", "last_name": "Ng" if first else str(i),
                "email": "bo@example.com" if first else "user%d@example.com" % i,
                "password": "bo password 1" if first else "user password %d" % i, "admin": first})
            if status != 201:
                sys.exit("creating a user answered %d %s" % (status, body))
            if not first:
                ids.append(json.loads(body)["id"])
        bo = sign_in(port, "bo@example.com", "bo password 1")

        links = "/api/int/v1/clusters/%s/user_links/batch/" % cluster
        counts = collections.Counter()
        per_route = collections.defaultdict(collections.Counter)
        samples = {}
        lock = threading.Lock()
        start = threading.Barrier(a.writers + 1)
        stop_at = [0.0]

        def writer(n):
            rng = random.Random(a.seed * 1000 + n)
            cl = Client(port, ada if n % 2 == 0 else bo)
            start.wait()
            while time.time() < stop_at[0]:
                kind = rng.randrange(4)
                cluster_user = rng.choice(["ops", "dev"])
                if kind == 0:
                    route = "POST users/:id/cluster_links/batch"
                    req = ("POST", "/api/int/v1/users/%d/cluster_links/batch" % rng.choice(ids),
                           [{"cluster_id": cluster, "cluster_user": cluster_user}])
                elif kind == 1:
                    route = "POST clusters/:id/user_links/batch/:cluster_user"
                    shuffled = ids[:]
                    rng.shuffle(shuffled)
                    req = ("POST", links + cluster_user, [{"user_id": i} for i in shuffled])
                elif kind == 2:
                    route = "DELETE clusters/:id/user_links/batch/:cluster_user"
                    req = ("DELETE", links + cluster_user, None)
                else:
                    route = "PUT users/:id"
                    req = ("PUT", "/api/int/v1/users/%d" % rng.choice(ids), {"first_name": "Round %d" % rng.randrange(1000)})
                try:
                    status, body, r = cl.do(*req)
                    retry_after = r.getheader("Retry-After")
                except (OSError, http.client.HTTPException) as e:
                    status, body, retry_after = "no answer", str(e), None
                key = str(status) + (" (Retry-After: %s)" % retry_after if retry_after else "")
                with lock:
                    counts[key] += 1
                    per_route[route][key] += 1
                    if not (isinstance(status, int) and status < 400):
                        samples.setdefault((route, key), body[:300])

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(a.writers)]
        for t in threads:
            t.start()
        stop_at[0] = time.time() + a.seconds
        start.wait()
        for t in threads:
            t.join()
        running = server.poll() is None
        time.sleep(0.2)
        log.flush()
        text = open(log_path, errors="replace").read()

        total = sum(counts.values())
        five = sum(n for k, n in counts.items() if k.startswith("5") or k == "no answer")
        print("store %s, %d writers for %gs, %d users, console %s" % (a.store, a.writers, a.seconds, a.users, console))
        print("requests: %d, 5xx or no answer: %d" % (total, five))
        print("by status: " + ", ".join("%s x %d" % (k, n) for k, n in sorted(counts.items())))
        for route in sorted(per_route):
            print("  %-52s %s" % (route, ", ".join("%s x %d" % (k, n) for k, n in sorted(per_route[route].items()))))
        print("log: %d runs again, %d answered 5xx, %d 'Deadlock found'/'deadlock detected', %d duplicate-key" % (
            len(re.findall(r"running the request again", text)),
            len(re.findall(r"answered 5\d\d", text)),
            len(re.findall(r"Deadlock found|deadlock detected", text)),
            len(re.findall(r"Duplicate entry|duplicate key|UNIQUE constraint", text))))
        for (route, key), body in sorted(samples.items()):
            print("  a %s answer of %s: %s" % (key, route, body))
        for line in re.findall(r"^.*(?:answered 5\d\d|running the request again).*$", text, re.M)[:3]:
            print("  log: " + line[:400])
        print("console still running: %s" % ("yes" if running else "no"))
        return 1 if five or not running else 0
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if store is not None:
            try:
                store.drop()
            except (subprocess.CalledProcessError, OSError):
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
