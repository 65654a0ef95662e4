"""End to end: the agent on printers that answer only on their print port.
The real-time status query there holds a job for paper out and lets it
print by itself when the paper is back; a job the printer stops taking in the
middle is held as blocked and not sent again until a person asks; `auto`
finds each printer's source in a mixed fleet and finds it again when the
printer changes; `none` prints without asking; and a printer with one
session is never kept from the till between jobs or polls.

The simulators keep every connection as a job file, so what the agent did
on the wire is read back exactly: a job's connection holds the four status
questions, the job, and the questions again; an idle poll's holds the
questions alone.
"""

import errno
import socket
import time

import harness
from harness import job_bytes, new_tag, scan, wait_until

# DLE EOT 1 to 4, as the agent asks them.
QUERY = b"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04"
# A printer with its print port alone (the harness adds --no-info).
PRINT_ONLY = ["--no-status"]


def printer(agent, name):
    status, doc, _ = agent.json("GET", "/v1/printers")
    if status != 200:
        raise AssertionError("GET /v1/printers answered %d %r" % (status, doc))
    for p in doc["printers"]:
        if p["name"] == name:
            return p
    raise AssertionError("no printer %s in %r" % (name, doc))


def wait_printer(agent, name, predicate, what, seconds=harness.WAIT):
    last = {}

    def check():
        last["p"] = printer(agent, name)
        return predicate(last["p"])
    try:
        wait_until(check, what, seconds, 0.02)
    except AssertionError as e:
        raise AssertionError("%s; printer %s last seen as %s" % (e, name, last.get("p")))
    return last["p"]


def marked(sim, tag):
    """The job files of SIM that hold a start marker of TAG."""
    return [c for c, (n, _) in zip(sim.job_contents(), scan(sim.job_contents(), tag)) if n is not None]


def agent_args(db, sims, sources, poll="100ms"):
    args = ["--db", db, "--poll", poll]
    for s in sims:
        args += ["--printer", "%s=%s" % (s.name, s.address)]
    for name, source in sources.items():
        args += ["--status-of", "%s=%s" % (name, source)]
    return args


class Till:
    """The till's own connection to a printer's print port: a connect that a
    printer with one session refuses while another holds it, retried a few
    times as a till would. A connect that the system completed just before
    the printer stopped listening is reset without being read; the till
    waits for the printer's close to tell the two apart."""

    def __init__(self, address):
        self.address = address

    def print(self, data, tries=25, gap=0.02):
        """Connects (within TRIES), sends DATA, and waits for the printer to
        close after reading it. True when it got in."""
        for _ in range(tries):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(5)
                s.connect((self.address, 9100))
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                while s.recv(256):
                    pass
                return True
            except OSError as e:
                # Refused, or reset before the printer read it (then even the
                # shutdown may find it gone).
                if not isinstance(e, ConnectionError) and e.errno != errno.ENOTCONN:
                    raise
                time.sleep(gap)
            finally:
                s.close()
        return False

    def hold(self, data, tries=25, gap=0.02):
        """A connection that the printer took and keeps, DATA sent on it:
        one that lives for a tenth of a second is the printer's session."""
        for _ in range(tries):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(5)
                s.connect((self.address, 9100))
                s.sendall(data)
                s.settimeout(0.1)
                try:
                    s.recv(256)
                except socket.timeout:
                    s.settimeout(5)
                    return s
            except ConnectionError:
                pass
            s.close()
            time.sleep(gap)
        raise AssertionError("the till never got the printer")


