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

# Under Wine every post and send costs more, and the Wine tests beside it
# listen on ports of their own, which a run's closed connections (some
# nine a job, each holding a loopback port for a minute) would crowd out:
# a smaller run of the same.
JOBS = int(os.environ.get("ORVAN_STATION_JOBS", "1000" if harness.UNDER_WINE else "10000"))
PRINTERS = 3
KILLS = 10
POSTERS = 4
# Jobs a second, steady: the whole run some 25 s at the default size.
RATE = float(os.environ.get("ORVAN_STATION_RATE", "400"))

MARK = re.compile(rb"SJ-([0-9a-f]+)-(\d+)\n")
END = re.compile(rb"SE-([0-9a-f]+)-(\d+)\n")
# DLE EOT 1 to 4, as the agent asks them. A printer whose port 4000 did not
# answer once (stopped, or started again, as it was found) may be asked on
# its print port from then on: on the job's own connection, before the job
# and after it. Those bytes are with the job's in the printer's file, and are
# no part of the job.
QUERY = b"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04"
BANNER = re.compile(rb"\*\*\* FROM ([A-Za-z0-9_.-]+) \(([^)]*)\) \*\*\*")


# One job in BIG_EVERY is larger than the socket buffers hold: a printer
# that stops reading in its middle leaves the send stuck, and the agent
# gives up on it with part of it in the printer.
BIG_EVERY = 2000
BIG = 16 << 20
# A small socket buffer: a sender stops soon after the printer stops reading.
SIM_EXTRA = ["--receive-buffer", "65536"]


def job_body(tag, n):
    filler = b""
    if n % BIG_EVERY == BIG_EVERY // 2:
        filler = (b"%s %06d ................................................\n" % (tag.encode(), n)) * (BIG // 64)
    return b"\x1b@SJ-%s-%d\nticket %d .......................\n%sSE-%s-%d\n\x1dV\x01" % (
        tag.encode(), n, n, filler, tag.encode(), n)


class Printer:
    """One printer of the station through its incarnations: a simulator
    killed and started again keeps its address but writes a new folder."""

    def __init__(self, case, name):
        self.case = case
        self.name = name
        self.lives = []
        self.state = "fine"
        self.lives.append(Sim(case.work, "%s-0" % name, extra=SIM_EXTRA))
        self.address = self.lives[0].address
        self.stopped = False
        # One fault at a time: chaos and the staller take turns.
        self.busy = threading.Lock()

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
                                      extra=SIM_EXTRA, address=self.address))
                return
            except AssertionError:
                time.sleep(0.05)  # the address is still being let go
        raise AssertionError("%s could not start again on %s" % (self.name, self.address))

    def receiving(self):
        try:
            return any(f.startswith(".") for f in os.listdir(self.sim.jobs))
        except OSError:
            return False

    def next_file(self):
        """The number the simulator gives its next print connection."""
        try:
            return 1 + sum(1 for f in os.listdir(self.sim.jobs) if f.startswith("job-"))
        except OSError:
            return 1

    def receiving_at(self, life, n, at_least):
        """Whether connection N of LIFE holds AT_LEAST bytes so far; or, once
        it has ended, the number of the next one."""
        try:
            if os.path.getsize(os.path.join(life.jobs, ".job-%04d.bin.tmp" % n)) >= at_least:
                return True
        except OSError:
            pass
        return n + 1 if os.path.exists(os.path.join(life.jobs, "job-%04d.bin" % n)) else n

    def contents(self):
        """(path, bytes) of every kept job, life by life."""
        out = []
        for life in self.lives:
            for path in life.job_files():
                with open(path, "rb") as f:
                    out.append((path, f.read()))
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


