"""The fault harness of stations: one station of three simulated printers
takes keyed jobs at a steady rate while, at random moments, a printer's
paper runs out and comes back, its cover opens, it is stopped (SIGSTOP) and
resumed, SIGKILLed and started again on the same address, or runs out of
paper in the middle of the jobs it is taking; and the agent itself is
SIGKILLed and started again, KILLS times.

Then: every job is printed exactly once across the station, except those
marked sent_once (a send a fault or a kill cut short), which are shown and
counted; none is lost; on every printer the jobs that never moved came out
in the order they were accepted; every job that moved carries its banner,
naming the printer it left, and no other job carries one.

ORVAN_STATION_JOBS sets the number of jobs (default 10000), ORVAN_E2E_SEED
repeats a run.
"""

import http.client
import json
import os
import random
import re
import signal
import sqlite3
import threading
import time

import harness
from harness import Agent, AgentTestCase, Deadline, Sim, new_tag, wait_until

# Under Wine every post and send costs more: a smaller run of the same.
JOBS = int(os.environ.get("ORVAN_STATION_JOBS", "2000" if harness.UNDER_WINE else "10000"))
PRINTERS = 3
KILLS = 10
POSTERS = 4
# Jobs a second, steady: the whole run some 25 s at the default size.
RATE = float(os.environ.get("ORVAN_STATION_RATE", "400"))

MARK = re.compile(rb"SJ-([0-9a-f]+)-(\d+)\n")
END = re.compile(rb"SE-([0-9a-f]+)-(\d+)\n")
BANNER = re.compile(rb"\*\*\* FROM ([A-Za-z0-9_.-]+) \(([^)]*)\) \*\*\*")


def small_job(tag, n):
    return b"\x1b@SJ-%s-%d\nticket %d .......................\nSE-%s-%d\n\x1dV\x01" % (
        tag.encode(), n, n, tag.encode(), n)


class Printer:
    """One printer of the station through its incarnations: a simulator
    killed and started again keeps its address but writes a new folder."""

    def __init__(self, case, name):
        self.case = case
        self.name = name
        self.lives = []
        self.state = "fine"
        self.lives.append(Sim(case.work, "%s-0" % name))
        self.address = self.lives[0].address
        self.stopped = False

    @property
    def sim(self):
        return self.lives[-1]

    def set_state(self, state):
        self.state = state
        self.sim.set_state(state)

    def stop(self):
        self.sim.proc.send_signal(signal.SIGSTOP)
        self.stopped = True

    def resume(self):
        self.sim.proc.send_signal(signal.SIGCONT)
        self.stopped = False

    def restart(self):
        self.sim.proc.kill()
        self.sim.proc.wait(10)
        self.sim._log.close()
        for _ in range(100):
            try:
                self.lives.append(Sim(self.case.work, "%s-%d" % (self.name, len(self.lives)), state=self.state,
                                      address=self.address))
                return
            except AssertionError:
                time.sleep(0.05)  # the address is still being let go
        raise AssertionError("%s could not start again on %s" % (self.name, self.address))

    def receiving(self):
        try:
            return any(f.startswith(".") for f in os.listdir(self.sim.jobs))
        except OSError:
            return False

    def contents(self):
        out = []
        for life in self.lives:
            out += life.job_contents()
        return out

    def close(self):
        if self.stopped:
            self.resume()
        for life in self.lives:
            if life.proc.poll() is None:
                life.stop()


def read_jobs(db):
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
    try:
        c.row_factory = sqlite3.Row
        return [dict(r) for r in c.execute(
            "SELECT id, printer, state, reason, sent_once, idempotency_key, station, moves, attempts FROM jobs")]
    finally:
        c.close()


