"""orvan-dispatch against a real mosquitto: its API, its outbox, and its
record of what each shop reported. The shop is simulated with mosquitto_pub
and mosquitto_sub, so that each test says exactly what the shop says and
when (the chain test runs real agents)."""

import json
import os
import subprocess
import time
import unittest
from email.utils import formatdate

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, jobs_of, state_record, wait_until

SHOP = "shop-0001"
JOBS = "orvan/v1/shops/%s/printers/+/jobs" % SHOP
STATES = "orvan/v1/shops/%s/states" % SHOP
AGENT = "orvan/v1/shops/%s/agent" % SHOP


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


class Dispatch(DispatchTestCase):
    def setUp(self):
        super().setUp()
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()

    def dispatcher(self, first_ms=400, max_ms=1600, extra=(), **kw):
        return self.keep(h.Dispatcher(self.work, self.broker.url,
                                      ["--republish-first-ms", str(first_ms), "--republish-max-ms", str(max_ms),
                                       *extra], **kw))

    def shop_says(self, payload, topic=STATES, retain=False):
        rc, out = self.broker.publish(topic, payload, retain=retain)
        self.assertEqual(rc, 0, out)

    def test_a_repeated_post_is_the_same_job(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        cases = [
            ("raw", b"\x1b@raw job\n\x1dV\x00", "application/octet-stream", lambda m: m["data_b64"]),
            ("receipt", {"elements": [{"text": "Order 7", "bold": True}, {"cut": "partial"}]}, "application/json",
             lambda m: m["receipt"]["elements"][0]["text"]),
        ]
        for name, body, ctype, sample in cases:
            with self.subTest(name):
                key = "repeat-" + name
                s1, j1 = d.post(SHOP, "bar", body, key=key, content_type=ctype)
                s2, j2 = d.post(SHOP, "bar", body, key=key, content_type=ctype)
                # A repeat with another body and printer is still that job.
                s3, j3 = d.post(SHOP, "kitchen", b"other", key=key)
                self.assertEqual((s1, s2, s3), (201, 200, 200), (j1, j2, j3))
                self.assertEqual(j1["state"], "pending")
                self.assertEqual((j2["created"], j2["printer"], j3["printer"]), (j1["created"], "bar", "bar"))
                topic, msg = shop.wait_for(lambda t, p, r: key in p, "the job published") and \
                    jobs_of(shop.snapshot(), key)[0]
                self.assertEqual(topic, "orvan/v1/shops/%s/printers/bar/jobs" % SHOP)
                self.assertEqual((msg["v"], msg["key"]), (1, key))
                self.assertTrue(sample(msg))
        time.sleep(0.3)
        for name, *_ in cases:
            self.assertEqual(len(jobs_of(shop.snapshot(), "repeat-" + name)), 1)
        status, doc = d.json("GET", "/v1/shops/%s/jobs" % SHOP)
        self.assertEqual(sorted(j["key"] for j in doc["jobs"]), ["repeat-raw", "repeat-receipt"])

    def test_refused_posts_store_nothing(self):
        d = self.dispatcher()
        big = b"A" * (200 * 1024)  # fits the body limit; its base64 does not fit a message
        cases = [
            ("no key", SHOP, {}, b"x", 400),
            ("an empty key", SHOP, {"Idempotency-Key": ""}, b"x", 400),
            ("a key too long", SHOP, {"Idempotency-Key": "k" * 201}, b"x", 400),
            ("a key with a space", SHOP, {"Idempotency-Key": "a b"}, b"x", 400),
            ("a bad shop name", "shop%201", {"Idempotency-Key": "k1"}, b"x", 400),
            ("a shop name too long", "s" * 65, {"Idempotency-Key": "k1"}, b"x", 400),
            ("a bad Expires", SHOP, {"Idempotency-Key": "k1", "Expires": "tomorrow"}, b"x", 400),
            ("an impossible date", SHOP, {"Idempotency-Key": "k1", "Expires": "2031-02-30T00:00:00Z"}, b"x", 400),
            ("an Expires passed", SHOP, {"Idempotency-Key": "k1", "Expires": rfc3339(time.time() - 5)}, b"x", 400),
            ("another body type", SHOP, {"Idempotency-Key": "k1", "Content-Type": "text/plain"}, b"x", 415),
            ("an empty body", SHOP, {"Idempotency-Key": "k1"}, b"", 400),
            ("a receipt that is no object", SHOP, {"Idempotency-Key": "k1", "Content-Type": "application/json"},
             b"[1]", 400),
            ("a receipt naming an image", SHOP, {"Idempotency-Key": "k1", "Content-Type": "application/json"},
             json.dumps({"elements": [{"image": "/etc/passwd"}]}).encode(), 400),
            ("a receipt the composer refuses", SHOP, {"Idempotency-Key": "k1", "Content-Type": "application/json"},
             json.dumps({"elements": [{"nonsense": 1}]}).encode(), 400),
            ("a body over 256 KiB", SHOP, {"Idempotency-Key": "k1"}, b"A" * (256 * 1024 + 1), 413),
            ("a message over 256 KiB", SHOP, {"Idempotency-Key": "k1"}, big, 413),
        ]
        for what, shop, headers, body, want in cases:
            with self.subTest(what):
                hd = {"Content-Type": "application/octet-stream"}
                hd.update(headers)
                status, _, data = d.request("POST", "/v1/shops/%s/printers/bar/jobs" % shop, body, hd)
                self.assertEqual(status, want, data)
                self.assertIn("error", json.loads(data))
        status, doc = d.json("GET", "/v1/shops/%s/jobs" % SHOP)
        self.assertEqual((status, doc["jobs"]), (200, []))
        status, doc = d.json("GET", "/v1/shops/%s/jobs/k1" % SHOP)
        self.assertEqual(status, 404)
        status, doc = d.json("DELETE", "/v1/shops/%s/jobs/k1" % SHOP)
        self.assertEqual(status, 405)

    def test_expires_in_either_form_reaches_the_shop_with_the_message_expiry(self):
        sub = self.keep(h.broker_mod.Subscriber(self.broker, [JOBS]))
        # A subscriber of its own that prints each message's expiry interval.
        p = subprocess.Popen(["stdbuf", "-oL", h.broker_mod.MOSQUITTO_SUB, *self.broker.client_args(), "-q", "1",
                              "-t", JOBS, "-F", "%E %p"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            time.sleep(0.5)
            d = self.dispatcher(first_ms=60000, max_ms=60000)
            at = int(time.time()) + 600
            cases = [("rfc3339", rfc3339(at).replace(".000Z", "+00:00")),
                     ("offset", time.strftime("%Y-%m-%dT%H:%M:%S+02:00", time.gmtime(at + 7200))),
                     ("http-date", formatdate(at, usegmt=True))]
            for name, text in cases:
                with self.subTest(name):
                    status, job = d.post(SHOP, "bar", b"x", key="exp-" + name, expires=text)
                    self.assertEqual(status, 201, job)
                    self.assertEqual(job["expires"], rfc3339(at))
            sub.wait_for(lambda t, pl, r: "exp-http-date" in pl, "the last job published")
            lines = []
            deadline = time.monotonic() + h.WAIT
            while len(lines) < 3 and time.monotonic() < deadline:
                lines.append(p.stdout.readline().decode())
        finally:
            p.kill()
            p.wait(10)
            p.stdout.close()
        for line in lines:
            expiry, payload = line.split(" ", 1)
            self.assertEqual(json.loads(payload)["expires"], rfc3339(at))
            self.assertTrue(590 <= int(expiry) <= 601, line)

    def test_published_with_backoff_until_the_shop_queues_it(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=400, max_ms=1600)
        status, job = d.post(SHOP, "bar", b"job", key="backoff-1")
        self.assertEqual(status, 201)
        # Arrival times, taken as they come.
        arrivals = []
        deadline = time.monotonic() + h.WAIT
        while len(arrivals) < 5 and time.monotonic() < deadline:
            n = len(jobs_of(shop.snapshot(), "backoff-1"))
            while len(arrivals) < n:
                arrivals.append(time.monotonic())
            time.sleep(0.01)
        self.assertEqual(len(arrivals), 5, d.log())
        # message_bytes is the size of the message the shop got, not of the job's bytes.
        message = [p for t, p, r in shop.snapshot() if "backoff-1" in p][0]
        self.assertEqual(d.job(SHOP, "backoff-1")["message_bytes"], len(message.encode()))
        self.assertNotIn("bytes", d.job(SHOP, "backoff-1"))
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        # 0.4, 0.8, 1.6, 1.6 s: never early; late only by what a loaded
        # machine takes to schedule the outbox and the subscriber.
        for gap, want in zip(gaps, [0.4, 0.8, 1.6, 1.6]):
            self.assertGreaterEqual(gap, want - 0.15, gaps)
            self.assertLess(gap, want + 1.5, gaps)
        self.shop_says(state_record("backoff-1", "queued", job_id=41))
        j = d.wait_job(SHOP, "backoff-1", lambda j: j["state"] == "queued", "the job queued")
        self.assertEqual((j["shop_job_id"], j["next_publish"]), (41, None))
        count = len(jobs_of(shop.snapshot(), "backoff-1"))
        time.sleep(2.5)
        self.assertEqual(len(jobs_of(shop.snapshot(), "backoff-1")), count)
        self.assertEqual(d.job(SHOP, "backoff-1")["publishes"], count)

    def test_published_at_once_when_the_shop_comes_online(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        for key in ("online-1", "online-2"):
            self.assertEqual(d.post(SHOP, "bar", b"x", key=key)[0], 201)
        shop.wait_for(lambda t, p, r: "online-2" in p, "the first publishes")
        # The other shop's coming online publishes none of these again.
        self.shop_says('{"online": true, "printers": ["bar"]}', topic="orvan/v1/shops/shop-0009/agent", retain=True)
        time.sleep(0.5)
        self.assertEqual(len(jobs_of(shop.snapshot(), "online-1")), 1)
        self.shop_says('{"online": true, "printers": ["bar"]}', topic=AGENT, retain=True)
        wait_until(lambda: len(jobs_of(shop.snapshot(), "online-1")) == 2 and
                   len(jobs_of(shop.snapshot(), "online-2")) == 2, "both published again at once", 5)
        status, doc = d.json("GET", "/v1/shops")
        mine = [s for s in doc["shops"] if s["shop"] == SHOP][0]
        self.assertEqual((mine["online"], mine["jobs"]), (True, {"pending": 2}))

    def test_a_held_job_is_not_published_again_and_shows_why(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=300, max_ms=300)
        d.post(SHOP, "bar", b"x", key="held-1")
        shop.wait_for(lambda t, p, r: "held-1" in p, "the first publish")
        self.shop_says(state_record("held-1", "held", reason="paper-end", attempts=1))
        j = d.wait_job(SHOP, "held-1", lambda j: j["state"] == "held", "the job held")
        self.assertEqual((j["reason"], j["attempts"], j["next_publish"]), ("paper-end", 1, None))
        count = len(jobs_of(shop.snapshot(), "held-1"))
        time.sleep(1.5)
        self.assertEqual(len(jobs_of(shop.snapshot(), "held-1")), count)

    def test_a_job_no_shop_confirms_expires_and_the_shops_later_word_wins(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=300, max_ms=300)
        d.post(SHOP, "bar", b"x", key="late-1", expires=rfc3339(time.time() + 1.5))
        j = d.wait_job(SHOP, "late-1", lambda j: j["state"] == "expired", "the job expired", 10)
        self.assertEqual(j["reason"], "expired before its shop confirmed it")
        count = len(jobs_of(shop.snapshot(), "late-1"))
        self.assertGreaterEqual(count, 2)
        time.sleep(1)
        self.assertEqual(len(jobs_of(shop.snapshot(), "late-1")), count)
        # The shop had taken it in time after all: its record replaces the
        # dispatcher's guess, and from then on the shop's final word stands.
        self.shop_says(state_record("late-1", "printed", attempts=1))
        d.wait_job(SHOP, "late-1", lambda j: j["state"] == "printed", "the shop's word")
        self.shop_says(state_record("late-1", "expired"))
        time.sleep(0.5)
        self.assertEqual(d.job(SHOP, "late-1")["state"], "printed")

    def test_records_older_than_the_one_kept_change_nothing(self):
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        d.post(SHOP, "bar", b"x", key="order-1")
        t = time.time()
        steps = [
            # (record, the state the job then shows)
            (state_record("order-1", "queued", updated=t), "queued"),
            (state_record("order-1", "sending", attempts=1, updated=t + 2), "sending"),
            (state_record("order-1", "held", reason="cover-open", updated=t + 1), "sending"),  # older
            (state_record("order-1", "printed", attempts=1, updated=t + 3), "printed"),
            (state_record("order-1", "queued", updated=t + 4), "printed"),  # final stands
            (state_record("order-1", "printed", printer="kitchen", updated=t + 5), "printed"),
        ]
        before = None
        for record, want in steps:
            self.shop_says(record)
            if want != before:
                d.wait_job(SHOP, "order-1", lambda j: j["state"] == want, "state %s after %s" % (want, record))
            else:
                # Given the time to be handled, it changed nothing.
                time.sleep(0.4)
                self.assertEqual(d.job(SHOP, "order-1")["state"], want, record)
            before = want
        self.assertEqual(d.job(SHOP, "order-1")["attempts"], 1)

    def test_an_answered_job_survives_a_kill_of_the_dispatcher(self):
        shop = self.keep(self.broker.subscribe(JOBS))
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        keys = ["kill-%d" % i for i in range(20)]
        for k in keys:
            self.assertEqual(d.post(SHOP, "bar", b"x", key=k)[0], 201)
        d.kill()
        d2 = self.keep(h.Dispatcher(self.work, self.broker.url, ["--republish-first-ms", "60000"], db=d.db,
                                    name="dispatch-2"))
        for k in keys:
            self.assertEqual(d2.job(SHOP, k)["state"], "pending")
            self.assertEqual(d2.post(SHOP, "bar", b"x", key=k)[0], 200)
        # Published again at the start, whatever the killed one did.
        wait_until(lambda: all(len(jobs_of(shop.snapshot(), k)) >= 1 for k in keys), "every job published")
        # A second dispatcher on the same store is refused.
        with open(os.path.join(self.work, "third.log"), "wb") as err:
            r = subprocess.run([h.DISPATCH, "--db", d.db, "--mqtt", self.broker.url, "--listen", "127.0.0.1:0"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, timeout=h.WAIT)
        self.assertEqual(r.returncode, 1)

    def test_a_broker_killed_has_every_unfinished_job_asked_for_again(self):
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        for k in ("bk-pending", "bk-queued", "bk-printed"):
            d.post(SHOP, "bar", b"x", key=k)
        self.shop_says(state_record("bk-queued", "queued"))
        self.shop_says(state_record("bk-printed", "printed", attempts=1))
        d.wait_job(SHOP, "bk-printed", lambda j: j["state"] == "printed", "printed")
        d.wait_job(SHOP, "bk-queued", lambda j: j["state"] == "queued", "queued")
        self.broker.restart()
        shop = self.keep(self.broker.subscribe(JOBS))
        # Back within the client's reconnect backoff, long before 60 s.
        shop.wait_for(lambda t, p, r: "bk-queued" in p, "the queued job asked for again", 20)
        shop.wait_for(lambda t, p, r: "bk-pending" in p, "the pending job published again", 20)
        time.sleep(0.5)
        self.assertEqual(jobs_of(shop.snapshot(), "bk-printed"), [])

    def test_events_follow_the_jobs(self):
        d = self.dispatcher(first_ms=60000, max_ms=60000)
        events = self.keep(EventStream(d))
        d.post(SHOP, "bar", b"x", key="ev-1")
        self.shop_says(state_record("ev-1", "queued"))
        self.shop_says('{"online": true}', topic=AGENT, retain=True)
        events.wait_for(lambda n, doc: n == "job" and doc["key"] == "ev-1" and doc["state"] == "pending", "pending")
        events.wait_for(lambda n, doc: n == "job" and doc["key"] == "ev-1" and doc["state"] == "queued", "queued")
        events.wait_for(lambda n, doc: n == "shop" and doc["shop"] == SHOP and doc["online"] is True, "online")


class EventStream:
    """The dispatcher's /v1/events, read like the agent's (its harness)."""

    def __init__(self, d):
        from harness import Events
        self.events = Events(d)

    def wait_for(self, predicate, what):
        return self.events.wait_for(predicate, what)

    def __exit__(self, *exc):
        self.events.close()


if __name__ == "__main__":
    unittest.main()
