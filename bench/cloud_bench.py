#!/usr/bin/env python3
"""Jobs per second from the cloud to the printers, through a real broker,
against the same jobs posted to the shops' agents directly; the latency of
one job from the dispatcher's post to its printed record; and the time to
deliver again after the broker is SIGKILLed. One run, one set of processes:
a mosquitto (/usr/sbin/mosquitto as a plain process, set_tcp_nodelay true,
started by tests/cloud/broker.py), SHOPS agents with PRINTERS simulators
each, one orvan-dispatch. Every address is on 127.0.0.0/8.

Throughput, rounds of JOBS raw jobs of SIZE bytes, the same bytes on both
sides, the two sides in a fresh random order each round:

  cloud:  THREADS keep-alive clients post each job to the dispatcher
          (POST /v1/shops/{shop}/printers/{p}/jobs, Idempotency-Key). The
          dispatcher commits it, publishes it; the broker hands it to the
          shop's agent, which commits it, publishes queued, prints it
          (status, send, status), commits printed and publishes that; the
          dispatcher commits each record. The clock stops when the
          dispatcher's counts (GET /v1/shops, polled every 10 ms) say every
          job printed: the record the chain's backend reads, so the state's
          way back is in the time, as the backend waits for it.
  http:   the same THREADS clients post the same bytes to the agents
          themselves (POST /v1/printers/{p}/jobs, Idempotency-Key). The
          clock stops when no agent has a job left (GET /v1/printers,
          polled every 10 ms): the agent's own record says printed.

Reported: cloud / http, the median of the rounds' own ratios (target >= 0.5).

Latency, at a moderate load (RATE jobs a second, paced, well below the
saturated rate): for each job, from just before its post is written to the
dispatcher until its printed event arrives on the dispatcher's /v1/events;
p50 and p99 (target p99 <= 50 ms with no faults). The same at the same rate
straight to the agents (their /v1/events), for what the cloud adds. Where a
job's time goes, from the dispatcher's and the agent's records (their
millisecond clocks, one machine): the dispatcher's post to its publish; the
broker and the agent's intake to the job stored at the shop; the shop's own
work to printed; the printed record's way back to the dispatcher's commit.

Broker kill: KILLS rounds of SIGKILL to the broker, one job posted to the
dispatcher for every printer while it is down, the broker started again on
the same address and port; the seconds from the kill (and from the broker
listening again) until the dispatcher's record of every one says printed.

Runs inside a network namespace of its own (unshare -rn) unless --host-net.
--smoke: a token amount of each, only to show that it runs; the figures mean
nothing and no target is checked.

  bench/cloud_bench.py --agent build/tools/agent/orvan-agent \\
      --sim build/tools/orvan-printer-sim --dispatch build/tools/dispatch/orvan-dispatch
"""

import argparse
import calendar
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "cloud"))

import agent_bench  # noqa: E402  (also puts the agent's test harness on the path)
from agent_bench import job, percentile, split, run_together  # noqa: E402
import broker as broker_mod  # noqa: E402
import dispatch_harness  # noqa: E402

POLL_S = 0.010
WAIT_S = 300


def ms_of(text):
    """Milliseconds since the epoch of an RFC 3339 time as the agent and the
    dispatcher write them (UTC, milliseconds)."""
    if not text:
        return None
    day, _, clock = text.rstrip("Z").partition("T")
    whole, _, frac = clock.partition(".")
    t = time.strptime(day + "T" + whole, "%Y-%m-%dT%H:%M:%S")
    return calendar.timegm(t) * 1000 + int((frac + "000")[:3] or 0)


class KeyedPoster:
    """A keep-alive HTTP/1.1 client of job posts with an Idempotency-Key,
    each request one write, the answer read by its Content-Length (the
    agent benchmark's client, with the key)."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def post(self, path, key, body):
        if self.sock is None:
            self.sock = socket.create_connection((self.host, self.port), timeout=60)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/octet-stream\r\n"
                "Idempotency-Key: %s\r\nContent-Length: %d\r\n\r\n"
                % (path, self.host, self.port, key, len(body))).encode()
        self.sock.sendall(head + body)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the server closed the connection")
            self.buf += chunk
        end = self.buf.index(b"\r\n\r\n") + 4
        lines = self.buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        closing = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
            elif name.lower() == "connection" and value.strip().lower() == "close":
                closing = True
        while len(self.buf) < end + length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the server closed the connection")
            self.buf += chunk
        self.buf = self.buf[end + length:]
        if closing:
            self.close()
        return status


class Getter:
    """GETs over one keep-alive connection, made again if it drops."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.c = None

    def get(self, path):
        for attempt in range(2):
            if self.c is None:
                self.c = http.client.HTTPConnection(self.host, self.port, timeout=30)
            try:
                self.c.request("GET", path)
                r = self.c.getresponse()
                data = r.read()
                return r.status, json.loads(data) if data else None
            except (OSError, http.client.HTTPException):
                self.c.close()
                self.c = None
                if attempt:
                    raise
        return None, None

    def close(self):
        if self.c:
            self.c.close()
            self.c = None


