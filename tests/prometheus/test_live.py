"""A real Prometheus (Debian's) scrapes an agent with four simulated
printers and a dispatcher on one broker, and evaluates the shipped alert
rules, their waits shortened in a copy (the unit tests take the shipped file
as it is). For a busy printer out of paper, an idle one out of paper, one
that goes offline and a job stuck behind a printer that answers but will
not take it, each alert goes from pending to firing and resolves once the
fault is gone; the summary names the printer and the shop."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))

import harness  # noqa: E402
from harness import AgentTestCase, Sim, job_bytes, new_tag, printer_args, wait_until  # noqa: E402
import broker as broker_mod  # noqa: E402
from metrics_scrape import scrape, value  # noqa: E402
import prometheus_harness as ph  # noqa: E402

DISPATCH = os.environ.get("ORVAN_DISPATCH", "")
SHOP = "corner-cafe"


class Live(AgentTestCase):
    def setUp(self):
        super().setUp()
        for name, path in (("ORVAN_DISPATCH", DISPATCH), ("ORVAN_PROMETHEUS", ph.PROMETHEUS)):
            if not path or not os.access(path, os.X_OK):
                self.fail("%s does not name a program (%r): run through ctest" % (name, path))

    def test_alerts_fire_and_resolve(self):
        broker = broker_mod.Broker(self.work)
        self._stack.callback(broker.stop)
        broker.start()
        front, bar, kitchen = self.sim("front"), self.sim("bar"), self.sim("kitchen")
        # Answers its status, but never completes a print connection: its jobs
        # wait although it is up.
        stuck = self.sim("stuck", extra=["--print-mode", "stall"])
        agent = self.agent(["--db", self.db(), "--poll", "200", "--mqtt", broker.url, "--shop", SHOP,
                            "--shop-name", "Corner Cafe",
                            "--log-level", "quiet", *printer_args([front, bar, kitchen, stuck])])
        import dispatch_harness  # after the paths above
        dispatch = dispatch_harness.Dispatcher(self.work, broker.url, ["--log-level", "quiet"])
        self._stack.callback(dispatch.stop)
        rules = ph.shortened_rules(open(ph.RULES).read())
        config = ph.scrape_config([("%s:%d" % (agent.host, agent.port), {"shop": SHOP, "shop_name": "Corner Cafe"})],
                                  ["%s:%d" % (dispatch.host, dispatch.port)])
        prom = ph.Prometheus(self.work, config, rules)
        self._stack.callback(prom.stop)
        wait_until(lambda: sorted(l["job"] for l, v in prom.query("up") if v == 1) == ["orvan-agent", "orvan-dispatch"],
                   "both targets up", interval=0.2)
        # The dispatcher sees the shop through the broker before any fault.
        wait_until(lambda: prom.query('orvan_dispatch_shop_online{shop="%s"} == 1' % SHOP) and
                   prom.query('orvan_dispatch_shop_info{shop="%s",shop_name="Corner Cafe"} == 1' % SHOP),
                   "the shop online, with its name", interval=0.2)
        # A scrape that misses its 1 s limit on a loaded machine may raise a
        # passing OrvanAgentDown: the printers' alerts are what is checked.
        def printer_alerts():
            return [a for a in prom.alerts() if "printer" in a["labels"]]
        self.assertEqual(printer_alerts(), [])

        # The faults, all at once: each alert runs on its own clock.
        tag = new_tag()
        front.set_state("paper-end")
        wait_until(lambda: value(scrape(agent.host, agent.port), "orvan_agent_printer_condition", printer="front",
                                 condition="paper_end") == 1, "front's paper end seen")
        held = [agent.post_job("front", job_bytes(tag, n))[1]["id"] for n in range(2)]
        bar.set_state("paper-end")
        kitchen_address = kitchen.address
        kitchen.stop()
        status, doc, _ = agent.post_job("stuck", job_bytes(tag, 9))
        self.assertEqual(status, 201, doc)
        stuck_job = doc["id"]

        want = {("OrvanPrinterPaperOut", "front"), ("OrvanPrinterPaperOut", "bar"),
                ("OrvanPrinterOffline", "kitchen"), ("OrvanJobsStuck", "stuck")}
        seen = {}  # (alert, printer) -> states in the order seen
        summaries = {}

        def watch():
            for a in printer_alerts():
                k = (a["labels"]["alertname"], a["labels"]["printer"])
                states = seen.setdefault(k, [])
                if not states or states[-1] != a["state"]:
                    states.append(a["state"])
                summaries[k] = a["annotations"].get("summary")
            return all(seen.get(k, [])[-1:] == ["firing"] for k in want)
        try:
            wait_until(watch, "every alert firing", interval=0.2)
        except AssertionError as e:
            raise AssertionError("%s: seen %s; now %s" % (e, seen, prom.query("orvan_agent_oldest_waiting_job_age_seconds")))
        for k in want:
            with self.subTest(alert=k):
                # Pending first, then firing (a scrape lost on a loaded
                # machine may make it start over, never skip pending).
                self.assertEqual(seen[k][:2], ["pending", "firing"])
        self.assertEqual(set(seen), want, "no other alert: %s" % seen)
        self.assertEqual(summaries[("OrvanPrinterPaperOut", "front")], "front at Corner Cafe is out of paper")
        self.assertEqual(summaries[("OrvanPrinterOffline", "kitchen")], "kitchen at Corner Cafe does not answer")
        # The dispatcher's retained status shows the paper end too, and
        # adds no second alert for it (the agent's series win).
        self.assertEqual([v for _, v in prom.query(
            'orvan_dispatch_printer_condition{shop="%s",printer="bar",condition="paper_end"}' % SHOP)], [1])
        self.assertEqual(len([a for a in printer_alerts() if a["labels"]["printer"] == "bar"]), 1)

        # The faults mended: every alert resolves.
        front.set_state("fine")
        bar.set_state("fine")
        revived = Sim(self.work, "kitchen2", address=kitchen_address)
        self._stack.callback(revived.stop)
        status, _, _ = agent.request("DELETE", "/v1/jobs/%d" % stuck_job)
        self.assertEqual(status, 200)
        wait_until(lambda: printer_alerts() == [], "every alert resolved", interval=0.2)
        for job_id in held:
            agent.wait_job(job_id, lambda j: j["state"] == "printed", "front's held jobs printed")

        # A job refused at the door over MQTT (a printer the shop has not)
        # counts as rejected at the agent and at the dispatcher.
        status, doc = dispatch.post(SHOP, "nope", b"\x1b@x\n", key="refused-" + tag)
        self.assertEqual(status, 201, doc)
        dispatch.wait_job(SHOP, "refused-" + tag, lambda j: j["state"] == "rejected", "the job rejected")
        wait_until(lambda: prom.query('orvan_dispatch_rejections_total == 1') and
                   prom.query('orvan_agent_jobs_total{outcome="rejected",printer=""} == 1') and
                   prom.query('orvan_agent_mqtt_connected == 1'), "the rejection counted", interval=0.2)


if __name__ == "__main__":
    harness.main()
