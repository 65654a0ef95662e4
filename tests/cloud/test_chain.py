"""The chain end to end, on real processes: a mosquitto, shops' agents
with two printer simulators each, and one orvan-dispatch. Keyed jobs go in
through the dispatcher while the broker is SIGKILLed and restarted, agents
are SIGKILLed and started again, and a printer's paper runs out and comes
back. At the end every job's record at the dispatcher is final, every key
printed exactly once on its printer's simulator (more only where its record
says sent_once), none was lost, and none printed after its expires.

And a shop whose agent is down: its jobs are delivered when it comes back,
and those whose time passes first expire unprinted.

Signing is on: the dispatcher signs every job (--sign-key) and every agent
takes signed jobs only (--trust-key); ORVAN_CHAIN_SIGN=0 runs it unsigned.

The size is set by ORVAN_CHAIN_SHOPS, ORVAN_CHAIN_JOBS, ORVAN_CHAIN_BROKER_KILLS
and ORVAN_CHAIN_AGENT_KILLS. The defaults are a chain's day in small: 10
shops, 2000 jobs, 3 broker kills and 10 agent kills, some 35 s on two busy
cores."""

import os
import random
import subprocess
import threading
import time
import unittest

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, wait_until

import harness as agents  # the agent's end-to-end harness: Sim, Agent, job markers