class Events:
    """A reader of one /v1/events stream: the time.perf_counter() at which
    each (key, state) was first seen. KEY_FIELD is where a job's key is
    ("key" at the dispatcher, "idempotency_key" at the agent)."""

    def __init__(self, host, port, key_field):
        self.key_field = key_field
        self.seen = {}
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.conn = http.client.HTTPConnection(host, port, timeout=60)
        self.conn.request("GET", "/v1/events")
        self.resp = self.conn.getresponse()
        if self.resp.status != 200:
            raise SystemExit("/v1/events of %s:%d answered %d" % (host, port, self.resp.status))
        # The stream's first words say it is open: past them every change
        # is delivered.
        first = self.resp.readline()
        if not first:
            raise SystemExit("/v1/events of %s:%d closed at once" % (host, port))
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        event = None
        try:
            while True:
                line = self.resp.readline()
                if not line:
                    return
                now = (time.perf_counter(), time.time())
                line = line.rstrip(b"\r\n")
                if line.startswith(b"event:"):
                    event = line[6:].strip()
                elif line.startswith(b"data:") and event == b"job":
                    try:
                        doc = json.loads(line[5:])
                    except ValueError:
                        continue
                    key = doc.get(self.key_field)
                    if key:
                        with self.cond:
                            self.seen.setdefault((key, doc.get("state")), now)
                            self.cond.notify_all()
                elif not line:
                    event = None
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            # The stream ends when close() shuts its socket under the reader
            # (http.client then fails inside its own chunk reader).
            return

    def wait_all(self, keys, state, seconds):
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                missing = [k for k in keys if (k, state) not in self.seen]
                if not missing:
                    return {k: self.seen[(k, state)][0] for k in keys}
                left = end - time.monotonic()
                if left <= 0 or not self.thread.is_alive():
                    raise SystemExit("%d of %d jobs never seen %s on the event stream: %s"
                                     % (len(missing), len(keys), state, missing[:5]))
                self.cond.wait(min(left, 0.5))

    def close(self):
        try:
            self.conn.sock and self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()
        self.thread.join(5)


TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{thread id: CPU seconds (user + system)} of every thread of PID."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state is field 3, utime 14 and stime 15 (1-based).
        out[tid] = (int(fields[11]) + int(fields[12])) / TICK
    return out


class CpuMeter:
    """The CPU time of each named process across a stretch of work: in all,
    and of its busiest thread."""

    def __init__(self, pids):
        self.pids = pids
        self.before = {name: thread_cpu(pid) for name, pid in pids.items()}

    def done(self):
        out = {}
        for name, pid in self.pids.items():
            after = thread_cpu(pid)
            used = {t: v - self.before[name].get(t, 0.0) for t, v in after.items()}
            out[name] = {"cpu_s": sum(used.values()), "busiest_thread_s": max(used.values(), default=0.0)}
        return out


