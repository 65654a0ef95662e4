#!/usr/bin/env python3
"""orvan-dispatch on PostgreSQL: jobs per second from the post to the
printed record with 1, 2 and 3 dispatchers on one PostgreSQL, against one
dispatcher on SQLite, in one run; and the time from a dispatcher's SIGKILL
until another publishes the jobs it held, against the lease.

One set of processes for the whole run: a PostgreSQL server started as a
plain process (tests/cloud/pg_harness.py: initdb, pg_ctl, fsync on), a
mosquitto (tests/cloud/broker.py), SHOPS agents with PRINTERS simulators
each (--print-output /dev/null). Every address is on 127.0.0.0/8.

Throughput, rounds of JOBS raw jobs of SIZE bytes; in each round the four
sides in a fresh random order, each with dispatchers started for it:

  sqlite-1:  one dispatcher, its own SQLite file.
  pg-N:      N dispatchers (N = 1, 2, 3) on one database, emptied before
             the side; the THREADS keep-alive clients post round-robin
             across the N.

The clock runs from the first post until the first dispatcher's counts
(GET /v1/shops, polled every 10 ms) say every job printed: the record the
chain's backend reads. Reported per side: jobs/s (median of the rounds),
the posts' own rate, commits per job, and the CPU per job of each part
(the dispatchers, the PostgreSQL server's processes, the broker, the
agents), which says where the time goes. Target: pg-3 >= 2x pg-1.

Takeover, KILLS rounds: a shop that is away (no agent), so that its job
stays pending and is published every 300 ms by the dispatcher that holds
its printer; a second dispatcher started beside it; the holder SIGKILLed;
the seconds until the job is published again (by the second, once the
lease ran out). Target: p95 <= lease + 2 s.

  bench/dispatch_pg_bench.py --agent build/tools/agent/orvan-agent \\
      --sim build/tools/orvan-printer-sim --dispatch build/tools/dispatch/orvan-dispatch
"""

import argparse
import json
import os
import random
import shutil
import statistics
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
import cloud_bench  # noqa: E402
import dispatch_harness  # noqa: E402
import pg_harness  # noqa: E402

WAIT_S = 300


