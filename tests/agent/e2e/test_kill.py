"""The agent killed with SIGKILL at random moments while tills post and the
paper runs out now and then: no job is lost, and a job printed twice is one
that was being sent when the agent died (or one a fault after its send made
the agent send again), as its record shows.

The moments, the paper-out spells and the printers' order are drawn from one
seed, printed at the start; ORVAN_E2E_SEED=N runs a given one again.
"""

import http.client
import json
import os
import random
import sqlite3
import threading
import time

import harness
from harness import Agent, AgentTestCase, Deadline, job_bytes, new_tag, printer_args, scan, wait_until

JOBS = 300
PRINTERS = 3
KILLS = 10
POSTERS = 3


def sending_at_kill(db):
    """The ids the agent's file has in 'sending' now that the agent is dead
    (read-only, so the file stays as the agent left it)."""
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
    try:
        return {row[0] for row in c.execute("SELECT id FROM jobs WHERE state = 'sending'")}
    finally:
        c.close()


def open_connections(sim):
    """The simulator's job files still being written: its open connections.
    Under Wine, a connection that a killed agent had opened and sent nothing
    on may stay open for as long as the Wine server holds the socket; with
    every job printed it can carry no copy, so only those that have bytes
    are waited for there."""
    hidden = [f for f in os.listdir(sim.jobs) if f.startswith(".")]
    if harness.UNDER_WINE:
        hidden = [f for f in hidden if os.path.getsize(os.path.join(sim.jobs, f)) > 0]
    return hidden


class Endpoint:
    """Where the agent listens now: the posters read it before each try."""

    def __init__(self):
        self.lock = threading.Lock()
        self.agent = None

    def set(self, agent):
        with self.lock:
            self.agent = agent

    def get(self):
        with self.lock:
            return self.agent


