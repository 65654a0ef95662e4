"""orvan-dispatch's /metrics against a real mosquitto, the shops simulated
with mosquitto_pub: every scrape passes `promtool check metrics`; the shops'
presence and their printers' retained statuses show as series, the outbox's
jobs, republishes, rejections and print times follow what the shops say,
and the endpoint keeps the API's token."""

import json
import os
import unittest

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, state_record, wait_until
from metrics_scrape import fetch, scrape, series, value, wait_scrape

CONDITIONS = ["paper_end", "paper_near_end", "cover_open", "cutter_error", "recoverable_error",
              "auto_recoverable_error", "unrecoverable_error", "offline"]


def status_doc(online, flags):
    return json.dumps({"name": "bar", "online": online, "state": "held" if flags else "ready",
                       "status": {"hex": "16000C00", "flags": flags, "online": online, "last_answer": None},
                       "queued": 0})


class DispatchMetrics(DispatchTestCase):
    def setUp(self):
        super().setUp()
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()

    def says(self, topic, payload, retain=False):
        rc, out = self.broker.publish(topic, payload, retain=retain)
        self.assertEqual(rc, 0, out)

    def wait_metric(self, d, predicate, what):
        return wait_scrape(d.host, d.port, predicate, what, wait_until)

    def test_the_fleet_and_the_outbox(self):
        d = self.keep(h.Dispatcher(self.work, self.broker.url,
                                   ["--republish-first-ms", "200", "--republish-max-ms", "400"]))
        self.wait_metric(d, lambda s: value(s, "orvan_dispatch_mqtt_connected") == 1, "the broker connection")
        # shop-0001 online, its bar out of paper and its front fine;
        # shop-0002 heard offline; shop-0003 only posted to.
        self.says("orvan/v1/shops/shop-0001/agent",
                  json.dumps({"online": True, "printers": ["bar", "front"], "name": 'Corner "Cafe" \\ 1'}), retain=True)
        self.says("orvan/v1/shops/shop-0001/printers/bar/status", status_doc(True, ["paper end", "paper near end"]),
                  retain=True)
        self.says("orvan/v1/shops/shop-0001/printers/front/status", status_doc(True, []), retain=True)
        self.says("orvan/v1/shops/shop-0002/agent", '{"online": false}', retain=True)
        self.says("orvan/v1/shops/shop-0002/printers/bar/status", status_doc(False, []), retain=True)
        s = self.wait_metric(d, lambda s: value(s, "orvan_dispatch_shop_online", shop="shop-0002") == 0 and
                             value(s, "orvan_dispatch_printer_condition", shop="shop-0002", printer="bar",
                                   condition="offline") == 1, "both shops")
        self.assertEqual(value(s, "orvan_dispatch_shop_online", shop="shop-0001"), 1)
        # The name the agent gave, escaped in the scrape and read back.
        self.assertEqual(value(s, "orvan_dispatch_shop_info", shop="shop-0001", shop_name='Corner "Cafe" \\ 1'), 1)
        self.assertEqual([l for l, _ in series(s, "orvan_dispatch_shop_info")],
                         [{"shop": "shop-0001", "shop_name": 'Corner "Cafe" \\ 1'}])
        # (shop, printer, conditions held)
        cases = [("shop-0001", "bar", {"paper_end", "paper_near_end"}), ("shop-0001", "front", set()),
                 ("shop-0002", "bar", {"offline"})]
        for shop, printer, held in cases:
            with self.subTest(shop=shop, printer=printer):
                got = {c: value(s, "orvan_dispatch_printer_condition", shop=shop, printer=printer, condition=c)
                       for c in CONDITIONS}
                self.assertEqual(got, {c: int(c in held) for c in CONDITIONS})

        # A job for a shop never heard from waits, is published again, and
        # its shop counts as offline.
        status, doc = d.post("shop-0003", "bar", b"\x1b@waits\n", key="waiting-1")
        self.assertEqual(status, 201, doc)
        s = self.wait_metric(d, lambda s: value(s, "orvan_dispatch_republishes_total") >= 2 and
                             value(s, "orvan_dispatch_oldest_pending_job_age_seconds") >= 0.3, "republishes")
        self.assertEqual(value(s, "orvan_dispatch_jobs", state="pending"), 1)
        self.assertEqual(value(s, "orvan_dispatch_shop_online", shop="shop-0003"), 0)

        # shop-0001 rejects one job and prints another.
        for key in ("refused-1", "printed-1"):
            status, doc = d.post("shop-0001", "bar", b"\x1b@job\n", key=key)
            self.assertEqual(status, 201, doc)
        self.says("orvan/v1/shops/shop-0001/states", state_record("refused-1", "rejected", reason="no printer bar"))
        self.says("orvan/v1/shops/shop-0001/states", state_record("printed-1", "printed", job_id=2))
        # The counters move as each record is taken, the jobs by state once
        # the store has it: one scrape may fall between the two.
        s = self.wait_metric(d, lambda s: value(s, "orvan_dispatch_job_print_seconds_count") == 1 and
                             value(s, "orvan_dispatch_rejections_total") == 1 and
                             value(s, "orvan_dispatch_jobs", state="printed") == 1 and
                             value(s, "orvan_dispatch_jobs", state="rejected") == 1, "the shop's records")
        self.assertEqual(value(s, "orvan_dispatch_jobs", state="printed"), 1)
        self.assertEqual(value(s, "orvan_dispatch_jobs", state="rejected"), 1)
        self.assertEqual(value(s, "orvan_dispatch_jobs", state="canceled"), 0)
        self.assertEqual(value(s, "orvan_dispatch_expiries_total"), 0)
        self.assertEqual(value(s, "orvan_dispatch_job_print_seconds_bucket", le="+Inf"), 1)

    def test_the_token_holds(self):
        token = "dispatch-metrics-0123456789"
        token_file = os.path.join(self.work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        d = self.keep(h.Dispatcher(self.work, self.broker.url, ["--token-file", token_file]))
        for headers, want in [({}, 401), ({"Authorization": "Bearer nope-nope-nope-nope"}, 401),
                              ({"Authorization": "Bearer " + token}, 200)]:
            with self.subTest(headers=headers):
                status, _, body = fetch(d.host, d.port, headers)
                self.assertEqual(status, want, body[:200])
        s = scrape(d.host, d.port, {"Authorization": "Bearer " + token})
        self.assertEqual(value(s, "orvan_dispatch_jobs", state="pending"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