def pg_pids(pg):
    """The PostgreSQL server's processes: the postmaster and its children."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        master = int(f.readline())
    pids = {"postgres": master}
    try:
        with open("/proc/%d/task/%d/children" % (master, master)) as f:
            for i, p in enumerate(f.read().split()):
                pids["postgres %d" % i] = int(p)
    except OSError:
        pass
    return pids


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.agents, self.sims, self.broker, self.pg = [], None, None, None
        self.dispatchers = []
        self.shops = ["shop-%04d" % (i + 1) for i in range(args.shops)]
        self.printers = ["p%d" % i for i in range(args.printers)]
        self.places = [(s, p) for p in self.printers for s in self.shops]
        dispatch_harness.DISPATCH = args.dispatch
        try:
            self.pg = pg_harness.Postgres().start().setup()
            self.sims = agent_bench.Sims(args.sim, work, args.shops * args.printers)
            # Past mosquitto's default of 1000 messages queued for one
            # client it drops the rest: the records of a dispatcher that
            # falls behind at full load would be lost to the measure.
            self.broker = broker_mod.Broker(work, extra=["max_queued_messages 1000000"])
            self.broker.start()
            for i, shop in enumerate(self.shops):
                addresses = self.sims.addresses[i * args.printers:(i + 1) * args.printers]
                cmd = [args.agent, "--db", os.path.join(work, shop + ".db"), "--listen", "127.0.0.1:0",
                       "--log-level", "quiet", "--mqtt", self.broker.url, "--shop", shop]
                cmd += sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(self.printers, addresses)), [])
                self.agents.append(agent_bench.Agent(cmd, work, shop + ".log"))
        except BaseException:
            self.stop()
            raise

    def start_dispatchers(self, side, extra=()):
        kind, n = side.split("-")
        self.stop_dispatchers()
        if kind == "pg":
            self.pg.sql("TRUNCATE outbox_jobs, outbox_printers", pg_harness.DATABASE) if self.pg_ready() else None
        for i in range(int(n)):
            db = self.pg.url() if kind == "pg" else os.path.join(self.work, "dispatch-%d.db" % time.monotonic_ns())
            self.dispatchers.append(dispatch_harness.Dispatcher(
                self.work, self.broker.url, ["--log-level", "quiet", "--mqtt-client-id", "bench-%s-%d" % (side, i),
                                             # A group of each side's own: the SQLite side's session,
                                             # kept after it stops, would take its share of the next's.
                                             "--mqtt-share-group", "bench-%s-%d" % (side, time.monotonic_ns()),
                                             *extra], name="%s-%d" % (side, i), db=db))
        for d in self.dispatchers:
            self.wait_online(d)

    def pg_ready(self):
        return self.pg.sql("SELECT count(*) FROM pg_tables WHERE tablename = 'outbox_jobs'",
                           pg_harness.DATABASE) == "1"

    def wait_online(self, d):
        g = cloud_bench.Getter(d.host, d.port)
        end = time.monotonic() + 60
        try:
            while True:
                _, doc = g.get("/v1/shops")
                online = {s["shop"] for s in doc["shops"] if s.get("online")}
                if all(s in online for s in self.shops):
                    return
                if time.monotonic() > end:
                    raise SystemExit("the shops are not all online at %s: %s" % (d.name, doc))
                time.sleep(0.02)
        finally:
            g.close()

    def stop_dispatchers(self):
        for d in self.dispatchers:
            d.stop()
        self.dispatchers = []

    def stop(self):
        self.stop_dispatchers()
        for a in self.agents:
            a.stop()
        for part in (self.broker, self.sims):
            if part:
                part.stop()
        if self.pg:
            self.pg.close()

    def printed(self, g):
        _, doc = g.get("/v1/shops")
        return sum(s["jobs"].get("printed", 0) for s in doc["shops"])

    def commits(self):
        return sum(d.json("GET", "/v1/health")[1]["commits"] for d in self.dispatchers)

    def throughput(self, side, tag, jobs):
        """Seconds from the first post to every job printed, and of the posts alone."""
        ds = self.dispatchers
        threads = self.args.threads
        counts = split(len(jobs), threads)
        starts = [sum(counts[:i]) for i in range(threads)]
        errors = []
        posted = []

        def client(t, gate):
            posters = [cloud_bench.KeyedPoster(d.host, d.port) for d in ds]
            try:
                gate.wait()
                for n in range(starts[t], starts[t] + counts[t]):
                    shop, printer = self.places[n % len(self.places)]
                    status = posters[n % len(ds)].post("/v1/shops/%s/printers/%s/jobs" % (shop, printer),
                                                       "%s-%d" % (tag, n), jobs[n])
                    if status != 201:
                        errors.append("post %d answered %d" % (n, status))
                        return
                posted.append(time.perf_counter())
            except OSError as e:
                errors.append(str(e))
            finally:
                for p in posters:
                    p.close()

        g = cloud_bench.Getter(ds[0].host, ds[0].port)
        try:
            target = self.printed(g) + len(jobs)
            done = {}

            def watch():
                end = time.monotonic() + WAIT_S
                while self.printed(g) < target:
                    if time.monotonic() > end:
                        errors.append("not printed after %d s" % WAIT_S)
                        return
                    time.sleep(0.01)
                done["t"] = time.perf_counter()
            w = threading.Thread(target=watch)
            w.start()
            t0 = run_together(client, threads)
            w.join()
        finally:
            g.close()
        if errors:
            raise SystemExit("%s: %s" % (side, errors[:5]))
        return done["t"] - t0, max(posted) - t0

    def takeover(self, tag, lease_ms):
        """One round: the seconds from the holder's SIGKILL to the next publish."""
        fast = ["--republish-first-ms", "300", "--republish-max-ms", "300", "--lease-ms", str(lease_ms)]
        self.stop_dispatchers()
        sub = broker_mod.Subscriber(self.broker, ["orvan/v1/shops/away/printers/+/jobs"])
        try:
            a = dispatch_harness.Dispatcher(self.work, self.broker.url,
                                            ["--log-level", "quiet", "--mqtt-client-id", "bench-a-" + tag, *fast],
                                            name="take-a-" + tag, db=self.pg.url())
            self.dispatchers.append(a)
            status, _ = a.post("away", "p0", b"held", key=tag)
            if status != 201:
                raise SystemExit("takeover post answered %d" % status)
            sub.wait_for(lambda t, p, r: json.loads(p)["key"] == tag, "the first publish")
            b = dispatch_harness.Dispatcher(self.work, self.broker.url,
                                            ["--log-level", "quiet", "--mqtt-client-id", "bench-b-" + tag, *fast],
                                            name="take-b-" + tag, db=self.pg.url())
            self.dispatchers.append(b)
            time.sleep(1.0)
            seen = len(sub.snapshot())
            killed = time.monotonic()
            a.kill()
            self.dispatchers.remove(a)
            sub.wait_for(lambda t, p, r: json.loads(p)["key"] == tag, "a publish after the kill", seconds=lease_ms / 1000 + 30,
                         after=seen + 1)
            return time.monotonic() - killed
        finally:
            sub.close()