class Kill(AgentTestCase):
    def test_sigkill_loses_nothing(self):
        seed = int(os.environ.get("ORVAN_E2E_SEED") or random.SystemRandom().randrange(1 << 32))
        print("kill test seed: %d (ORVAN_E2E_SEED=%d repeats it)" % (seed, seed), flush=True)
        rng = random.Random(seed)
        kill_delays = [rng.uniform(0.15, 0.9) for _ in range(KILLS)]
        spell_rng = random.Random(rng.getrandbits(64))
        post_rng_seeds = [rng.getrandbits(64) for _ in range(POSTERS)]

        # Slow status answers keep each job in 'sending' for a while (the
        # status after the send comes late), so that kills land there.
        sims = [self.sim("k%d" % i, extra=["--status-delay", "25"]) for i in range(PRINTERS)]
        # An address of this test's own: a post to a port that a killed
        # agent left behind cannot reach another test's agent.
        address = harness.private_address()
        db = self.db()
        args = ["--db", db, "--poll", "100", "--backoff-max-ms", "1000"] + printer_args(sims)
        tag = new_tag()
        endpoint = Endpoint()

        agent = self.agent(args + ["--listen", "%s:0" % address], name="agent-0")
        port = agent.port
        endpoint.set(agent)

        answers = {}          # n -> (status, job) of the post that was answered
        unanswered = {}       # n -> tries that got no answer before one did
        post_errors = []
        total_span = sum(kill_delays) + KILLS * 0.3
        pace = total_span / (JOBS / POSTERS)
        stop_spells = threading.Event()

        def poster(p):
            prng = random.Random(post_rng_seeds[p])
            deadline = Deadline(harness.WAIT * 4)
            for n in range(p, JOBS, POSTERS):
                printer = sims[n % PRINTERS].name
                body = job_bytes(tag, n, 1500)
                key = "kill-%s-%d" % (tag, n)
                tries = 0
                while True:
                    tries += 1
                    if deadline.expired() or tries > 4000:
                        post_errors.append("job %d: no answer after %d tries" % (n, tries))
                        return
                    a = endpoint.get()
                    try:
                        status, job, _ = a.post_job(printer, body, key=key, timeout=10)
                    except (OSError, AssertionError, http.client.HTTPException):
                        # No answer, or one cut short by the kill (its head
                        # read, its body not): the same key again.
                        unanswered[n] = unanswered.get(n, 0) + 1
                        time.sleep(0.05)  # the agent is down: try again soon, same key
                        continue
                    if status not in (200, 201):
                        post_errors.append("job %d: %d %s" % (n, status, job))
                        return
                    if status == 200 and n not in unanswered:
                        post_errors.append("job %d: 200 to its first post: %s" % (n, job))
                    answers[n] = (status, job)
                    break
                time.sleep(prng.uniform(0, 2 * pace))

        def spells():
            # Paper out on one printer at a time, now and then.
            while not stop_spells.is_set():
                s = sims[spell_rng.randrange(PRINTERS)]
                if stop_spells.wait(spell_rng.uniform(0.2, 0.8)):
                    break
                s.set_state("paper-end")
                stop_spells.wait(spell_rng.uniform(0.1, 0.5))
                s.set_state("fine")

        threads = [threading.Thread(target=poster, args=(p,)) for p in range(POSTERS)]
        spell_thread = threading.Thread(target=spells)
        sending_sets = []
        try:
            for t in threads:
                t.start()
            spell_thread.start()
            for k, delay in enumerate(kill_delays):
                time.sleep(delay)  # the random moment itself
                agent.kill()
                sending = sending_at_kill(db)
                sending_sets.append(sending)
                print("kill %d after %.3f s: %d job(s) sending %s" % (k + 1, delay, len(sending), sorted(sending)),
                      flush=True)
                agent = Agent(self.work, args + ["--listen", "%s:%d" % (address, port)], name="agent-%d" % (k + 1))
                self._stack.callback(agent.stop)
                endpoint.set(agent)
        finally:
            stop_spells.set()
            spell_thread.join()
            for t in threads:
                t.join()
            for s in sims:
                s.set_state("fine")

        self.assertEqual(post_errors, [])
        self.assertEqual(sorted(answers), list(range(JOBS)))
        ids = {n: job["id"] for n, (_, job) in answers.items()}
        self.assertEqual(len(set(ids.values())), JOBS, "two posts with different keys share an id")

        def all_printed():
            jobs = agent.jobs("limit=1000")
            return jobs if len(jobs) >= JOBS and all(j["state"] == "printed" for j in jobs) else None
        try:
            jobs = wait_until(all_printed, "every job printed", seconds=harness.WAIT * 3, interval=0.2)
        except AssertionError:
            left = [j for j in agent.jobs("limit=1000") if j["state"] != "printed"]
            raise AssertionError("not printed: %s" % json.dumps(left[:20]))
        self.assertEqual(len(jobs), JOBS, "the agent holds more jobs than were posted")
        by_id = {j["id"]: j for j in jobs}
        self.assertEqual(set(by_id), set(ids.values()))

        # What the printers got: every file a prefix of one of its jobs.
        expected = {n: job_bytes(tag, n, 1500) for n in range(JOBS)}
        copies = {n: 0 for n in range(JOBS)}
        whole = {n: 0 for n in range(JOBS)}
        for i, sim in enumerate(sims):
            if harness.UNDER_WINE:
                # The Wine server may keep a killed agent's print connection
                # open well after every job has printed, bytes and all. Such
                # a connection is a send that was cut short: its bytes must be
                # the start of one of this printer's jobs, and count for none.
                try:
                    wait_until(lambda: not open_connections(sim), "simulator %s to finish its connections" % sim.name,
                               seconds=15)
                except AssertionError:
                    for name in open_connections(sim):
                        try:
                            with open(os.path.join(sim.jobs, name), "rb") as f:
                                data = f.read()
                        except FileNotFoundError:
                            continue  # it ended meanwhile, and is a job file now
                        self.assertTrue(any(expected[m].startswith(data) for m in range(i, JOBS, PRINTERS)),
                                        "an open connection on %s that is no job of it: %r" % (sim.name, data[:80]))
            else:
                wait_until(lambda: not open_connections(sim), "simulator %s to finish its connections" % sim.name)
            for data, (n, complete) in zip(sim.job_contents(), scan(sim.job_contents(), tag)):
                if n is None:
                    self.assertTrue(any(expected[m].startswith(data) for m in range(i, JOBS, PRINTERS)),
                                    "a file on %s that is no job of it: %r" % (sim.name, data[:80]))
                    continue
                self.assertEqual(n % PRINTERS, i, "job %d printed on %s" % (n, sim.name))
                self.assertTrue(expected[n].startswith(data), "job %d's copy differs from its bytes" % n)
                copies[n] += 1
                whole[n] += complete
        lost = [n for n in range(JOBS) if whole[n] == 0]
        self.assertEqual(lost, [], "jobs never printed whole")

        sent_at_kill = {}
        for s in sending_sets:
            for job_id in s:
                sent_at_kill[job_id] = sent_at_kill.get(job_id, 0) + 1
        from_kills = from_faults = 0
        for n in range(JOBS):
            job = by_id[ids[n]]
            extra = copies[n] - 1
            with self.subTest(job=n, id=job["id"]):
                # Every copy is a send the agent began and counted.
                self.assertLessEqual(copies[n], job["attempts"], job)
                if extra == 0:
                    continue
                kills = sent_at_kill.get(job["id"], 0)
                self.assertTrue(job["sent_once"], "printed %d times, not marked sent once: %s" % (copies[n], job))
                self.assertTrue(kills > 0 or job["attempts"] > 1, job)
                if kills:
                    from_kills += extra
                else:
                    from_faults += extra
            if sent_at_kill.get(job["id"], 0) == 0 and not job["sent_once"]:
                self.assertEqual((job["attempts"], copies[n]), (1, 1), job)
        print("jobs %d, copies %d, duplicates %d (%d from jobs sending at a kill, %d from a fault after the send), "
              "posts retried after no answer: %d" % (JOBS, sum(copies.values()), from_kills + from_faults, from_kills,
                                                     from_faults, len(unanswered)), flush=True)


if __name__ == "__main__":
    harness.main()
