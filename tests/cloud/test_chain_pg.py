"""The chain end to end on PostgreSQL: three orvan-dispatch on one
database (pg_harness.py), shops' agents with two printer simulators each, a
mosquitto. Keyed jobs are posted round-robin to the three while each
dispatcher is SIGKILLed and started again several times, the broker is
SIGKILLed twice, agents are killed, and PostgreSQL is restarted once (fast
shutdown). A post that finds its dispatcher gone or the database away is
posted again, with the same key, to the next. At the end every record is
final at every dispatcher, every key printed exactly once (more only where
its record says sent_once), none was lost, none printed after its expires.
Every dispatcher signs with one key, as test_chain.py's does.

The size is set by ORVAN_CHAIN_SHOPS, ORVAN_CHAIN_JOBS, ORVAN_CHAIN_DISPATCH_KILLS
(per dispatcher), ORVAN_CHAIN_BROKER_KILLS and ORVAN_CHAIN_AGENT_KILLS."""

import os
import random
import time
import unittest

import dispatch_harness as h
import pg_harness
import test_chain

import harness as agents

SHOPS = int(os.environ.get("ORVAN_CHAIN_SHOPS", "10"))
JOBS = int(os.environ.get("ORVAN_CHAIN_JOBS", "2000"))
DISPATCH_KILLS = int(os.environ.get("ORVAN_CHAIN_DISPATCH_KILLS", "3"))
BROKER_KILLS = int(os.environ.get("ORVAN_CHAIN_BROKER_KILLS", "2"))
AGENT_KILLS = int(os.environ.get("ORVAN_CHAIN_AGENT_KILLS", "3"))
LEASE_MS = 3000


class ChainOnPostgres(test_chain.Chain):
    # The SQLite chain's own tests run in test_chain.py.
    test_chain_through_broker_and_agent_kills = None
    test_an_offline_shop_gets_its_jobs_when_it_comes_back = None

    def setUp(self):
        super().setUp()
        self.pg = self.keep(pg_harness.Postgres()).start().setup()

    def dispatchers(self, n):
        return [self.keep(h.Dispatcher(self.work, self.broker.url,
                                       ["--mqtt-client-id", "orvan-dispatch-%d" % i, "--lease-ms", str(LEASE_MS),
                                        "--republish-first-ms", "1000", "--republish-max-ms", "3000",
                                        "--log-level", "quiet", *self.sign_args], name="d%d" % i,
                                       db=self.pg.url()))
                for i in range(n)]

    def post_round_robin(self, ds, job, errors):
        """Posts JOB to ds[n % 3], and on to the next while one is down or
        refuses it for want of its database."""
        n, shop, printer, expires = job
        end = time.monotonic() + h.WAIT * 2
        i = n
        while True:
            d = ds[i % len(ds)]
            try:
                status, doc = d.post(shop, printer, agents.job_bytes(self.tag, n, 300), key="k-%d" % n,
                                     expires=test_chain.rfc3339(expires) if expires else None)
                if status in (200, 201):
                    return
                if status != 503:
                    errors.append("post %d answered %d %r" % (n, status, doc))
                    return
            except (OSError, AssertionError):
                pass
            if time.monotonic() > end:
                errors.append("post %d: no dispatcher took it" % n)
                return
            i += 1
            time.sleep(0.05)

    def test_three_dispatchers_through_their_kills_and_the_databases_restart(self):
        shops = [test_chain.Shop(self, "shop-%04d" % (i + 1)) for i in range(SHOPS)]
        ds = self.dispatchers(3)
        rng = random.Random(int(self.tag, 16))
        faults = (["dispatch"] * (3 * DISPATCH_KILLS) + ["broker"] * BROKER_KILLS + ["agent"] * AGENT_KILLS +
                  ["postgres"])
        rng.shuffle(faults)
        start = time.time()
        duration = 8.0 + len(faults) * 1.0
        plan, jobs = test_chain.plan_jobs(shops, JOBS, start, duration, 8.0)
        errors = []
        posters = test_chain.start_posters(jobs, 6, start, duration, lambda job: self.post_round_robin(ds, job, errors))
        step = duration / (len(faults) + 2)
        kills = {}
        for fault in faults:
            time.sleep(step)
            if fault == "dispatch":
                # Each in turn, so that each is killed DISPATCH_KILLS times.
                victim = min(range(3), key=lambda k: (kills.get(k, 0), rng.random()))
                kills[victim] = kills.get(victim, 0) + 1
                ds[victim].kill()
                time.sleep(0.3)
                ds[victim].start()
            elif fault == "broker":
                self.broker.restart()
            elif fault == "postgres":
                self.pg.restart()
            else:
                victim = rng.choice(shops)
                victim.agent.kill()
                victim.agent.start()
        for t in posters:
            t.join(h.WAIT * 3)
        self.assertEqual(errors, [], "\n".join(errors[:20]))
        self.assertEqual(sorted(kills.values()), [DISPATCH_KILLS] * 3)
        records = self.check(ds[0], shops, plan)
        # Every dispatcher reads the same final records.
        for d in ds[1:]:
            other = self.records(d, shops)
            self.assertEqual({n: j["state"] for n, j in other.items()}, {n: j["state"] for n, j in records.items()})
        self.assertEqual(sum(1 for j in records.values() if j["state"] in ("printed", "expired")), JOBS)
        self.assertEqual(self.pg.sql("SELECT count(*) FROM outbox_jobs", pg_harness.DATABASE), str(JOBS))


if __name__ == "__main__":
    unittest.main()