SHOPS = int(os.environ.get("ORVAN_CHAIN_SHOPS", "10"))
JOBS = int(os.environ.get("ORVAN_CHAIN_JOBS", "2000"))
BROKER_KILLS = int(os.environ.get("ORVAN_CHAIN_BROKER_KILLS", "3"))
AGENT_KILLS = int(os.environ.get("ORVAN_CHAIN_AGENT_KILLS", "10"))
SIGN = os.environ.get("ORVAN_CHAIN_SIGN", "1") != "0"
FINAL = ("printed", "failed", "rejected", "expired", "canceled")


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def plan_jobs(shops, jobs, start, duration, within):
    """JOBS jobs over SHOPS and their two printers in turn, each posted at its
    share of DURATION from START; one in eight must print within WITHIN
    seconds of its post. Returns ({n: (shop, printer, expires)}, [(n, shop,
    printer, expires), ...])."""
    plan, out = {}, []
    for n in range(jobs):
        shop = shops[n % len(shops)].name
        printer = ("front", "kitchen")[(n // len(shops)) % 2]
        expires = start + duration * n / jobs + within if n % 8 == 7 else None
        plan[n] = (shop, printer, expires)
        out.append((n, shop, printer, expires))
    return plan, out


def start_posters(jobs, threads, start, duration, post):
    """THREADS threads, each posting its share of JOBS with POST(job), each
    job at its own time of DURATION from START, so that the posts span the
    faults. Returns the threads."""
    posters = []
    for i in range(threads):
        def run(mine=jobs[i::threads]):
            for job in mine:
                due = start + duration * job[0] / len(jobs)
                if due > time.time():
                    time.sleep(due - time.time())
                post(job)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        posters.append(t)
    return posters


class Shop:
    """One shop: its agent on the broker and two simulated printers."""

    def __init__(self, test, name):
        self.name = name
        self.dir = os.path.join(test.work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.sims = [test.keep(SimKeeper(agents.Sim(self.dir, p))) for p in ("front", "kitchen")]
        self.args = ["--db", os.path.join(self.dir, "agent.db"), "--poll", "100", "--mqtt", test.broker.url,
                     "--shop", name, "--log-level", "quiet", *agents.printer_args([s.sim for s in self.sims]),
                     *test.trust_args]
        self.agent = agents.Agent(self.dir, self.args, name="agent")
        test.keep(AgentKeeper(self))

    def printed(self, tag):
        """{n: [whole?, ...], ...} of every job file on this shop's printers,
        with the printer's name and each file's time."""
        out = {}
        for s in self.sims:
            for path in s.sim.job_files():
                with open(path, "rb") as f:
                    data = f.read()
                for n, whole in agents.scan([data], tag):
                    if n is not None:
                        out.setdefault(n, []).append((s.sim.name, whole, os.path.getmtime(path)))
        return out


class SimKeeper:
    def __init__(self, sim):
        self.sim = sim

    def __exit__(self, *exc):
        self.sim.stop()


class AgentKeeper:
    def __init__(self, shop):
        self.shop = shop

    def __exit__(self, *exc):
        self.shop.agent.stop()


class Chain(DispatchTestCase):
    def setUp(self):
        super().setUp()
        for name, path in (("ORVAN_AGENT", agents.AGENT), ("ORVAN_SIM", agents.SIM)):
            if not path or not os.access(path, os.X_OK):
                self.fail("%s does not name a program: run through ctest" % name)
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()
        self.tag = agents.new_tag()
        self.trust_args, self.sign_args = [], []
        if SIGN:
            key = os.path.join(self.work, "sign.key")
            r = subprocess.run([h.DISPATCH, "keygen", "--out", key, "--id", "chain-test"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=h.WAIT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.trust_args, self.sign_args = ["--trust-key", key + ".pub"], ["--sign-key", key]

    def dispatcher(self):
        return self.keep(h.Dispatcher(self.work, self.broker.url, ["--republish-first-ms", "1000",
                                                                   "--republish-max-ms", "3000",
                                                                   "--log-level", "quiet", *self.sign_args]))

    def post_all(self, d, jobs, errors):
        """Posts JOBS ((n, shop, printer, expires or None), ...), each until
        it is answered 201 or 200."""
        for n, shop, printer, expires in jobs:
            end = time.monotonic() + h.WAIT
            while True:
                try:
                    status, doc = d.post(shop, printer, agents.job_bytes(self.tag, n, 300), key="k-%d" % n,
                                         expires=rfc3339(expires) if expires else None)
                    if status in (200, 201):
                        break
                    errors.append("post %d answered %d %r" % (n, status, doc))
                    return
                except OSError as e:
                    if time.monotonic() > end:
                        errors.append("post %d: %s" % (n, e))
                        return
                    time.sleep(0.1)

    def records(self, d, shops):
        out = {}
        for s in shops:
            status, doc = d.json("GET", "/v1/shops/%s/jobs?limit=1000" % s.name)
            self.assertEqual(status, 200, doc)
            for j in doc["jobs"]:
                out[int(j["key"].split("-")[1])] = j
        return out

    def check(self, d, shops, plan):
        """Waits for every record to be final and steady, then checks what
        each printer printed against it."""
        def all_final():
            r = self.records(d, shops)
            return len(r) == len(plan) and all(j["state"] in FINAL for j in r.values()) and r
        try:
            wait_until(all_final, "every job's record final", 120, 0.5)
        except AssertionError:
            r = self.records(d, shops)
            open_ = sorted((n, j["state"], j["reason"]) for n, j in r.items() if j["state"] not in FINAL)
            raise AssertionError("%d of %d records final; open: %s\n%s"
                                 % (len(r) - len(open_), len(plan), open_[:20], d.log()))
        # A job the dispatcher expired may still turn out printed by the
        # shop's later word: the records are read again once that is past.
        time.sleep(3)
        records = self.records(d, shops)
        printed = {}
        for s in shops:
            for n, copies in s.printed(self.tag).items():
                printed.setdefault(n, []).extend((s.name,) + c for c in copies)
        problems = []
        for n, (shop, printer, expires) in plan.items():
            j = records[n]
            copies = printed.get(n, [])
            if any((c[0], c[1]) != (shop, printer) for c in copies):
                problems.append("%d printed elsewhere: %s" % (n, copies))
            whole = [c for c in copies if c[2]]
            if j["state"] == "printed":
                if not whole:
                    problems.append("%d recorded printed, never printed whole" % n)
                elif len(copies) > 1 and not j["sent_once"]:
                    problems.append("%d printed %d times, sent_once false" % (n, len(copies)))
            elif j["state"] == "expired" and expires:
                if copies:
                    problems.append("%d recorded expired, printed: %s" % (n, copies))
            else:
                problems.append("%d ended %s (%s)" % (n, j["state"], j["reason"]))
            if expires:
                # A copy's file is written as its bytes arrive; the send began
                # before the time, and a second is ample for the rest.
                late = [c for c in copies if c[3] > expires + 1.0]
                if late:
                    problems.append("%d printed after its expires (%s): %s" % (n, rfc3339(expires), late))
        self.assertEqual(problems, [], "\n".join(problems[:30]))
        return records

    def test_chain_through_broker_and_agent_kills(self):
        shops = [Shop(self, "shop-%04d" % (i + 1)) for i in range(SHOPS)]
        d = self.dispatcher()
        rng = random.Random(int(self.tag, 16))
        start = time.time()
        duration = 8.0 + (BROKER_KILLS + AGENT_KILLS) * 1.0
        plan, jobs = plan_jobs(shops, JOBS, start, duration, 6.0)
        errors = []
        posters = start_posters(jobs, 4, start, duration, lambda job: self.post_all(d, [job], errors))
        faults = ["broker"] * BROKER_KILLS + ["agent"] * AGENT_KILLS
        rng.shuffle(faults)
        paper = shops[0].sims[1].sim
        step = duration / (len(faults) + 2)
        for i, fault in enumerate(faults):
            time.sleep(step)
            if i == len(faults) // 3:
                paper.set_state("paper-end")
            if i == 2 * len(faults) // 3:
                paper.set_state("fine")
            if fault == "broker":
                self.broker.restart()
            else:
                victim = rng.choice(shops)
                victim.agent.kill()
                victim.agent.start()
        paper.set_state("fine")
        for t in posters:
            t.join(h.WAIT * 2)
        self.assertEqual(errors, [])
        records = self.check(d, shops, plan)
        self.assertEqual(sum(1 for j in records.values() if j["state"] == "printed") +
                         sum(1 for j in records.values() if j["state"] == "expired"), JOBS)

    def test_an_offline_shop_gets_its_jobs_when_it_comes_back(self):
        shops = [Shop(self, "shop-%04d" % (i + 1)) for i in range(2)]
        d = self.dispatcher()
        away = shops[1]
        away.agent.stop()
        now = time.time()
        plan = {}
        for n in range(40):
            shop = shops[n % 2]
            expires = now + 4.0 if n % 4 == 3 else None
            plan[n] = (shop.name, "front", expires)
        errors = []
        self.post_all(d, [(n, s, p, e) for n, (s, p, e) in plan.items()], errors)
        self.assertEqual(errors, [])
        # The shop that is there prints its share meanwhile; the other's wait.
        wait_until(lambda: all(d.job(s, "k-%d" % n)["state"] == "printed"
                               for n, (s, p, e) in plan.items() if s == shops[0].name and not e),
                   "the present shop's jobs printed")
        waiting = [d.job(s, "k-%d" % n)["state"] for n, (s, p, e) in plan.items() if s == away.name]
        self.assertEqual(set(waiting), {"pending"})
        # Past the short jobs' time, the shop comes back.
        time.sleep(max(0.0, now + 5.0 - time.time()))
        away.agent.start()
        records = self.check(d, shops, plan)
        for n, (s, p, e) in plan.items():
            self.assertEqual(records[n]["state"], "expired" if (s == away.name and e) else "printed", (n, records[n]))


if __name__ == "__main__":
    unittest.main()