def differs(path, data, expected):
    """Where a kept job's bytes part from the job's: enough to tell lost,
    doubled, moved or altered bytes apart without the run's files."""
    start = data.find(expected[:64])
    body = data[start:] if start >= 0 else data
    first = next((i for i in range(min(len(body), len(expected))) if body[i] != expected[i]),
                 min(len(body), len(expected)))

    def dump(b, at):
        lo = max(0, at - 64)
        return " ".join("%04x:%s" % (lo + i, b[lo + i:lo + i + 32].hex()) for i in range(0, 160, 32))

    return ("%s: %d bytes from the job's start (of %d in the file, the job at %d), expected %d; first "
            "difference at %d\n  got:      %s\n  expected: %s"
            % (path, len(body), len(data), start, len(expected), first, dump(body, first), dump(expected, first)))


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
                "--max-body", str(BIG * 2), "--log-level", os.environ.get("ORVAN_STATION_LOG", "quiet")]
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
            # One connection kept open while it serves, as a till's would.
            conn = {"agent": None, "c": None}

            def post_once(body, key):
                with lock:
                    a = current["agent"]
                if conn["agent"] is not a or conn["c"] is None:
                    if conn["c"] is not None:
                        conn["c"].close()
                    conn["agent"], conn["c"] = a, http.client.HTTPConnection(a.host, a.port, timeout=10)
                c = conn["c"]
                try:
                    c.request("POST", "/v1/stations/line/jobs", body=body,
                              headers={"Content-Type": "application/octet-stream", "Idempotency-Key": key})
                    r = c.getresponse()
                    data = r.read()
                    if r.getheader("Connection", "").lower() == "close":
                        c.close()
                        conn["c"] = None
                    return r.status, json.loads(data)
                except BaseException:
                    c.close()
                    conn["c"] = None
                    raise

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
                    try:
                        status, job = post_once(job_body(tag, n), key)
                    except (OSError, ValueError, http.client.HTTPException):
                        time.sleep(0.03)
                        continue
                    if status not in (200, 201):
                        errors.append("job %d: %d %s" % (n, status, job))
                        return
                    answers[n] = job["id"]
                    break
            if conn["c"] is not None:
                conn["c"].close()

        stop = threading.Event()
        faults = []

        def chaos():
            frng = random.Random(rng.getrandbits(64))
            while not stop.wait(frng.uniform(0.3, 1.0)):
                p = printers[frng.randrange(PRINTERS)]
                kind = frng.choice(["paper", "cover", "sigstop", "restart", "mid-job"])
                faults.append((kind, p.name))
                with p.busy:
                    fault(frng, p, kind)

        def fault(frng, p, kind):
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
                # The paper runs out while the printer is taking a job:
                # it reads on into its buffer, then stops reading.
                until = time.monotonic() + 0.5
                while time.monotonic() < until and not p.receiving():
                    time.sleep(0.001)
                p.set_state("paper-end")
                stop.wait(frng.uniform(0.5, 1.5))
                p.set_state("fine")

        stalls = []

        def staller():
            # Each large job is stopped in its middle, on whichever printer
            # takes it, for longer than the agent waits for the printer to
            # read on: it is left half-sent, part of it in the printer. Each
            # printer's next connection is watched by name, since a large
            # job takes only milliseconds on loopback.
            srng = random.Random(rng.getrandbits(64))
            watch = {}
            while not stop.is_set():
                for q in printers:
                    life, n = watch.get(q.name, (None, 0))
                    if life is not q.sim:
                        life, n = q.sim, q.next_file()
                    got = q.receiving_at(life, n, 256 << 10)
                    if got is not True:
                        watch[q.name] = (life, got)
                        continue
                    watch[q.name] = (life, n + 1)
                    if not q.busy.acquire(blocking=False):
                        continue  # another fault has it
                    stalls.append(q.name)
                    # Stopped at once (the state file is looked at only
                    # every 50 ms), its paper out by the time it goes on.
                    q.stop()
                    q.set_state("paper-end")
                    stop.wait(srng.uniform(2.5, 3.5))
                    q.resume()
                    stop.wait(0.3)
                    q.set_state("fine")
                    q.busy.release()
                time.sleep(0.0002)

        threads = [threading.Thread(target=poster, args=(i,)) for i in range(POSTERS)]
        chaos_thread = threading.Thread(target=chaos)
        staller_thread = threading.Thread(target=staller)
        started = time.monotonic()
        try:
            for t in threads:
                t.start()
            chaos_thread.start()
            staller_thread.start()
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
            staller_thread.join()
            for p in printers:
                if p.stopped:
                    p.resume()
                p.set_state("fine")
            for t in threads:
                t.join()
        print("posted in %.1f s; faults: %s, large jobs stopped in their middle: %d"
              % (time.monotonic() - started, {k: sum(1 for f in faults if f[0] == k) for k in set(f[0] for f in faults)},
                 len(stalls)), flush=True)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(answers), list(range(JOBS)))

        # Every job settles: printed, or held for a person.
        def settled():
            status, doc, _ = agent.json("GET", "/v1/stations")
            return status == 200 and doc["stations"][0]["waiting"] == self.person_held(agent)
        wait_until(settled, "every job printed or held for a person", seconds=harness.WAIT * 2, interval=0.3)
        # A person looks at each job held for them and asks for it again:
        # then every job has printed whole at least once.
        for_person = self.person_held(agent, ids=True)
        for job_id in for_person:
            status, doc, _ = agent.json("POST", "/v1/jobs/%d/retry" % job_id)
            self.assertEqual(status, 200, doc)
        wait_until(lambda: agent.json("GET", "/v1/stations")[1]["stations"][0]["waiting"] == 0,
                   "the retried jobs printed", seconds=harness.WAIT * 2, interval=0.3)
        agent.stop()
        for p in printers:
            # A simulator killed with a connection open left its file
            # unfinished; the one alive finishes each.
            wait_until(lambda: not p.receiving(), "%s to finish its connections" % p.name)

        jobs = {j["id"]: j for j in read_jobs(db)}
        self.assertEqual(len(jobs), JOBS, "one job per key")
        by_n = {n: jobs[answers[n]] for n in range(JOBS)}
        whole = {n: 0 for n in range(JOBS)}
        banners = {n: [] for n in range(JOBS)}
        for p in printers:
            order = []
            for path, data in p.contents():
                m = MARK.search(data)
                if not m or m.group(1).decode() != tag:
                    continue
                n = int(m.group(2))
                e = END.search(data, m.end())
                if e and int(e.group(2)) == n:
                    whole[n] += 1
                    expected = job_body(tag, n)
                    if data.endswith(expected + QUERY):
                        data = data[:-len(QUERY)]
                    if not data.endswith(expected):
                        self.fail("job %d's bytes changed: %s" % (n, differs(path, data, expected)))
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
                self.assertEqual(job["state"], "printed", job)
                if job["sent_once"]:
                    # Its copies are for a person to count; one came out whole.
                    marked += 1
                    self.assertGreaterEqual(whole[n], 1, job)
                    continue
                self.assertEqual(whole[n], 1, job)
                self.assertEqual(len(banners[n]), 1, job)
                self.assertEqual(banners[n][0], moves[-1]["from"] if moves else None, job)
        print("jobs %d: moved %d, sent_once %d (of them held for a person and retried %d), printed whole twice "
              "or more %d" % (JOBS, moved, marked, len(for_person), sum(1 for n in range(JOBS) if whole[n] > 1)),
              flush=True)

    @staticmethod
    def person_held(agent, ids=False):
        status, doc, _ = agent.json("GET", "/v1/jobs?state=held&limit=1000")
        held = [j["id"] for j in doc["jobs"] if j["reason"] in ("blocked", "send-failed", "stale")]
        return held if ids else len(held)


if __name__ == "__main__":
    harness.main()