def cpu_summary(cpu, jobs):
    groups = {}
    for name, v in cpu.items():
        group = name.split(" ")[0]
        if group in ("pg-1", "pg-2", "pg-3", "sqlite-1"):
            group = "dispatchers"
        groups[group] = groups.get(group, 0.0) + v["cpu_s"]
    return {k: v * 1000 / jobs for k, v in groups.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--dispatch", required=True)
    ap.add_argument("--shops", type=int, default=10)
    ap.add_argument("--printers", type=int, default=2, help="printers a shop")
    ap.add_argument("--threads", type=int, default=24, help="HTTP clients posting")
    ap.add_argument("--jobs", type=int, default=6000, help="jobs a round")
    ap.add_argument("--size", type=int, default=512, help="bytes a job")
    ap.add_argument("--repeat", type=int, default=3, help="throughput rounds")
    ap.add_argument("--kills", type=int, default=10, help="takeover rounds")
    ap.add_argument("--lease-ms", type=int, default=10000, help="the lease in the takeover rounds")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.smoke:
        args.jobs, args.repeat, args.kills, args.lease_ms, args.shops = 60, 1, 1, 1000, 2
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="orvan-pg-bench-")
    sides = ["sqlite-1", "pg-1", "pg-2", "pg-3"]
    rounds, kills = [], []
    run = None
    try:
        run = Run(args, work)
        for r in range(args.repeat):
            order = list(sides)
            rng.shuffle(order)
            rec = {"order": order, "jobs_per_s": {}, "posts_per_s": {}, "commits_per_job": {}, "cpu_ms_per_job": {}}
            for side in order:
                run.start_dispatchers(side)
                warm = [job(n, args.size) for n in range(100)]
                run.throughput(side, "w%d-%s" % (r, side), warm)
                jobs = [job(r * args.jobs + n, args.size) for n in range(args.jobs)]
                pids = {"%s %d" % (side, i): d.proc.pid for i, d in enumerate(run.dispatchers)}
                pids.update({k: v for k, v in pg_pids(run.pg).items()})
                pids["broker"] = run.broker.proc.pid
                pids.update({"agents %d" % i: a.proc.pid for i, a in enumerate(run.agents)})
                commits = run.commits()
                wal = run.pg.sql("SELECT pg_current_wal_lsn()")
                meter = cloud_bench.CpuMeter(pids)
                probe = cloud_bench.SyncProbe(work)
                seconds, post_seconds = run.throughput(side, "r%d-%s" % (r, side), jobs)
                syncs = probe.stop()
                cpu = meter.done()
                rec.setdefault("wal_bytes_per_job", {})[side] = float(run.pg.sql(
                    "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '%s')" % wal)) / len(jobs)
                rec.setdefault("disk_fdatasync_ms_p50", {})[side] = percentile(syncs, 50) if syncs else None
                rec["jobs_per_s"][side] = len(jobs) / seconds
                rec["posts_per_s"][side] = len(jobs) / post_seconds
                rec["commits_per_job"][side] = (run.commits() - commits) / len(jobs)
                rec["cpu_ms_per_job"][side] = cpu_summary(cpu, len(jobs))
            rounds.append(rec)
            print("round %d: " % (r + 1) + "  ".join("%s %6.0f jobs/s" % (s, rec["jobs_per_s"][s]) for s in sides),
                  flush=True)
        for k in range(args.kills):
            kills.append(run.takeover("take%d-%d" % (k, time.monotonic_ns()), args.lease_ms))
            print("takeover %d: published again %.2f s after the SIGKILL (lease %.1f s)"
                  % (k + 1, kills[-1], args.lease_ms / 1000), flush=True)
    finally:
        if run:
            run.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = {s: statistics.median(r["jobs_per_s"][s] for r in rounds) for s in sides}
    posts = {s: statistics.median(r["posts_per_s"][s] for r in rounds) for s in sides}
    commits = {s: statistics.median(r["commits_per_job"][s] for r in rounds) for s in sides}
    print("dispatch_pg_bench: %d shops x %d printers, %d clients, %d jobs of %d bytes a round, %d rounds%s"
          % (args.shops, args.printers, args.threads, args.jobs, args.size, args.repeat,
             " (smoke: figures mean nothing)" if args.smoke else ""))
    for s in sides:
        cpu = {}
        for r in rounds:
            for k, v in r["cpu_ms_per_job"][s].items():
                cpu.setdefault(k, []).append(v)
        parts = ", ".join("%s %.3f" % (k, statistics.median(v)) for k, v in sorted(cpu.items()))
        wal = statistics.median(r["wal_bytes_per_job"][s] for r in rounds)
        sync = statistics.median(r["disk_fdatasync_ms_p50"][s] or 0 for r in rounds)
        print("  %-8s %7.0f jobs/s post to printed (posts alone %7.0f/s), %.3f commits a job, PostgreSQL's log %.0f "
              "bytes a job, the disk's fdatasync meanwhile p50 %.2f ms; CPU ms a job: %s"
              % (s, med[s], posts[s], commits[s], wal, sync, parts))
    print("  pg-3 / pg-1 %.2f (target >= 2); pg-1 / sqlite-1 %.2f" % (med["pg-3"] / med["pg-1"],
                                                                     med["pg-1"] / med["sqlite-1"]))
    if kills:
        print("  takeover after SIGKILL, %d rounds: p50 %.2f s, p95 %.2f s, max %.2f s (lease %.1f s; target p95 <= "
              "lease + 2 s)" % (len(kills), percentile(kills, 50), percentile(kills, 95), max(kills),
                                args.lease_ms / 1000))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rounds": rounds, "jobs_per_s": med, "posts_per_s": posts, "commits_per_job": commits,
                       "takeover_s": kills, "lease_ms": args.lease_ms}, f, indent=2)


if __name__ == "__main__":
    main()