class StatusSources(harness.AgentTestCase):

    def test_paper_out_before_a_job_holds_it_until_the_paper_returns(self):
        """On a printer without port 4000, set to the print port or left to
        auto: held for paper out with nothing sent, printed once by itself
        when the paper is back, on one connection with its questions."""
        for source in ("print-port", "auto"):
            with self.subTest(source=source):
                sim = self.sim("out-" + source, state="paper-end", extra=PRINT_ONLY)
                agent = self.agent(agent_args(self.db(source + ".db"), [sim], {sim.name: source}),
                                   name="agent-" + source)
                p = wait_printer(agent, sim.name, lambda p: p["state"] == "held", "the printer held")
                self.assertEqual((p["reason"], p["status_of"], p["status_source"], p["online"]),
                                 ("paper-end", source, "print-port", True), p)
                self.assertIn("paper end", p["status"]["flags"], p)
                tag = new_tag()
                status, job, _ = agent.post_job(sim.name, job_bytes(tag, 1))
                self.assertEqual(status, 201, job)
                held = agent.wait_job(job["id"], lambda j: j["state"] == "held", "held")
                self.assertEqual((held["reason"], held["attempts"], held["sent_once"]), ("paper-end", 0, False), held)
                # Asked again at every poll on a connection of its own: still
                # held, nothing of it sent. (The printer keeps each poll's
                # question in its buffer until the paper is back.)
                asked = sim.log().count("DLE EOT")
                wait_until(lambda: sim.log().count("DLE EOT") >= asked + 3, "a few polls")
                self.assertEqual(agent.job(job["id"])["state"], "held")
                self.assertEqual(marked(sim, tag), [])
                sim.set_state("fine")
                done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed")
                self.assertEqual((done["attempts"], done["sent_once"]), (1, False), done)
                wait_until(lambda: marked(sim, tag), "the job's file")
                self.assertEqual(marked(sim, tag), [QUERY + job_bytes(tag, 1) + QUERY])
                # Every other connection was a question alone, which the
                # printer keeps as no job.
                self.assertEqual(sim.job_contents(), marked(sim, tag))
                self.assertGreaterEqual(sim.log().count("only real-time queries, not kept"), 3)

    def test_a_job_the_printer_stops_taking_is_blocked_and_printed_again_only_when_asked(self):
        """The paper runs out just after the question before a large job was
        answered fine: the printer reads the job into its 4 KiB buffer and
        stops. With 64 KiB the socket buffers take the rest and the question
        after it gets no answer; with 16 MiB the send waits past its 1 s
        limit. Either way the job is held as blocked, sent once, and not
        sent again by itself: once the paper is back the printer prints
        what it holds, the job behind it prints, and the blocked one comes
        out a second time only after a retry.

        The printer answers each question a byte at a time, 200 ms apart,
        and reads nothing meanwhile; the paper runs out a little after the
        job's connection is accepted (the question has come by then, and the
        printer reads its state when a question comes), inside that window. The agent polls once a
        minute, so that the only connections it opens come from the test's
        own posts: the job's is the next one after its post. A trial in
        which the question already saw the paper out (the job held before
        anything was sent) is canceled and run again."""
        ACCEPT = "print: connection %d accepted"
        for size in (64 * 1024, 16 * 1024 * 1024):
            with self.subTest(size=size):
                sim = self.sim("stop%d" % size, extra=PRINT_ONLY + ["--buffer", "4096", "--realtime-mode", "split",
                                                                     "--trickle-ms", "200"])
                agent = self.agent(agent_args(self.db("%d.db" % size), [sim], {sim.name: "print-port"}, poll="60s")
                                   + ["--send-limit", "1s", "--max-body", str(32 << 20)], name="agent%d" % size)
                wait_printer(agent, sim.name, lambda p: p["state"] == "ready", "ready")
                tag = new_tag()
                for trial in range(1, 6):
                    wait_printer(agent, sim.name, lambda p: p["state"] == "ready", "ready for the trial")
                    connections = sim.log().count(" accepted")
                    status, job, _ = agent.post_job(sim.name, job_bytes(tag, trial, size), timeout=120)
                    self.assertEqual(status, 201, job)
                    wait_until(lambda: ACCEPT % (connections + 1) in sim.log(), "the job's connection", interval=0.002)
                    time.sleep(0.12)
                    sim.set_state("paper-end")
                    settled = agent.wait_job(job["id"], lambda j: j["state"] == "held", "held")
                    if settled["attempts"] == 0:
                        # Too late: the question before the job saw it.
                        self.assertEqual((settled["reason"], settled["sent_once"]), ("paper-end", False), settled)
                        # The cancel has the agent ask again, and find the
                        # paper back.
                        sim.set_state("fine")
                        status, _, _ = agent.json("DELETE", "/v1/jobs/%d" % job["id"])
                        self.assertEqual(status, 200)
                        continue
                    self.assertEqual((settled["reason"], settled["attempts"], settled["sent_once"]),
                                     ("blocked", 1, True), settled)
                    break
                else:
                    self.fail("in five trials the paper never ran out after the question before the job")
                blocked = job["id"]
                # The job behind it waits while the paper is out.
                status, behind, _ = agent.post_job(sim.name, job_bytes(tag, 100))
                self.assertEqual(status, 201, behind)
                held = agent.wait_job(behind["id"], lambda j: j["state"] == "held", "the job behind held")
                self.assertEqual((held["reason"], held["attempts"]), ("paper-end", 0), held)
                # The paper is back; the next post (rather than the next poll,
                # a minute away) has the agent ask again.
                sim.set_state("fine")
                status, last, _ = agent.post_job(sim.name, job_bytes(tag, 101))
                self.assertEqual(status, 201, last)
                for j in (behind, last):
                    agent.wait_job(j["id"], lambda j: j["state"] == "printed", "the jobs behind printed")
                # What the printer held came out once; the agent sent nothing
                # more of it.
                wait_until(lambda: [n for n, _ in scan(sim.job_contents(), tag) if n == trial], "the blocked job's file")
                self.assertEqual([n for n, _ in scan(sim.job_contents(), tag) if n == trial], [trial])
                time.sleep(0.5)
                again = agent.job(blocked)
                self.assertEqual((again["state"], again["reason"], again["attempts"]), ("held", "blocked", 1), again)
                # The printer is fine and ready; the blocked job still counts
                # among those waiting, for a person.
                p = wait_printer(agent, sim.name, lambda p: p["state"] == "ready", "ready after the jobs behind")
                self.assertEqual(p["queued"], 1, p)
                # A person asks for it again: it prints whole a second time.
                status, retried, _ = agent.json("POST", "/v1/jobs/%d/retry" % blocked)
                self.assertEqual((status, retried["state"]), (200, "queued"), retried)
                done = agent.wait_job(blocked, lambda j: j["state"] == "printed", "printed when asked")
                self.assertEqual((done["attempts"], done["sent_once"]), (2, True), done)
                wait_until(lambda: len([n for n, _ in scan(sim.job_contents(), tag) if n == trial]) == 2,
                           "the second copy")
                copies = [w for n, w in scan(sim.job_contents(), tag) if n == trial]
                self.assertTrue(copies[-1], "the copy asked for is whole")
                for n in (100, 101):
                    self.assertEqual([w for m, w in scan(sim.job_contents(), tag) if m == n], [True], n)

    def test_auto_finds_each_printers_source_in_a_mixed_fleet(self):
        """A printer with port 4000, one with its print port alone, one
        whose print port takes bytes but never answers, and one that is not
        there at all. Each gets the source that answers; the two that answer
        nothing are offline and their jobs held unsent. When the silent one
        is replaced by a printer with port 4000, auto finds that."""
        full = self.sim("full")
        plain = self.sim("plain", extra=PRINT_ONLY)
        mute = self.sim("mute", extra=PRINT_ONLY + ["--realtime-mode", "silent"])
        gone = self.claim()
        args = agent_args(self.db(), [full, plain, mute], {}) + ["--printer", "gone=%s" % gone.address]
        agent = self.agent(args)
        want = {"full": "port4000", "plain": "print-port"}
        for name, source in want.items():
            p = wait_printer(agent, name, lambda p: p["state"] == "ready", name + " ready")
            self.assertEqual((p["status_of"], p["status_source"], p["online"]), ("auto", source, True), p)
        for name in ("mute", "gone"):
            p = wait_printer(agent, name, lambda p: p["state"] == "offline", name + " offline")
            self.assertEqual((p["status_of"], p["status_source"], p["online"]), ("auto", None, False), p)
        tag = new_tag()
        jobs = {}
        for n, name in enumerate(("full", "plain", "mute", "gone"), 1):
            status, job, _ = agent.post_job(name, job_bytes(tag, n))
            self.assertEqual(status, 201, job)
            jobs[name] = job["id"]
        for name in want:
            agent.wait_job(jobs[name], lambda j: j["state"] == "printed", name + " printed")
        for name in ("mute", "gone"):
            held = agent.wait_job(jobs[name], lambda j: j["state"] == "held", name + " held")
            self.assertEqual((held["reason"], held["attempts"]), ("offline", 0), held)
        # Port 4000's printer got its job alone on the print port, as ever;
        # the print port's printer got the questions around it.
        wait_until(lambda: marked(full, tag) and marked(plain, tag), "the printed jobs' files")
        self.assertEqual(marked(full, tag), [job_bytes(tag, 1)])
        self.assertEqual(marked(plain, tag), [QUERY + job_bytes(tag, 2) + QUERY])
        self.assertEqual(marked(mute, tag), [])
        # The silent printer gives way to one with port 4000 at its address.
        address = mute.address
        mute.stop()
        again = self.sim("mute2", address=address)
        agent.wait_job(jobs["mute"], lambda j: j["state"] == "printed", "printed once port 4000 answers")
        p = printer(agent, "mute")
        self.assertEqual((p["status_source"], p["state"]), ("port4000", "ready"), p)
        wait_until(lambda: marked(again, tag), "its job's file")
        self.assertEqual(marked(again, tag), [job_bytes(tag, 3)])
        self.assertEqual(agent.job(jobs["gone"])["state"], "held")

    def test_none_prints_without_asking(self):
        """No status at all: the card says so, and a job is printed once the
        printer took every byte, with no question on its connection."""
        sim = self.sim("blind", extra=PRINT_ONLY + ["--realtime-mode", "silent"])
        agent = self.agent(agent_args(self.db(), [sim], {sim.name: "none"}))
        p = wait_printer(agent, sim.name, lambda p: p["state"] == "ready", "ready")
        self.assertEqual((p["status_of"], p["status_source"], p["status"]["hex"], p["last_answer"]),
                         ("none", "none", None, None), p)
        tag = new_tag()
        ids = []
        for n in (1, 2, 3):
            status, job, _ = agent.post_job(sim.name, job_bytes(tag, n))
            self.assertEqual(status, 201, job)
            ids.append(job["id"])
        for i in ids:
            done = agent.wait_job(i, lambda j: j["state"] == "printed", "printed")
            self.assertEqual((done["attempts"], done["sent_once"]), (1, False), done)
        wait_until(lambda: len(sim.job_files()) >= 3, "three job files")
        self.assertEqual(sim.job_contents(), [job_bytes(tag, n) for n in (1, 2, 3)])

    def test_a_printer_with_one_session_stays_free_for_the_till(self):
        """--sessions 1 --busy refuse: the printer refuses a connection
        while another is open. The till gets in while the agent polls, and
        between the agent's jobs; while the till holds the printer, the
        agent's job waits unsent and prints once the till has let go."""
        sim = self.sim("single", extra=PRINT_ONLY + ["--sessions", "1", "--busy", "refuse"])
        agent = self.agent(agent_args(self.db(), [sim], {sim.name: "print-port"}, poll="50ms"))
        wait_printer(agent, sim.name, lambda p: p["state"] == "ready", "ready")
        till = Till(sim.address)
        tag = new_tag()
        # Idle: twenty receipts of the till's own over a second of polls.
        for n in range(20):
            self.assertTrue(till.print(b"TILL-%s-%d\n" % (tag.encode(), n)), "till receipt %d refused" % n)
            time.sleep(0.05)
        # Jobs of the agent, with the till printing in between.
        ids = []
        for n in range(1, 6):
            status, job, _ = agent.post_job(sim.name, job_bytes(tag, n))
            self.assertEqual(status, 201, job)
            ids.append(job["id"])
            self.assertTrue(till.print(b"TILL-%s-job%d\n" % (tag.encode(), n)), "till refused after job %d" % n)
        for i in ids:
            agent.wait_job(i, lambda j: j["state"] == "printed", "printed")
        # The till holds the printer: the agent's job waits for it.
        holder = till.hold(b"TILL-%s-held\n" % tag.encode())
        try:
            wait_printer(agent, sim.name, lambda p: p["state"] == "offline", "offline while the till holds it")
            status, job, _ = agent.post_job(sim.name, job_bytes(tag, 6))
            self.assertEqual(status, 201, job)
            held = agent.wait_job(job["id"], lambda j: j["state"] == "held", "held while the till holds it")
            self.assertEqual((held["reason"], held["attempts"]), ("offline", 0), held)
        finally:
            holder.close()
        done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed after the till")
        self.assertEqual((done["attempts"], done["sent_once"]), (1, False), done)
        wait_until(lambda: len(marked(sim, tag)) >= 6, "six job files")
        self.assertEqual(sorted(marked(sim, tag)), sorted(QUERY + job_bytes(tag, n) + QUERY for n in range(1, 7)))
        till_files = [c for c in sim.job_contents() if c.startswith(b"TILL-" + tag.encode())]
        self.assertEqual(len(till_files), 26, till_files)


if __name__ == "__main__":
    harness.main()
