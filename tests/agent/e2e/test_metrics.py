"""The agent's /metrics against real simulators: every scrape passes
`promtool check metrics`; the conditions follow the printer's state, the
waiting jobs and outcomes follow the queue, and the endpoint keeps the API's
rules (the Host check, the bearer token)."""

import os
import unittest

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, wait_until
from metrics_scrape import fetch, scrape, series, value, wait_scrape

CONDITIONS = ["paper_end", "paper_near_end", "cover_open", "cutter_error", "recoverable_error",
              "auto_recoverable_error", "unrecoverable_error", "offline"]


class Metrics(AgentTestCase):
    def scrape(self, agent, headers=None):
        return scrape(agent.host, agent.port, headers)

    def conditions(self, samples, printer):
        return {c: value(samples, "orvan_agent_printer_condition", printer=printer, condition=c) for c in CONDITIONS}

    def wait_metric(self, agent, predicate, what):
        return wait_scrape(agent.host, agent.port, predicate, what, wait_until)

    def test_conditions_follow_the_printer(self):
        front = self.sim("front")
        gone = self.claim()  # refuses every connection: a printer that is off
        agent = self.agent(["--db", self.db(), "--poll", "100", *printer_args([front]),
                            "--printer", "gone=%s" % gone.address])
        s = self.wait_metric(agent, lambda s: value(s, "orvan_agent_printer_up", printer="front") == 1,
                             "front up")
        # Every condition of every printer is there from the start, 0 or 1.
        self.assertEqual(self.conditions(s, "front"), {c: 0 for c in CONDITIONS})
        self.assertEqual(self.conditions(s, "gone"), dict({c: 0 for c in CONDITIONS}, offline=1))
        self.assertEqual(value(s, "orvan_agent_printer_up", printer="gone"), 0)
        self.assertEqual(value(s, "orvan_agent_printer_status_source", printer="front", source="port4000"), 1)
        self.assertEqual(value(s, "orvan_agent_mqtt_connected"), 0)
        self.assertEqual([v for _, v in series(s, "orvan_agent_build_info")], [1])
        # (simulator state, the condition that shows)
        cases = [("paper-end", "paper_end"), ("paper-near-end", "paper_near_end"), ("cover-open", "cover_open"),
                 ("cutter-error", "cutter_error"), ("fine", None)]
        for state, condition in cases:
            with self.subTest(state=state):
                front.set_state(state)
                want = {c: int(c == condition) for c in CONDITIONS}
                s = self.wait_metric(agent, lambda s: self.conditions(s, "front") == want,
                                     "front's conditions %s" % want)
                self.assertEqual(value(s, "orvan_agent_printer_up", printer="front"), 1)
        # Status query times by printer and source; commits timed.
        self.assertGreater(value(s, "orvan_agent_status_query_seconds_count", printer="front", source="port4000"), 0)
        self.assertIsNotNone(value(s, "orvan_agent_store_commit_seconds_count"))

    def test_waiting_jobs_and_outcomes(self):
        front = self.sim("front", state="paper-end")
        agent = self.agent(["--db", self.db(), "--poll", "100", *printer_args([front])])
        tag = new_tag()
        ids = []
        for n in range(3):
            status, doc, _ = agent.post_job("front", job_bytes(tag, n))
            self.assertEqual(status, 201, doc)
            ids.append(doc["id"])
        # The first is held for the paper; the ones behind it wait queued.
        s = self.wait_metric(agent, lambda s: value(s, "orvan_agent_jobs", printer="front", state="held") == 1,
                             "the first job held")
        self.assertEqual(value(s, "orvan_agent_jobs", printer="front", state="queued"), 2)
        self.assertEqual(value(s, "orvan_agent_jobs", printer="front", state="sending"), 0)
        self.wait_metric(agent, lambda s: value(s, "orvan_agent_oldest_waiting_job_age_seconds", printer="front") >= 0.3,
                         "the oldest job's age to grow")
        # Refused at the door: for a printer the agent has, and for one it
        # has not (counted without the name the client gave).
        status, _, _ = agent.post_job("front", b"x", content_type="text/html")
        self.assertEqual(status, 415)
        status, _, _ = agent.post_job("no-such-%s" % tag, b"x")
        self.assertEqual(status, 404)
        status, _, _ = agent.request("DELETE", "/v1/jobs/%d" % ids[0])
        self.assertEqual(status, 200)
        front.set_state("fine")
        s = self.wait_metric(agent, lambda s: value(s, "orvan_agent_jobs_total", printer="front", outcome="printed") == 2,
                             "two printed")
        outcomes = {o: value(s, "orvan_agent_jobs_total", printer="front", outcome=o)
                    for o in ("printed", "failed", "canceled", "expired", "rejected", "blocked")}
        self.assertEqual(outcomes, {"printed": 2, "failed": 0, "canceled": 1, "expired": 0, "rejected": 1, "blocked": 0})
        self.assertEqual(value(s, "orvan_agent_jobs_total", outcome="rejected"), 1)
        self.assertFalse([l for l, _ in series(s, "orvan_agent_jobs_total") if tag in l.get("printer", "")])
        self.assertEqual(value(s, "orvan_agent_job_print_seconds_count", printer="front"), 2)
        self.assertEqual(value(s, "orvan_agent_job_print_seconds_bucket", printer="front", le="+Inf"), 2)
        self.assertGreaterEqual(value(s, "orvan_agent_job_print_seconds_sum", printer="front"), 0.2)
        for state in ("queued", "held", "sending"):
            self.assertEqual(value(s, "orvan_agent_jobs", printer="front", state=state), 0)
        self.assertEqual(value(s, "orvan_agent_oldest_waiting_job_age_seconds", printer="front"), 0)
        self.assertGreater(value(s, "orvan_agent_store_commit_seconds_count"), 0)

    def test_the_api_rules_hold(self):
        front = self.sim("front")
        token = "metrics-%s-%s" % (new_tag(), new_tag())
        token_file = os.path.join(self.work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        agent = self.agent(["--db", self.db(), "--token-file", token_file, *printer_args([front])])
        good = {"Authorization": "Bearer " + token}
        # (headers, status)
        cases = [({}, 401), ({"Authorization": "Bearer wrong-token-0000000"}, 401),
                 (dict(good, Host="evil.example"), 403), (dict(good, Host="evil.example:%d" % agent.port), 403),
                 (good, 200)]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, _, body = fetch(agent.host, agent.port, headers)
                self.assertEqual(status, want, body[:200])
                if want != 200:
                    self.assertNotIn("orvan_agent", body)
        self.assertIn(("orvan_agent_printer_up", (("printer", "front"),)), self.scrape(agent, good))


if __name__ == "__main__":
    harness.main()
