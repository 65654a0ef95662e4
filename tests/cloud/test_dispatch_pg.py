"""orvan-dispatch on PostgreSQL, several of them on one database: a real
server (pg_harness.py), a real mosquitto (broker.py), the dispatchers as
processes. The same key posted to two at once makes one job; a printer's
lease is taken over after its holder's SIGKILL, and not before; three
dispatchers started at once migrate once; a bad database URL is one clear
line and exit 1; a database that goes away makes posts 503 at once, stores
nothing half-done, and comes back without a restart; every dispatcher's
event stream shows every job's changes; a dispatcher killed and left down
holds back no shop's records. The chain on PostgreSQL is test_chain_pg.py.
"""

import http.client
import json
import os
import subprocess
import threading
import time
import unittest

import dispatch_harness as h
import pg_harness
from dispatch_harness import DispatchTestCase, wait_until

import harness as agents

JOBS = "orvan/v1/shops/+/printers/+/jobs"


class PgTestCase(DispatchTestCase):
    def setUp(self):
        super().setUp()
        self.pg = self.keep(pg_harness.Postgres()).start().setup()
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()
        self.count = 0

    def dispatcher(self, *args, name=None, url=None):
        self.count += 1
        name = name or "d%d" % self.count
        return self.keep(h.Dispatcher(self.work, self.broker.url,
                                      ["--mqtt-client-id", "orvan-dispatch-" + name, "--log-level", "quiet",
                                       *args], name=name, db=url or self.pg.url()))

    def start_process(self, args):
        return subprocess.Popen([h.DISPATCH, "--mqtt", self.broker.url, "--listen", "127.0.0.1:0", *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Events:
    """One /v1/events stream, its job events' documents kept."""

    def __init__(self, d):
        self.conn = http.client.HTTPConnection(d.host, d.port, timeout=60)
        self.conn.request("GET", "/v1/events")
        self.resp = self.conn.getresponse()
        self.jobs = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        kind = None
        try:
            for raw in self.resp.fp:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: ") and kind == "job":
                    with self.cond:
                        self.jobs.append(json.loads(line[6:]))
                        self.cond.notify_all()
        except (OSError, ValueError):
            pass

    def wait(self, predicate, what, seconds=h.WAIT):
        end = time.monotonic() + seconds
        with self.cond:
            while not any(predicate(j) for j in self.jobs):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no event: %s (%d seen)" % (what, len(self.jobs)))
                self.cond.wait(min(left, 0.5))

    def __exit__(self, *exc):
        self.conn.close()


class SeveralDispatchers(PgTestCase):
    def test_a_bad_database_gives_one_clear_line_and_exit_1(self):
        url_file = os.path.join(self.work, "db-url")
        with open(url_file, "w") as f:
            f.write(self.pg.url(password="wrong-password") + "\n")
        cases = [
            (["--db", "postgresql://orvan:" + pg_harness.PASSWORD + "@127.0.0.1:notaport/orvan"],
             "not a PostgreSQL URL"),
            (["--db", self.pg.url().replace(str(self.pg.port), str(pg_harness.free_port()))],
             "cannot reach the database"),
            (["--db", self.pg.url(password="wrong-password")], "the database refused the login"),
            (["--db-url-file", url_file], "the database refused the login"),
            (["--db", self.pg.url(database="nosuchdb")], "no such database"),
        ]
        for args, words in cases:
            started = time.monotonic()
            p = self.start_process(args)
            try:
                out, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                self.fail("%s: still running after 30 s" % args)
            text = err.decode("utf-8", "replace")
            self.assertEqual(p.returncode, 1, (args, text))
            self.assertLess(time.monotonic() - started, 30, args)
            lines = [line for line in text.splitlines() if line.strip()]
            self.assertEqual(len(lines), 1, (args, text))
            self.assertIn(words, lines[0], args)
            for secret in (pg_harness.PASSWORD, "wrong-password"):
                self.assertNotIn(secret, text, args)
            self.assertEqual(out, b"", args)

    def test_three_started_at_once_migrate_once(self):
        # Three processes at the same moment, then each one's listening line.
        ds = []
        threads = []
        for i in range(3):
            def start(i=i):
                ds.append(self.dispatcher(name="m%d" % i))
            t = threading.Thread(target=start)
            t.start()
            threads.append(t)
        for t in threads:
            t.join(h.WAIT * 2)
        self.assertEqual(len(ds), 3)
        self.assertEqual(self.pg.sql("SELECT version FROM outbox_schema", pg_harness.DATABASE), "1")
        self.assertEqual(self.pg.sql("SELECT count(*) FROM pg_trigger WHERE tgname = 'outbox_jobs_changed'",
                                     pg_harness.DATABASE), "1")
        for i, d in enumerate(ds):
            self.assertEqual(d.post("s1", "p1", b"job", key="m-%d" % i)[0], 201)
        for d in ds:
            self.assertEqual(d.stop(), 0)
            self.assertNotIn("exist", d.log())

    def test_the_same_key_to_two_at_once_is_one_job_and_every_stream_shows_it(self):
        a, b = self.dispatcher(), self.dispatcher()
        events_a, events_b = self.keep(Events(a)), self.keep(Events(b))
        for n in range(20):
            key = "same-%d" % n
            answers = [None, None]
            barrier = threading.Barrier(2)

            def post(i, d):
                barrier.wait()
                answers[i] = d.post("s1", "p%d" % (n % 3), b"bytes of %d" % n, key=key)
            threads = [threading.Thread(target=post, args=(i, d)) for i, d in enumerate((a, b))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(h.WAIT)
            self.assertEqual(sorted(s for s, _ in answers), [200, 201], (key, answers))
            self.assertEqual(answers[0][1]["created"], answers[1][1]["created"], key)
            self.assertEqual(self.pg.sql("SELECT count(*) FROM outbox_jobs WHERE key = '%s'" % key,
                                         pg_harness.DATABASE), "1")
        # A job posted to one shows in the other's stream too.
        self.assertEqual(a.post("s2", "p1", b"seen by both", key="both")[0], 201)
        for e in (events_a, events_b):
            e.wait(lambda j: j["key"] == "both" and j["state"] == "pending", "the job posted to a")

    def test_a_lease_is_taken_over_after_a_sigkill_and_not_before(self):
        # No agent: the job stays pending and its holder publishes it every
        # 300 ms; a second dispatcher publishes nothing while the first holds
        # the printer, and takes it over once the lease runs out.
        fast = ["--republish-first-ms", "300", "--republish-max-ms", "300", "--lease-ms", "2000"]
        shop = self.keep(h.broker_mod.Subscriber(self.broker, [JOBS]))
        a = self.dispatcher(*fast)
        self.assertEqual(a.post("s1", "p1", b"held", key="lease")[0], 201)
        shop.wait_for(lambda t, p, r: json.loads(p)["key"] == "lease", "the first publish")
        b = self.dispatcher(*fast)
        time.sleep(2.5)  # past a whole lease with both running
        self.assertEqual(b.json("GET", "/v1/health")[1]["publishes"], 0)
        self.assertGreater(a.json("GET", "/v1/health")[1]["publishes"], 3)
        seen = len(shop.snapshot())
        killed = time.monotonic()
        a.kill()
        shop.wait_for(lambda t, p, r: json.loads(p)["key"] == "lease", "a publish after the kill", after=seen + 1)
        took = time.monotonic() - killed
        self.assertLessEqual(took, 2.0 + 2.0, "taken over %.1f s after the kill" % took)
        wait_until(lambda: b.json("GET", "/v1/health")[1]["publishes"] > 0, "b publishing")

    def test_posts_while_the_database_is_down_are_refused_at_once_and_work_again_after(self):
        d = self.dispatcher()
        self.assertEqual(d.post("s1", "p1", b"before", key="before")[0], 201)
        self.pg.stop()
        started = time.monotonic()
        status, doc = d.post("s1", "p1", b"during", key="during")
        self.assertEqual(status, 503, doc)
        self.assertIn("not stored", doc["error"])
        self.assertLess(time.monotonic() - started, 8.0)
        self.assertEqual(d.json("GET", "/v1/health")[0], 200)
        self.pg.start()
        # Nothing half-done: the refused key is unknown, and a post makes it.
        self.assertEqual(self.pg.sql("SELECT count(*) FROM outbox_jobs WHERE key = 'during'",
                                     pg_harness.DATABASE), "0")
        wait_until(lambda: d.request("GET", "/v1/shops/s1/jobs/during")[0] == 404, "the refused key unknown", 20, 0.2)
        status, doc = d.post("s1", "p1", b"during", key="during")
        self.assertEqual(status, 201, doc)
        self.assertEqual(d.job("s1", "before")["key"], "before")


class ADispatcherLeftDown(PgTestCase):
    def test_every_record_reaches_its_final_state_at_the_others(self):
        for name, path in (("ORVAN_AGENT", agents.AGENT), ("ORVAN_SIM", agents.SIM)):
            if not path or not os.access(path, os.X_OK):
                self.fail("%s does not name a program: run through ctest" % name)
        tag = agents.new_tag()
        shops = []
        for i in range(3):
            folder = os.path.join(self.work, "shop-%d" % i)
            os.makedirs(folder)
            sim = agents.Sim(folder, "front")
            self.keep(Stopper(sim))
            agent = agents.Agent(folder, ["--db", os.path.join(folder, "agent.db"), "--poll", "100", "--mqtt",
                                          self.broker.url, "--shop", "shop-%d" % i, "--log-level", "quiet",
                                          *agents.printer_args([sim])], name="agent")
            self.keep(Stopper(agent))
            shops.append(("shop-%d" % i, sim))
        lease = 2000
        ds = [self.dispatcher("--lease-ms", str(lease), "--republish-first-ms", "1000", "--republish-max-ms", "2000")
              for _ in range(3)]
        plan = {}
        for n in range(150):
            shop = shops[n % 3][0]
            d = ds[n % 3] if n < 75 else ds[1 + n % 2]
            plan[n] = shop
            self.assertEqual(d.post(shop, "front", agents.job_bytes(tag, n, 200), key="k-%d" % n)[0], 201)
            if n == 75:
                ds[0].kill()  # and left down
                killed = time.monotonic()
        def final():
            done = 0
            for n, shop in plan.items():
                j = ds[1 + n % 2].job(shop, "k-%d" % n)
                done += j["state"] == "printed"
            return done == len(plan)
        wait_until(final, "every record printed at the dispatchers left", lease / 1000 + 30, 0.5)
        self.assertLess(time.monotonic() - killed, lease / 1000 + 30)
        for shop, sim in shops:
            counts = {}
            for path in sim.job_files():
                with open(path, "rb") as f:
                    for n, whole in agents.scan([f.read()], tag):
                        if n is not None:
                            counts[n] = counts.get(n, 0) + 1
            mine = [n for n, s in plan.items() if s == shop]
            self.assertEqual(sorted(counts), sorted(mine), shop)


class Stopper:
    def __init__(self, thing):
        self.thing = thing

    def __exit__(self, *exc):
        self.thing.stop()


if __name__ == "__main__":
    unittest.main()