class StationFaults(AgentTestCase):
    def test_faults_lose_nothing_and_print_nothing_twice_unmarked(self):
        seed = int(os.environ.get("ORVAN_E2E_SEED") or random.SystemRandom().randrange(1 << 32))
        print("station fault seed: %d (ORVAN_E2E_SEED=%d repeats it), %d jobs" % (seed, seed, JOBS), flush=True)
        rng = random.Random(seed)
        printers = [Printer(self, "f%d" % i) for i in range(PRINTERS)]
        for p in printers:
            self._stack.callback(p.close)
        config = os.path.join(self.work, "agent.json")
        with open(config, "w") as f:
            json.dump({"printers": {p.name: p.address for p in printers},
                       "stations": {"line": {"printers": [p.name for p in printers], "failover_after": "300ms"}}}, f)
        db = self.db()
        address = harness.private_address()
        args = ["--db", db, "--config", config, "--poll", "100", "--backoff-max-ms", "300", "--send-limit", "1s",
                "--log-level", "quiet"]
        agent = self.agent(args + ["--listen", "%s:0" % address], name="agent-0")
        port = agent.port
        current = {"agent": agent}
        lock = threading.Lock()
        tag = new_tag()
        answers = {}
        errors = []
        span = JOBS / RATE

        def poster(p):
            deadline = Deadline(span * 4 + harness.WAIT * 2)
            start = time.monotonic()
            for n in range(p, JOBS, POSTERS):
                # A steady rate: each job at its own moment.
                delay = start + n / RATE - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                key = "sf-%s-%d" % (tag, n)
                while True:
                    if deadline.expired():
                        errors.append("job %d: no answer in time" % n)
                        return
                    with lock:
                        a = current["agent"]
                    try:
                        status, job, _ = a.json("POST", "/v1/stations/line/jobs", small_job(tag, n),
                                                {"Content-Type": "application/octet-stream", "Idempotency-Key": key},
                                                timeout=10)
                    except (OSError, AssertionError, http.client.HTTPException):
                        time.sleep(0.03)
                        continue
                    if status not in (200, 201):
                        errors.append("job %d: %d %s" % (n, status, job))
                        return
                    answers[n] = job["id"]
                    break

        stop = threading.Event()
        faults = []

        def chaos():
            frng = random.Random(rng.getrandbits(64))
            while not stop.wait(frng.uniform(0.3, 1.0)):
                p = printers[frng.randrange(PRINTERS)]
                kind = frng.choice(["paper", "cover", "sigstop", "restart", "mid-job"])
                faults.append((kind, p.name))
                if kind == "paper":
                    p.set_state("paper-end")
                    stop.wait(frng.uniform(0.2, 1.5))
                    p.set_state("fine")
                elif kind == "cover":
                    p.set_state("cover-open")
                    stop.wait(frng.uniform(0.2, 1.0))
                    p.set_state("fine")
                elif kind == "sigstop":
                    p.stop()
                    stop.wait(frng.uniform(0.3, 2.0))
                    p.resume()
                elif kind == "restart":
                    p.restart()
                else:
                    # The paper runs out while the printer is taking a job: it
                    # reads on into its buffer, then stops reading.
                    until = time.monotonic() + 0.5
                    while time.monotonic() < until and not p.receiving():
                        time.sleep(0.001)
                    p.set_state("paper-end")
                    stop.wait(frng.uniform(0.5, 1.5))
                    p.set_state("fine")

        threads = [threading.Thread(target=poster, args=(i,)) for i in range(POSTERS)]
        chaos_thread = threading.Thread(target=chaos)
        started = time.monotonic()
        try:
            for t in threads:
                t.start()
            chaos_thread.start()
            for k in range(KILLS):
                time.sleep(rng.uniform(0.4, 1.0) * span / KILLS)
                agent.kill()
                agent = Agent(self.work, args + ["--listen", "%s:%d" % (address, port)], name="agent-%d" % (k + 1))
                self._stack.callback(agent.stop)
                with lock:
                    current["agent"] = agent
            for t in threads:
                t.join()
        finally:
            stop.set()
            chaos_thread.join()
            for p in printers:
                if p.stopped:
                    p.resume()
                p.set_state("fine")
            for t in threads:
                t.join()
        print("posted in %.1f s; faults: %s" % (time.monotonic() - started,
                                               {k: sum(1 for f in faults if f[0] == k) for k in set(f[0] for f in faults)}),
              flush=True)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(answers), list(range(JOBS)))

        # Every job settles: printed, or held for a person.
        def settled():
            status, doc, _ = agent.json("GET", "/v1/stations")
            return status == 200 and doc["stations"][0]["waiting"] == self.person_held(agent)
        wait_until(settled, "every job printed or held for a person", seconds=harness.WAIT * 2, interval=0.3)
        agent.stop()
        for p in printers:
            wait_until(lambda: not any(f.startswith(".") for l in p.lives if os.path.isdir(l.jobs)
                                       for f in os.listdir(l.jobs)), "%s to finish its connections" % p.name)

        jobs = {j["id"]: j for j in read_jobs(db)}
        self.assertEqual(len(jobs), JOBS, "one job per key")
        by_n = {n: jobs[answers[n]] for n in range(JOBS)}
        whole = {n: 0 for n in range(JOBS)}
        banners = {n: [] for n in range(JOBS)}
        for p in printers:
            order = []
            for data in p.contents():
                m = MARK.search(data)
                if not m or m.group(1).decode() != tag:
                    continue
                n = int(m.group(2))
                e = END.search(data, m.end())
                if e and int(e.group(2)) == n:
                    whole[n] += 1
                    self.assertTrue(data.endswith(small_job(tag, n)), "job %d's bytes changed" % n)
                b = BANNER.search(data, 0, m.start())
                banners[n].append(b.group(1).decode() if b else None)
                order.append(n)
            # The jobs that never moved nor went twice, in acceptance order.
            plain = [by_n[n]["id"] for n in order if by_n[n]["moves"] == "[]" and not by_n[n]["sent_once"]]
            self.assertEqual(plain, sorted(plain), "on %s the jobs came out of their order" % p.name)
        marked = moved = 0
        for n in range(JOBS):
            job = by_n[n]
            moves = json.loads(job["moves"])
            moved += bool(moves)
            with self.subTest(job=n, id=job["id"]):
                if job["sent_once"]:
                    marked += 1
                    self.assertTrue(job["state"] == "printed" or job["reason"] in ("blocked", "send-failed"), job)
                    continue
                self.assertEqual((job["state"], whole[n]), ("printed", 1), job)
                self.assertEqual(len(banners[n]), 1, job)
                self.assertEqual(banners[n][0], moves[-1]["from"] if moves else None, job)
        print("jobs %d: moved %d, sent_once %d (of them held for a person %d), printed whole twice or more %d, "
              "never whole %d" % (JOBS, moved, marked,
                                  sum(1 for j in jobs.values() if j["state"] == "held"),
                                  sum(1 for n in range(JOBS) if whole[n] > 1),
                                  sum(1 for n in range(JOBS) if whole[n] == 0)), flush=True)

    @staticmethod
    def person_held(agent):
        n = 0
        for state in ("held",):
            status, doc, _ = agent.json("GET", "/v1/jobs?state=%s&limit=1000" % state)
            n += sum(1 for j in doc["jobs"] if j["reason"] in ("blocked", "send-failed", "stale"))
        return n


if __name__ == "__main__":
    harness.main()
