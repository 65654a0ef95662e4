"""Stations: a name a till posts to that stands for printers in order. A
station's job goes to the first printer that can print; once a printer's
fault has lasted failover_after its waiting jobs move to the next, each
with a banner line above its own bytes; a job that may already be on
paper never moves by itself; a person may move any job that has not
printed. Simulated printers on loopback, the agent polling every 100 ms.
"""

import json
import os
import subprocess
import time

import harness
from harness import AgentTestCase, job_bytes, new_tag, wait_until

POLL = "100"


def station_config(work, printers, stations, name="agent.json"):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump({"printers": {s.name: s.address for s in printers}, "stations": stations}, f)
    return path


def post_station(agent, station, data, key=None, headers=None):
    h = {"Content-Type": "application/octet-stream"}
    if key is not None:
        h["Idempotency-Key"] = key
    h.update(headers or {})
    return agent.json("POST", "/v1/stations/%s/jobs" % station, data, h)


def printer_state(agent, name):
    status, doc, _ = agent.json("GET", "/v1/printers")
    for p in doc["printers"]:
        if p["name"] == name:
            return p
    raise AssertionError("no printer %s in %s" % (name, doc))


def wait_printer(agent, name, states, what=None):
    return wait_until(lambda: printer_state(agent, name)["state"] in states and printer_state(agent, name),
                      what or "%s %s" % (name, states))


def banner(source, why):
    return ("*** FROM %s (%s) ***" % (source, why)).encode()


def printed_on(sim, body):
    """The job files of SIM that end in BODY: the bytes before it, each."""
    return [c[:len(c) - len(body)] for c in sim.job_contents() if c.endswith(body)]