class SyncProbe:
    """What the stores' disk does meanwhile: a 4 KiB write and an
    fdatasync in FOLDER every 20 ms, each sync timed, for as long as it
    runs. A commit of the agent's or the dispatcher's syncs its log the same
    way, so a slow sync here is a slow commit there."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "sync-probe.bin")
        self.times = []
        self.stop_ = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = os.open(self.path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
        try:
            for _ in range(100000):
                if self.stop_.wait(0.02):
                    return
                os.pwrite(fd, b"s" * 4096, 0)
                t0 = time.perf_counter()
                os.fdatasync(fd)
                self.times.append((time.perf_counter() - t0) * 1000)
        finally:
            os.close(fd)
            os.unlink(self.path)

    def stop(self):
        self.stop_.set()
        self.thread.join(10)
        return self.times


def spread(values):
    """The figures of a latency list, in ms."""
    return {"p50": percentile(values, 50), "p90": percentile(values, 90), "p99": percentile(values, 99),
            "p99_9": percentile(values, 99.9), "max": max(values), "over_50ms": sum(1 for v in values if v > 50),
            "count": len(values)}


class Chain:
    """The processes of one run and the ways to reach them."""

    def __init__(self, args, work, store_dir, sign_key=None):
        """SIGN_KEY: a key file of orvan-dispatch keygen; the dispatcher signs
        with it and every agent requires its signature."""
        self.args = args
        self.work = work
        self.store_dir = store_dir
        self.sims = self.broker = self.dispatcher = None
        self.agents = []
        self.shops = ["shop-%04d" % (i + 1) for i in range(args.shops)]
        self.printers = ["p%d" % i for i in range(args.printers)]
        # Every (shop index, printer) in turn: the jobs' places on both sides.
        self.places = [(s, p) for p in self.printers for s in range(len(self.shops))]
        try:
            self.sims = agent_bench.Sims(args.sim, work, args.shops * args.printers)
            self.broker = broker_mod.Broker(work)
            self.broker.start()
            for i, shop in enumerate(self.shops):
                addresses = self.sims.addresses[i * args.printers:(i + 1) * args.printers]
                cmd = [args.agent, "--db", os.path.join(store_dir, shop + ".db"), "--listen", "127.0.0.1:0",
                       "--log-level", "quiet", "--mqtt", self.broker.url, "--shop", shop]
                cmd += sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(self.printers, addresses)), [])
                if sign_key:
                    cmd += ["--trust-key", sign_key + ".pub"]
                self.agents.append(agent_bench.Agent(cmd, work, shop + ".log"))
            dispatch_harness.DISPATCH = args.dispatch
            self.dispatcher = dispatch_harness.Dispatcher(work, self.broker.url, ["--log-level", "quiet"] +
                                                          (["--sign-key", sign_key] if sign_key else []),
                                                          db=os.path.join(store_dir, "dispatch.db"))
            self.wait_online(time.time() - 3600)
        except BaseException:
            # What started before the failure is stopped here: the caller
            # has no chain to stop.
            self.stop()
            raise

    def wait_online(self, since):
        """Until the dispatcher has heard every shop say it is online since
        SINCE (epoch seconds)."""
        g = Getter(self.dispatcher.host, self.dispatcher.port)
        end = time.monotonic() + 60
        try:
            while True:
                _, doc = g.get("/v1/shops")
                shops = {s["shop"]: s for s in doc["shops"]}
                if all(shops.get(n, {}).get("online") and (ms_of(shops[n].get("seen")) or 0) >= since * 1000
                       for n in self.shops):
                    return
                if time.monotonic() > end:
                    raise SystemExit("the shops are not all online at the dispatcher: %s" % doc)
                time.sleep(0.02)
        finally:
            g.close()

    def stop(self):
        for a in self.agents:
            a.stop()
        self.agents = []
        for part in (self.dispatcher, self.broker, self.sims):
            if part:
                part.stop()
        self.dispatcher = self.broker = self.sims = None

    def pids(self):
        p = {"dispatcher": self.dispatcher.proc.pid, "broker": self.broker.proc.pid}
        for shop, a in zip(self.shops, self.agents):
            p["agent " + shop] = a.proc.pid
        return p

    # ------------------------------------------------------------ the sides

    def cloud_path(self, n):
        s, p = self.places[n % len(self.places)]
        return "/v1/shops/%s/printers/%s/jobs" % (self.shops[s], p)

    def http_target(self, n):
        s, p = self.places[n % len(self.places)]
        return self.agents[s], "/v1/printers/%s/jobs" % p

    def post_many(self, side, tag, jobs, threads):
        """THREADS clients post JOBS on SIDE with keys TAG-n; returns the
        time.perf_counter() at which they were let go."""
        counts = split(len(jobs), threads)
        starts = [sum(counts[:i]) for i in range(threads)]
        errors = []

        def client(t, gate):
            posters = {}
            try:
                gate.wait()
                for n in range(starts[t], starts[t] + counts[t]):
                    if side == "cloud":
                        where, path = self.dispatcher, self.cloud_path(n)
                    else:
                        where, path = self.http_target(n)
                    c = posters.get(id(where))
                    if c is None:
                        c = posters[id(where)] = KeyedPoster(where.host, where.port)
                    status = c.post(path, "%s-%d" % (tag, n), jobs[n])
                    if status != 201:
                        errors.append("%s post %d answered %d" % (side, n, status))
                        return
            except OSError as e:
                errors.append("%s: %s" % (side, e))
            finally:
                for c in posters.values():
                    c.close()

        t0 = run_together(client, threads)
        if errors:
            raise SystemExit("posts failed: %s" % errors[:5])
        return t0

    def printed_at_dispatcher(self, g):
        _, doc = g.get("/v1/shops")
        return sum(s["jobs"].get("printed", 0) for s in doc["shops"])

    def run_cloud(self, tag, jobs):
        g = Getter(self.dispatcher.host, self.dispatcher.port)
        try:
            target = self.printed_at_dispatcher(g) + len(jobs)
            t0 = self.post_many("cloud", tag, jobs, self.args.threads)
            end = time.monotonic() + WAIT_S
            while self.printed_at_dispatcher(g) < target:
                if time.monotonic() > end:
                    raise SystemExit("cloud: jobs not printed after %d s" % WAIT_S)
                time.sleep(POLL_S)
            return time.perf_counter() - t0
        finally:
            g.close()

    def run_http(self, tag, jobs):
        getters = [Getter(a.host, a.port) for a in self.agents]
        try:
            t0 = self.post_many("http", tag, jobs, self.args.threads)
            end = time.monotonic() + WAIT_S
            while True:
                if all(all(p["queued"] == 0 for p in g.get("/v1/printers")[1]["printers"]) for g in getters):
                    break
                if time.monotonic() > end:
                    raise SystemExit("http: jobs left after %d s" % WAIT_S)
                time.sleep(POLL_S)
            return time.perf_counter() - t0
        finally:
            for g in getters:
                g.close()

    # ------------------------------------------------------------ latency

    def paced(self, side, tag, jobs, rate, posters=4):
        """Posts JOBS at RATE a second in all, open loop (each job at its own
        time, whether or not the one before was answered), from POSTERS
        threads; the perf_counter() just before each post was written."""
        sent = {}
        errors = []
        t_start = time.perf_counter() + 0.05

        def poster(t):
            conns = {}
            try:
                for n in range(t, len(jobs), posters):
                    due = t_start + n / rate
                    wait = due - time.perf_counter()
                    if wait > 0:
                        time.sleep(wait)
                    if side == "cloud":
                        where, path = self.dispatcher, self.cloud_path(n)
                    else:
                        where, path = self.http_target(n)
                    c = conns.get(id(where))
                    if c is None:
                        c = conns[id(where)] = KeyedPoster(where.host, where.port)
                    key = "%s-%d" % (tag, n)
                    sent[key] = (time.perf_counter(), time.time())
                    status = c.post(path, key, jobs[n])
                    if status != 201:
                        errors.append("%s post %d answered %d" % (side, n, status))
                        return
            except OSError as e:
                errors.append(str(e))
            finally:
                for c in conns.values():
                    c.close()

        ts = [threading.Thread(target=poster, args=(t,)) for t in range(posters)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        if errors:
            raise SystemExit("paced posts failed: %s" % errors[:5])
        return sent

    def latency_cloud(self, tag, jobs, rate):
        ev = Events(self.dispatcher.host, self.dispatcher.port, "key")
        try:
            sent = self.paced("cloud", tag, jobs, rate)
            done = ev.wait_all(list(sent), "printed", WAIT_S)
        finally:
            ev.close()
        lat = [(done[k] - sent[k][0]) * 1000 for k in sent]
        seen_wall = {k: ev.seen[(k, "printed")][1] for k in sent}
        return lat, self.breakdown(tag, len(jobs), {k: v[1] for k, v in sent.items()}, seen_wall)

    def latency_http(self, tag, jobs, rate):
        evs = [Events(a.host, a.port, "idempotency_key") for a in self.agents]
        try:
            sent = self.paced("http", tag, jobs, rate)
            done = {}
            for s, ev in enumerate(evs):
                mine = [k for k in sent if self.places[int(k.rsplit("-", 1)[1]) % len(self.places)][0] == s]
                done.update(ev.wait_all(mine, "printed", WAIT_S))
        finally:
            for ev in evs:
                ev.close()
        return [(done[k] - sent[k][0]) * 1000 for k in sent]

    def breakdown(self, tag, count, sent_wall, seen_wall):
        """Medians and p99s (ms) of the legs of the jobs TAG-0..count-1,
        from the dispatcher's and the agents' records, and at the ends from
        the wall clock of the post's write (SENT_WALL) and of the printed
        event's arrival (SEEN_WALL)."""
        g = Getter(self.dispatcher.host, self.dispatcher.port)
        agents = [Getter(a.host, a.port) for a in self.agents]
        legs = {"post": [], "publish": [], "to_shop": [], "at_shop": [], "back": [], "event": []}
        try:
            for shop_i, shop in enumerate(self.shops):
                _, doc = g.get("/v1/shops/%s/jobs?limit=1000" % shop)
                mine = {j["key"]: j for j in doc["jobs"] if j["key"].startswith(tag + "-")}
                _, adoc = agents[shop_i].get("/v1/jobs?limit=1000")
                at_shop = {j["idempotency_key"]: j for j in adoc.get("jobs", []) if j.get("idempotency_key")}
                for key, j in mine.items():
                    a = at_shop.get(key)
                    created, published = ms_of(j["created"]), ms_of(j["last_published"])
                    shop_printed, applied = ms_of(j["shop_updated"]), ms_of(j["updated"])
                    if j["publishes"] != 1 or None in (published, shop_printed) or not a:
                        continue
                    stored = ms_of(a["created"])
                    legs["post"].append(created - sent_wall[key] * 1000)
                    legs["event"].append(seen_wall[key] * 1000 - applied)
                    legs["publish"].append(published - created)
                    legs["to_shop"].append(stored - published)
                    legs["at_shop"].append(shop_printed - stored)
                    legs["back"].append(applied - shop_printed)
        finally:
            g.close()
            for a in agents:
                a.close()
        n = len(legs["publish"])
        out = {k: (statistics.median(v) if v else None) for k, v in legs.items()}
        out.update({k + "_p99": (percentile(v, 99) if v else None) for k, v in legs.items()})
        out["jobs"] = n
        out["of"] = count
        return out

    # ------------------------------------------------------------ broker kill

    def broker_kill(self, tag, size):
        """SIGKILL, a job for every printer posted at once, a start on the
        same port; seconds from the kill and from the new broker's listen
        until each job's record printed."""
        g = Getter(self.dispatcher.host, self.dispatcher.port)
        try:
            t_kill = time.perf_counter()
            self.broker.kill()
            keys = []
            for n, (s, p) in enumerate(self.places):
                key = "%s-%d" % (tag, n)
                c = KeyedPoster(self.dispatcher.host, self.dispatcher.port)
                try:
                    status = c.post(self.cloud_path(n), key, job(900000 + n, size))
                finally:
                    c.close()
                if status != 201:
                    raise SystemExit("post during the kill answered %d" % status)
                keys.append((self.shops[s], key))
            t_post = time.perf_counter()
            up_wall = time.time()
            self.broker.start()
            t_up = time.perf_counter()
            times = []
            end = time.monotonic() + 60
            for shop, key in keys:
                while True:
                    _, j = g.get("/v1/shops/%s/jobs/%s" % (shop, key))
                    if j and j["state"] == "printed":
                        times.append(time.perf_counter())
                        break
                    if j and j["state"] in ("failed", "rejected", "expired", "canceled"):
                        raise SystemExit("after the kill %s ended %s" % (key, j["state"]))
                    if time.monotonic() > end:
                        raise SystemExit("after the kill %s not printed in 60 s: %s" % (key, j))
                    time.sleep(0.005)
            last = max(times)
        finally:
            g.close()
        # Steady again before anything else: every shop back and heard.
        self.wait_online(up_wall)
        return {"from_kill_s": last - t_kill, "from_listen_s": last - t_up, "down_s": t_up - t_kill,
                "posts_while_down_s": t_post - t_kill, "jobs": len(keys)}


