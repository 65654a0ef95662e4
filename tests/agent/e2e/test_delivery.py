"""Delivery as a till sees it: a fault before the send holds the job and
prints nothing until it clears, without a restart or a hand on the queue; a
printer that does not answer is held offline and printed once it comes; a
refused print port retries and gives up only after --max-attempts; a fault
reported after the send prints the job again."""

import re
import time

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan, wait_until

STATUS_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) \S+ status: request \S*, replied ([0-9A-F]+)", re.M)
ACCEPT_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) \S+ print: connection (\d+) accepted", re.M)
PAPER_END_HEX = "16000C00"


def seconds_of(m):
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1000.0


def print_connections(sim):
    return len(ACCEPT_LINE.findall(sim.log()))


def status_requests(sim):
    return len(STATUS_LINE.findall(sim.log()))


class Delivery(AgentTestCase):
    def whole_copies(self, sim, tag, n):
        return sum(1 for m, whole in scan(sim.job_contents(), tag) if m == n and whole)

    def test_fault_before_send_holds_until_clear(self):
        # (simulator state, reason the job must be held with)
        cases = [("paper-end", "paper-end"), ("cover-open", "cover-open"), ("cutter-error", "cutter-error")]
        for state, reason in cases:
            with self.subTest(state=state):
                sim = self.sim("p-" + state, state=state)
                agent = self.agent(["--db", self.db(state + ".db"), "--poll", "100"] + printer_args([sim]),
                                   name="agent-" + state)
                events = self.events(agent)
                tag = new_tag()
                status, job, _ = agent.post_job(sim.name, job_bytes(tag, 1))
                self.assertEqual(status, 201, job)
                held = agent.wait_job(job["id"], lambda j: j["state"] != "queued", "a state past queued")
                self.assertEqual((held["state"], held["reason"], held["attempts"]), ("held", reason, 0), held)
                # Still held across polls the agent makes, and nothing sent.
                asked = status_requests(sim)
                wait_until(lambda: status_requests(sim) >= asked + 3, "three more status requests")
                self.assertEqual(agent.job(job["id"])["state"], "held")
                self.assertEqual(print_connections(sim), 0, sim.log())
                s, printers, _ = agent.json("GET", "/v1/printers")
                self.assertEqual(s, 200)
                mine = [p for p in printers["printers"] if p["name"] == sim.name]
                self.assertEqual(len(mine), 1, printers)
                self.assertEqual((mine[0]["state"], mine[0]["reason"], mine[0]["queued"]), ("held", reason, 1), mine[0])
                self.assertTrue(mine[0]["status"]["online"], mine[0])
                pid = agent.proc.pid
                sim.set_state("fine")
                events.wait_for(lambda n, d: n == "job" and d.get("id") == job["id"] and d.get("state") == "printed",
                                "job %d printed" % job["id"])
                done = agent.job(job["id"])
                self.assertEqual((done["state"], done["reason"], done["attempts"]), ("printed", "", 1), done)
                self.assertEqual(agent.proc.pid, pid)
                self.assertIsNone(agent.proc.poll(), "the agent exited")
                wait_until(lambda: sim.job_files(), "the job file")
                self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])
                held_events = [d for d in events.job_events(job["id"]) if d.get("state") == "held"]
                self.assertTrue(held_events and held_events[0]["reason"] == reason, events.job_events(job["id"]))

    def test_paper_near_end_does_not_hold(self):
        sim = self.sim("near", state="paper-near-end")
        agent = self.agent(["--db", self.db(), "--poll", "100"] + printer_args([sim]))
        tag = new_tag()
        status, job, _ = agent.post_job(sim.name, job_bytes(tag, 7))
        self.assertEqual(status, 201, job)
        done = agent.wait_job(job["id"], lambda j: j["state"] in ("printed", "failed", "canceled"), "an end")
        self.assertEqual((done["state"], done["attempts"]), ("printed", 1), done)
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(7, True)])
        s, printers, _ = agent.json("GET", "/v1/printers")
        p = [p for p in printers["printers"] if p["name"] == sim.name][0]
        self.assertIn("paper near end", p["status"]["flags"], p)
        self.assertNotIn("paper end", p["status"]["flags"], p)
        self.assertEqual(p["status"]["hex"], "16000300", p)
        self.assertTrue(p["online"], p)
        self.assertEqual(p["last_answer"], p["status"]["last_answer"], p)
        self.assertRegex(p["last_answer"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")

    def test_printer_without_simulator_is_held_offline_then_printed(self):
        dead = self.claim(listen=False)
        agent = self.agent(["--db", self.db(), "--poll", "100", "--printer", "gone=%s" % dead.address])
        tag = new_tag()
        status, job, _ = agent.post_job("gone", job_bytes(tag, 1))
        self.assertEqual(status, 201, job)
        held = agent.wait_job(job["id"], lambda j: j["state"] == "held", "held")
        self.assertEqual((held["reason"], held["attempts"]), ("offline", 0), held)
        s, printers, _ = agent.json("GET", "/v1/printers")
        p = [p for p in printers["printers"] if p["name"] == "gone"][0]
        self.assertEqual((p["state"], p["status"]["online"], p["online"], p["queued"]), ("offline", False, False, 1), p)
        self.assertIsNone(p["last_answer"], p)
        self.assertEqual(p["address"], dead.address + ":9100", p)
        # The printer comes up where the agent was told it is.
        dead.close()
        sim = self.sim("gone", address=dead.address)
        done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed once the printer answers")
        self.assertEqual(done["attempts"], 1, done)
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])

    def test_refused_print_port_backs_off_then_fails(self):
        # Status answers fine, but nothing takes the print connection.
        sim = self.sim("noprint", extra=["--no-print"])
        agent = self.agent(["--db", self.db(), "--poll", "100", "--max-attempts", "2"] + printer_args([sim]))
        events = self.events(agent)
        status, job, _ = agent.post_job(sim.name, job_bytes(new_tag(), 1))
        self.assertEqual(status, 201, job)
        failed = agent.wait_job(job["id"], lambda j: j["state"] == "failed", "failed after two attempts")
        self.assertEqual(failed["attempts"], 2, failed)
        self.assertTrue(failed["reason"].startswith("max-attempts: "), failed)
        # Between the two sends it waited queued, not held and not failed.
        # The event stream may come a moment after the answer that said so.
        wait_until(lambda: any(d["state"] == "failed" for d in events.job_events(job["id"])), "the failed event")
        states = [d["state"] for d in events.job_events(job["id"])]
        first_fail = [i for i, d in enumerate(events.job_events(job["id"])) if d["attempts"] == 1 and d["state"] == "queued"]
        self.assertTrue(first_fail, "no queued state after the first refused send: %s" % events.job_events(job["id"]))
        self.assertEqual(states.count("failed"), 1, states)
        # The retry button puts it back, its attempts kept.
        s, again, _ = agent.json("POST", "/v1/jobs/%d/retry" % job["id"])
        self.assertEqual((s, again["state"], again["attempts"]), (200, "queued", 2), again)
        s, again, _ = agent.json("POST", "/v1/jobs/%d/retry" % job["id"])
        self.assertEqual(s, 409, again)
        self.assertIn("error", again)

    def test_fault_after_send_prints_again(self):
        """The paper runs out after the printer took the bytes. The simulator
        answers each status after a delay, and the state is flipped in the
        middle of the first answer's delay, so that the status before the
        send reads fine and the one after reads paper end. The simulator's
        log says which replies the agent got; a trial where the flip missed
        that window is run again, and only what the agent was told is
        judged."""
        delay_ms = 600
        sim = self.sim("late", extra=["--status-delay", str(delay_ms)])
        agent = self.agent(["--db", self.db(), "--poll", "2s"] + printer_args([sim]))
        offset = delay_ms / 2000.0
        tag = new_tag()
        for trial in range(1, 6):
            with self.subTest(trial=trial):
                before_files = len(sim.job_files())
                log_start = len(sim.log())
                status, job, _ = agent.post_job(sim.name, job_bytes(tag, trial))
                self.assertEqual(status, 201, job)
                time.sleep(offset)  # the window, not a synchronisation: the log below decides
                sim.set_state("paper-end")
                settled = agent.wait_job(job["id"], lambda j: j["state"] in ("held", "printed", "failed"), "a state")
                text = sim.log()[log_start:]
                accepts = list(ACCEPT_LINE.finditer(text))
                replies = [(seconds_of(m) - delay_ms / 1000.0, m.group(5)) for m in STATUS_LINE.finditer(text)]
                if not accepts:
                    # The flip came before the status before the send.
                    self.assertEqual((settled["state"], settled["reason"], settled["attempts"], settled["sent_once"]),
                                     ("held", "paper-end", 0, False), settled)
                    sim.set_state("fine")
                    agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed")
                    offset *= 0.5
                    continue
                # The printer logs the accept when it takes the connection
                # from its queue, which under load may come some ms after the
                # agent has sent and already asked again. The status before
                # the send began a whole delay earlier, so half a delay tells
                # the two apart.
                sent_at = seconds_of(accepts[0])
                after = [hexa for started, hexa in replies if started >= sent_at - delay_ms / 2000.0]
                if not after or after[0] != PAPER_END_HEX:
                    # The flip came after the status that followed the send.
                    self.assertEqual(settled["state"], "printed", (settled, text))
                    offset = min(offset * 1.5, delay_ms / 1000.0)
                    sim.set_state("fine")
                    continue
                # The agent was told paper end after its send.
                self.assertEqual((settled["state"], settled["reason"], settled["attempts"], settled["sent_once"]),
                                 ("held", "paper-end", 1, True), (settled, text))
                sim.set_state("fine")
                done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed again")
                self.assertEqual(done["attempts"], 2, done)
                wait_until(lambda: len(sim.job_files()) >= before_files + 2, "two copies")
                copies = [m for m, whole in scan(sim.job_contents()[before_files:], tag) if whole]
                self.assertEqual(copies, [trial, trial], text)
                return
        self.fail("in five trials the paper end never fell between the send and the status after it")


if __name__ == "__main__":
    harness.main()