class Stations(AgentTestCase):
    def render(self, data):
        tool = os.environ.get("ORVAN_RENDER_TOOL", "")
        if not tool or not os.access(tool, os.X_OK):
            self.fail("ORVAN_RENDER_TOOL does not name orvanprn (%r): run through ctest" % tool)
        job, png = os.path.join(self.work, "r.bin"), os.path.join(self.work, "r.png")
        with open(job, "wb") as f:
            f.write(data)
        r = subprocess.run([tool, "render", job, "--paper", "576", "-o", png], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            return f.read()

    def start(self, sims, stations, extra=()):
        self.config = station_config(self.work, sims, stations)
        return self.agent(["--db", self.db(), "--poll", POLL, "--backoff-max-ms", "500", "--config", self.config,
                           *extra])

    def test_a_fault_that_lasts_failover_after_moves_the_waiting_jobs_with_a_banner(self):
        g1, g2 = self.sim("g1"), self.sim("g2")
        agent = self.start([g1, g2], {"grill": {"printers": ["g1", "g2"], "failover_after": "5s"}})
        events = self.events(agent)
        wait_printer(agent, "g1", ("ready",))
        wait_printer(agent, "g2", ("ready",))
        tag = new_tag()
        # While both print, the first takes the station's jobs.
        status, first, _ = post_station(agent, "grill", job_bytes(tag, 0), key="k0")
        self.assertEqual((status, first["station"], first["moves"]), (201, "grill", []), first)
        agent.wait_job(first["id"], lambda j: j["state"] == "printed", "the first job printed")
        self.assertEqual(agent.job(first["id"])["printer"], "g1")

        g1.set_state("paper-end")
        wait_printer(agent, "g1", ("held",))
        seen = time.monotonic()
        # Until failover_after has passed the printer keeps its place.
        jobs = []
        for n in range(1, 4):
            status, job, _ = post_station(agent, "grill", job_bytes(tag, n), key="k%d" % n)
            self.assertEqual((status, job["printer"]), (201, "g1"), job)
            jobs.append(job)
        time.sleep(1.0)
        for job in jobs:
            self.assertEqual(agent.job(job["id"])["printer"], "g1")
        for job in jobs:
            done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "job %d printed" % job["id"])
            self.assertEqual((done["printer"], done["id"], done["idempotency_key"]),
                             ("g2", job["id"], job["idempotency_key"]), done)
            self.assertEqual([(m["from"], m["to"], m["why"]) for m in done["moves"]], [("g1", "g2", "paper out")])
        self.assertGreaterEqual(time.monotonic() - seen, 5.0 - 0.3)
        # Each moved job came out once on the backup, its banner above its
        # own bytes, in the order they were accepted.
        for n, job in zip(range(1, 4), jobs):
            heads = printed_on(g2, job_bytes(tag, n))
            self.assertEqual(len(heads), 1, n)
            self.assertIn(banner("g1", "paper out"), heads[0])
        order = [c for c in g2.job_contents() if b"JOB-" in c]
        self.assertEqual([harness.MARK.search(c).group(2) for c in order], [b"1", b"2", b"3"])
        self.assertEqual(printed_on(g1, job_bytes(tag, 0)), [b""], "no banner on a job that did not move")
        # A moved event carries each, as /v1/jobs shows it.
        for job in jobs:
            events.wait_for(lambda n, d, i=job["id"]: n == "moved" and d["id"] == i and d["printer"] == "g2",
                            "job %d moved" % job["id"])
        # Counted for the metrics, by station and printers.
        status, _, text = agent.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b'orvan_agent_jobs_moved_total{station="grill",from="g1",to="g2"} 3\n', text)
        # The key stays the station's: the same post again is the same job.
        status, again, _ = post_station(agent, "grill", job_bytes(tag, 1), key="k1")
        self.assertEqual((status, again["id"]), (200, jobs[0]["id"]), again)
        # The station's list shows its printers in their order.
        status, doc, _ = agent.json("GET", "/v1/stations")
        self.assertEqual(status, 200)
        (grill,) = doc["stations"]
        self.assertEqual((grill["name"], grill["mode"], [p["name"] for p in grill["printers"]], grill["waiting"]),
                         ("grill", "ordered", ["g1", "g2"], 0), grill)
        self.assertEqual((grill["printers"][0]["state"], grill["printers"][0]["reason"]), ("held", "paper-end"))

    def test_failover_after_zero_sends_new_jobs_past_a_faulty_printer_at_once_without_a_banner(self):
        g1, g2 = self.sim("g1", state="cover-open"), self.sim("g2")
        agent = self.start([g1, g2], {"grill": {"printers": ["g1", "g2"], "failover_after": 0, "banner": False}})
        wait_printer(agent, "g1", ("held",))
        wait_printer(agent, "g2", ("ready",))
        tag = new_tag()
        status, job, _ = post_station(agent, "grill", job_bytes(tag, 1))
        self.assertEqual((status, job["printer"]), (201, "g2"), job)
        agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed")
        self.assertEqual(printed_on(g2, job_bytes(tag, 1)), [b""])

    def test_every_printer_down_holds_naming_each_and_the_first_back_prints_them(self):
        g1, g2 = self.sim("g1", state="paper-end"), self.sim("g2", state="cover-open")
        agent = self.start([g1, g2], {"grill": {"printers": ["g1", "g2"], "failover_after": 0}})
        wait_printer(agent, "g1", ("held",))
        wait_printer(agent, "g2", ("held",))
        tag = new_tag()
        jobs = []
        for n in range(3):
            status, job, _ = post_station(agent, "grill", job_bytes(tag, n), key="d%d" % n)
            self.assertEqual(status, 201, job)
            jobs.append(job)
        for job in jobs:
            held = agent.wait_job(job["id"], lambda j: j["state"] == "held" and "g2" in j["reason"], "held naming both")
            self.assertEqual(held["reason"], "all printers down: g1 paper-end, g2 cover-open", held)
        time.sleep(0.5)
        self.assertEqual([c for c in g1.job_contents() + g2.job_contents() if b"JOB-" in c], [])
        # The second comes back first: they print there, moved, in order.
        g2.set_state("fine")
        for job in jobs:
            done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed")
            self.assertEqual(done["printer"], "g2", done)
        contents = [c for c in g2.job_contents() if b"JOB-" in c]
        self.assertEqual([harness.MARK.search(c).group(2) for c in contents], [b"0", b"1", b"2"])
        for c in contents:
            self.assertIn(banner("g1", "paper out"), c)
        self.assertEqual([c for c in g1.job_contents() if b"JOB-" in c], [])

    def test_spread_sends_each_job_to_the_ready_printer_with_the_fewest_waiting(self):
        # Slow answers keep each job waiting long enough for the next posts
        # to see it.
        sims = [self.sim("s%d" % i, extra=["--status-delay", "150"]) for i in range(2)]
        agent = self.start(sims, {"bar": {"printers": ["s0", "s1"], "mode": "spread"}})
        for s in sims:
            wait_printer(agent, s.name, ("ready",))
        tag = new_tag()
        placed = [post_station(agent, "bar", job_bytes(tag, n))[1]["printer"] for n in range(8)]
        self.assertEqual(sorted(placed.count(s.name) for s in sims), [4, 4], placed)
        status, doc, _ = agent.json("GET", "/v1/stations")
        self.assertEqual(doc["stations"][0]["mode"], "spread")
        wait_until(lambda: all(j["state"] == "printed" for j in agent.jobs()), "all printed")

    def test_a_printer_in_two_stations_serves_both_in_each_ones_order(self):
        a, b = self.sim("a"), self.sim("b")
        agent = self.start([a, b], {"bar": {"printers": ["a", "b"], "failover_after": 0},
                                    "grill": {"printers": ["b", "a"], "failover_after": 0}})
        wait_printer(agent, "a", ("ready",))
        wait_printer(agent, "b", ("ready",))
        tag = new_tag()
        self.assertEqual(post_station(agent, "bar", job_bytes(tag, 1))[1]["printer"], "a")
        self.assertEqual(post_station(agent, "grill", job_bytes(tag, 2))[1]["printer"], "b")
        wait_until(lambda: all(j["state"] == "printed" for j in agent.jobs()), "the first two printed")
        b.set_state("paper-end")
        wait_printer(agent, "b", ("held",))
        status, job, _ = post_station(agent, "grill", job_bytes(tag, 3))
        self.assertEqual(job["printer"], "a", job)
        self.assertEqual(post_station(agent, "bar", job_bytes(tag, 4))[1]["printer"], "a")
        wait_until(lambda: all(j["state"] == "printed" for j in agent.jobs()), "all printed")

    def test_a_send_that_failed_after_bytes_went_stays_until_a_person_moves_it(self):
        # The first printer never reads: the job's bytes fill the socket
        # buffers and the send gives up. Part of it may be in the printer,
        # so it is not sent again, there or on the backup, by itself.
        stuck, spare = self.sim("stuck", extra=["--print-mode", "never-read"]), self.sim("spare")
        agent = self.start([stuck, spare], {"front": {"printers": ["stuck", "spare"], "failover_after": 0}},
                           extra=["--send-limit", "1s", "--max-body", str(32 << 20)])
        wait_printer(agent, "stuck", ("ready",))
        wait_printer(agent, "spare", ("ready",))
        tag = new_tag()
        big = job_bytes(tag, 1, 16 << 20)
        status, job, _ = post_station(agent, "front", big)
        self.assertEqual((status, job["printer"]), (201, "stuck"), job)
        held = agent.wait_job(job["id"], lambda j: j["state"] == "held", "held")
        self.assertEqual((held["reason"], held["sent_once"], held["printer"]), ("send-failed", True, "stuck"), held)
        # The next job goes to the backup; the held one stays.
        status, second, _ = post_station(agent, "front", job_bytes(tag, 2))
        agent.wait_job(second["id"], lambda j: j["state"] == "printed" and j["printer"] == "spare", "the next on spare")
        time.sleep(1.0)
        self.assertEqual(agent.job(job["id"])["state"], "held")
        self.assertEqual(printed_on(spare, big), [])
        # A person moves it.
        status, moved, _ = agent.json("POST", "/v1/jobs/%d/move" % job["id"], json.dumps({"printer": "spare"}))
        self.assertEqual((status, moved["printer"], moved["state"]), (200, "spare", "queued"), moved)
        done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed on spare", seconds=120)
        self.assertEqual([(m["from"], m["to"], m["why"]) for m in done["moves"]], [("stuck", "spare", "send failed")])
        (head,) = printed_on(spare, big)
        self.assertIn(banner("stuck", "send failed"), head)

    def test_a_person_moves_a_job_and_the_api_refuses_what_cannot_move(self):
        p1, p2 = self.sim("p1", state="paper-end"), self.sim("p2")
        agent = self.start([p1, p2], {})
        wait_printer(agent, "p1", ("held",))
        tag = new_tag()
        status, job, _ = agent.post_job("p1", job_bytes(tag, 1))
        agent.wait_job(job["id"], lambda j: j["state"] == "held", "held on p1")
        # Its picture may still change (a move adds the banner): not kept.
        status, hdrs, _ = agent.request("GET", "/v1/jobs/%d/preview.png" % job["id"])
        self.assertEqual((status, hdrs["cache-control"]), (200, "no-cache"))
        cases = [
            ("unknown printer", job["id"], {"printer": "nope"}, 404),
            ("unknown job", 999999, {"printer": "p2"}, 404),
            ("no printer named", job["id"], {"to": "p2"}, 400),
        ]
        for what, job_id, body, code in cases:
            with self.subTest(what):
                status, doc, _ = agent.json("POST", "/v1/jobs/%d/move" % job_id, json.dumps(body))
                self.assertEqual(status, code, doc)
        self.assertEqual(agent.job(job["id"])["printer"], "p1")
        status, moved, _ = agent.json("POST", "/v1/jobs/%d/move" % job["id"], json.dumps({"printer": "p2"}))
        self.assertEqual((status, moved["station"]), (200, None), moved)
        done = agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed on p2")
        self.assertEqual(done["printer"], "p2")
        (head,) = printed_on(p2, job_bytes(tag, 1))
        self.assertIn(banner("p1", "paper out"), head)
        # The preview shows the banner too: it is the picture of the bytes
        # the printer got.
        status, hdrs, png = agent.request("GET", "/v1/jobs/%d/preview.png" % job["id"])
        self.assertEqual(status, 200)
        self.assertEqual(png, self.render(head + job_bytes(tag, 1)))
        self.assertEqual(hdrs["cache-control"], "max-age=3600", "a printed job's picture no longer changes")
        status, doc, _ = agent.json("POST", "/v1/jobs/%d/move" % job["id"], json.dumps({"printer": "p1"}))
        self.assertEqual(status, 409, doc)
        self.assertIn("printed", doc["error"])

    def test_a_stale_ticket_is_held_for_a_person_and_not_printed_when_the_printer_is_back(self):
        g1 = self.sim("g1", state="paper-end")
        agent = self.start([g1], {"grill": {"printers": ["g1"], "hold_older_than": "1s"}})
        wait_printer(agent, "g1", ("held",))
        tag = new_tag()
        status, job, _ = post_station(agent, "grill", job_bytes(tag, 1))
        agent.wait_job(job["id"], lambda j: j["state"] == "held" and j["reason"] == "stale", "held stale")
        g1.set_state("fine")
        wait_printer(agent, "g1", ("ready",))
        time.sleep(0.5)
        self.assertEqual(agent.job(job["id"])["reason"], "stale")
        self.assertEqual([c for c in g1.job_contents() if b"JOB-" in c], [])
        status, _, _ = agent.json("POST", "/v1/jobs/%d/retry" % job["id"])
        self.assertEqual(status, 200)
        agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed after the retry")

    def test_a_stale_ticket_a_person_asked_for_is_not_held_as_stale_again(self):
        """Retried while its printer is still out of paper, the old ticket
        waits for the paper and prints then: the person has answered, and
        the ticket is not put back before them as stale."""
        g1 = self.sim("g1", state="paper-end")
        agent = self.start([g1], {"grill": {"printers": ["g1"], "hold_older_than": "1s"}})
        wait_printer(agent, "g1", ("held",))
        tag = new_tag()
        status, job, _ = post_station(agent, "grill", job_bytes(tag, 1))
        self.assertEqual(status, 201, job)
        agent.wait_job(job["id"], lambda j: j["state"] == "held" and j["reason"] == "stale", "held stale")
        status, _, _ = agent.json("POST", "/v1/jobs/%d/retry" % job["id"])
        self.assertEqual(status, 200)
        # Many of the station's looks while the paper is still out.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertNotEqual(agent.job(job["id"])["reason"], "stale")
            time.sleep(0.1)
        g1.set_state("fine")
        agent.wait_job(job["id"], lambda j: j["state"] == "printed", "printed once the paper is back")
        self.assertEqual(len([c for c in g1.job_contents() if job_bytes(tag, 1) in c]), 1)

    def test_unknown_stations_are_refused(self):
        p1 = self.sim("p1")
        agent = self.start([p1], {"grill": {"printers": ["p1"]}})
        status, doc, _ = post_station(agent, "bar", b"x")
        self.assertEqual(status, 404, doc)
        self.assertIn("bar", doc["error"])
        # A printer's name is no station's.
        status, doc, _ = post_station(agent, "p1", b"x")
        self.assertEqual(status, 404, doc)

    def test_configuration_errors_exit_2_naming_the_culprit(self):
        p1 = self.sim("p1")
        cases = [
            ("named like a printer", {"p1": {"printers": ["p1"]}}, [], "p1"),
            ("unknown printer", {"grill": {"printers": ["p1", "ghost"]}}, [], "ghost"),
            ("no printers", {"grill": {"printers": []}}, [], "grill"),
            ("unknown mode", {"grill": {"printers": ["p1"], "mode": "random"}}, [], "random"),
            ("unknown key", {"grill": {"printers": ["p1"], "colour": "red"}}, [], "colour"),
            ("bad duration", {"grill": {"printers": ["p1"], "failover_after": "soon"}}, [], "failover_after"),
            ("command line unknown printer", {}, ["--station", "bar=p1,ghost2"], "ghost2"),
            ("command line named like a printer", {}, ["--station", "p1=p1"], "p1"),
        ]
        for what, stations, extra, culprit in cases:
            with self.subTest(what):
                config = station_config(self.work, [p1], stations, name="bad.json")
                r = subprocess.run([*harness.AGENT_COMMAND, "--config", config, "--db", self.db("bad.db"),
                                    "--listen", "127.0.0.1:0", *extra],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.WAIT)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(culprit, r.stderr.decode("utf-8", "replace"))

    def test_stations_from_the_command_line(self):
        a, b = self.sim("a", state="paper-end"), self.sim("b")
        agent = self.agent(["--db", self.db(), "--poll", POLL, "--printer", "a=%s" % a.address,
                            "--printer", "b=%s" % b.address, "--station", "front=a,b"])
        status, doc, _ = agent.json("GET", "/v1/stations")
        self.assertEqual([(s["name"], [p["name"] for p in s["printers"]]) for s in doc["stations"]],
                         [("front", ["a", "b"])])
        wait_printer(agent, "a", ("held",))
        tag = new_tag()
        status, job, _ = post_station(agent, "front", job_bytes(tag, 1))
        # The default failover_after of 5 s: it waits on a meanwhile.
        self.assertEqual(job["printer"], "a")


if __name__ == "__main__":
    harness.main()