def run(args):
    work = tempfile.mkdtemp(prefix="orvan-cloud-bench-")
    store_dir = tempfile.mkdtemp(prefix="orvan-cloud-bench-stores-", dir=args.store_dir) if args.store_dir else work
    rng = random.Random(args.seed)
    chain = None
    try:
        chain = Chain(args, work, store_dir)
        # Unmeasured: caches, the stores' first pages, the simulators' workers.
        warm = [job(n, args.size) for n in range(min(200, args.jobs))]
        chain.run_cloud("warm-c", warm)
        chain.run_http("warm-h", warm)
        rounds = []
        for r in range(args.repeat):
            jobs = [job(r * args.jobs + n, args.size) for n in range(args.jobs)]
            order = ["cloud", "http"]
            rng.shuffle(order)
            seconds, cpu = {}, {}
            for side in order:
                tag = "r%d-%s" % (r, side[0])
                meter = CpuMeter(chain.pids())
                seconds[side] = chain.run_cloud(tag, jobs) if side == "cloud" else chain.run_http(tag, jobs)
                cpu[side] = meter.done()
            rates = {side: len(jobs) / s for side, s in seconds.items()}
            rec = {"order": order, "jobs_per_s": rates, "cloud_to_http": seconds["http"] / seconds["cloud"],
                   "seconds": seconds, "cpu": cpu}
            rounds.append(rec)
            print("round %d (%s): cloud %6.0f  http %6.0f jobs/s   cloud/http %.2f"
                  % (r + 1, " ".join(order), rates["cloud"], rates["http"], rec["cloud_to_http"]), flush=True)

        lat_jobs = [job(10 ** 7 + n, args.size) for n in range(args.latency_jobs)]
        order = ["cloud", "http"]
        rng.shuffle(order)
        lat, syncs = {}, {}
        legs = None
        for side in order:
            probe = SyncProbe(store_dir)
            try:
                if side == "cloud":
                    lat["cloud"], legs = chain.latency_cloud("lat-c", lat_jobs, args.rate)
                else:
                    lat["http"] = chain.latency_http("lat-h", lat_jobs, args.rate)
            finally:
                syncs[side] = probe.stop()
            print("latency %s at %d jobs/s: p50 %.2f ms, p99 %.2f ms; the disk's fdatasync meanwhile p50 %.2f, "
                  "p99 %.2f ms" % (side, args.rate, percentile(lat[side], 50), percentile(lat[side], 99),
                                   percentile(syncs[side], 50), percentile(syncs[side], 99)), flush=True)

        kills = []
        for k in range(args.kills):
            kills.append(chain.broker_kill("kill%d" % k, args.size))
            print("broker kill %d: every job printed %.2f s after the kill, %.2f s after the broker listened again"
                  % (k + 1, kills[-1]["from_kill_s"], kills[-1]["from_listen_s"]), flush=True)
        health = dispatch_harness.Dispatcher.json(chain.dispatcher, "GET", "/v1/health")[1]
    finally:
        if chain:
            chain.stop()
        if not os.environ.get("ORVAN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
            if store_dir != work:
                shutil.rmtree(store_dir, ignore_errors=True)

    cloud, direct = spread(lat["cloud"]), spread(lat["http"])
    result = {
        "shops": args.shops, "printers_per_shop": args.printers, "threads": args.threads,
        "jobs_per_round": args.jobs, "job_bytes": args.size, "store_dir": args.store_dir or "(the work folder)",
        "rounds": rounds,
        "cloud_jobs_per_s": statistics.median(r["jobs_per_s"]["cloud"] for r in rounds),
        "http_jobs_per_s": statistics.median(r["jobs_per_s"]["http"] for r in rounds),
        "cloud_to_http": statistics.median(r["cloud_to_http"] for r in rounds),
        "latency_rate": args.rate, "latency_jobs": args.latency_jobs,
        "cloud_latency_ms": cloud, "http_latency_ms": direct,
        "disk_fdatasync_ms": {side: spread(v) if v else None for side, v in syncs.items()},
        "legs_ms": legs, "broker_kills": kills, "dispatcher_health": health,
    }
    if kills:
        result["kill_from_kill_s_median"] = statistics.median(k["from_kill_s"] for k in kills)
        result["kill_from_listen_s_median"] = statistics.median(k["from_listen_s"] for k in kills)
    print("cloud_bench: %d shops x %d printers, %d threads, %d jobs of %d bytes a round, %d rounds, stores in %s%s"
          % (args.shops, args.printers, args.threads, args.jobs, args.size, args.repeat, result["store_dir"],
             " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  cloud  %8.0f jobs/s (median): dispatcher post -> broker -> agent -> printed in the dispatcher's record"
          % result["cloud_jobs_per_s"])
    print("  http   %8.0f jobs/s (median): the agents' own POST -> printed in the agent's record"
          % result["http_jobs_per_s"])
    print("  cloud / http %.2f  (median of the rounds' ratios; target >= 0.5)" % result["cloud_to_http"])
    print("  CPU of each process in the throughput rounds, ms a job: all its threads / its busiest thread"
          " (the busiest thread's share of the side's wall time)")
    for side in ("cloud", "http"):
        names = rounds[0]["cpu"][side].keys()
        wall = sum(r["seconds"][side] for r in rounds)
        count = args.jobs * len(rounds)
        parts = []
        for name in names:
            all_s = sum(r["cpu"][side][name]["cpu_s"] for r in rounds)
            busiest = sum(r["cpu"][side][name]["busiest_thread_s"] for r in rounds)
            parts.append("%s %.3f / %.3f (%.0f%%)" % (name, all_s * 1000 / count, busiest * 1000 / count,
                                                    100 * busiest / wall))
        print("    %-5s %s" % (side, ";  ".join(parts)))
    print("  latency at %d jobs/s, post to printed, ms:" % args.rate)
    for name, l in (("cloud", cloud), ("http", direct)):
        print("    %-5s p50 %6.2f  p90 %6.2f  p99 %6.2f  p99.9 %6.2f  max %6.2f  over 50 ms: %d of %d%s"
              % (name, l["p50"], l["p90"], l["p99"], l["p99_9"], l["max"], l["over_50ms"], l["count"],
                 "   (target p99 <= 50 ms)" if name == "cloud" else ""))
    for side, v in syncs.items():
        if v:
            d = spread(v)
            print("    the stores' disk meanwhile (%s), one fdatasync: p50 %.2f  p99 %.2f  max %.2f ms (%d syncs)"
                  % (side, d["p50"], d["p99"], d["max"], d["count"]))
    if legs and legs["jobs"]:
        print("  the legs of a cloud job, ms, median / p99 (records' millisecond clocks, %d of %d jobs):"
              % (legs["jobs"], legs["of"]))
        for key, words in (("post", "client's write to the dispatcher's post handler"),
                           ("publish", "dispatcher: post to publish (its commit, the outbox's turn)"),
                           ("to_shop", "broker + agent intake: publish to stored at the shop"),
                           ("at_shop", "shop: stored to printed (commits, status, send, status)"),
                           ("back", "printed record back: shop's time to dispatcher's apply"),
                           ("event", "dispatcher: apply (its commit) to the event at the client")):
            print("    %-64s %6.1f / %6.1f" % (words, legs[key], legs[key + "_p99"]))
    if kills:
        print("  broker SIGKILL, %d rounds: every job printed %.2f s after the kill (median; max %.2f), "
              "%.2f s after the broker listened again" % (
                  len(kills), result["kill_from_kill_s_median"], max(k["from_kill_s"] for k in kills),
                  result["kill_from_listen_s_median"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)


def enter_namespace():
    """Runs this script again inside a network namespace of its own."""
    env = dict(os.environ, ORVAN_CLOUD_BENCH_NETNS="1")
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.call(["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv], env=env)


def chain_arguments(ap):
    """The options of a Chain and its rounds, which bench/signing_bench.py
    takes too."""
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--dispatch", required=True, help="orvan-dispatch")
    ap.add_argument("--shops", type=int, default=2)
    ap.add_argument("--printers", type=int, default=2, help="printers a shop")
    ap.add_argument("--threads", type=int, default=16, help="HTTP clients on either side")
    ap.add_argument("--jobs", type=int, default=4000, help="jobs a round")
    ap.add_argument("--size", type=int, default=2048, help="bytes a job")
    ap.add_argument("--seed", type=int, default=None, help="of the sides' order")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    chain_arguments(ap)
    ap.add_argument("--repeat", type=int, default=5, help="throughput rounds")
    ap.add_argument("--rate", type=int, default=100, help="jobs a second for the latency")
    ap.add_argument("--latency-jobs", type=int, default=1000)
    ap.add_argument("--kills", type=int, default=5, help="broker SIGKILL rounds")
    ap.add_argument("--store-dir", help="where the agents' and the dispatcher's stores are made (default: the "
                    "work folder under $TMPDIR); a tmpfs here takes the disk's syncs out of the figures")
    args = ap.parse_args()
    if args.smoke:
        args.jobs, args.repeat, args.latency_jobs, args.rate, args.kills = 40, 1, 20, 50, 1
    if not args.host_net and not os.environ.get("ORVAN_CLOUD_BENCH_NETNS"):
        sys.exit(enter_namespace())
    run(args)


if __name__ == "__main__":
    main()
