"""The agent on a real broker (Debian's mosquitto, started by the test on a
loopback address of its own): jobs from the shop's jobs topics print on the
simulators and their states come back in order on the states topic; a
repeated key prints once; every bad message is rejected and stores
nothing; a job past its time is not printed; the agent's presence is
retained, with the will for a kill; a killed broker is reconnected to and
subscribed again; and states the broker never acknowledged are published
again after the agent and the broker were both killed."""

import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cloud"))

import broker as brokers  # noqa: E402
import harness  # noqa: E402
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan, wait_until  # noqa: E402


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def raw_message(key, data, expires=None):
    doc = {"v": 1, "key": key, "data_b64": base64.b64encode(data).decode()}
    if expires is not None:
        doc["expires"] = rfc3339(expires)
    return json.dumps(doc)


class MqttCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.shop = "shop-" + new_tag()

    def broker(self, **kw):
        b = brokers.Broker(self.work, **kw)
        self._stack.callback(b.stop)
        return b.start()

    def subscribe(self, b, *filters):
        s = b.subscribe(*(filters or (self.topic("#"),)))
        self._stack.callback(s.close)
        return s

    def topic(self, rest):
        return "orvan/v1/shops/%s/%s" % (self.shop, rest)

    def mqtt_agent(self, b, sims, extra=(), name="agent"):
        return self.agent(["--db", self.db(), "--poll", "100", "--mqtt", b.url, "--shop", self.shop]
                          + printer_args(sims) + list(extra), name=name)

    def send(self, b, printer, payload, expiry=120):
        rc, out = b.publish(self.topic("printers/%s/jobs" % printer), payload, expiry=expiry)
        self.assertEqual(rc, 0, out)

    def states(self, sub, key=None):
        out = []
        for t, p, _ in sub.snapshot():
            if t != self.topic("states"):
                continue
            doc = json.loads(p)
            if key is None or doc.get("key") == key:
                out.append(doc)
        return out

    def wait_state(self, sub, key, state, seconds=harness.WAIT):
        def found(t, p, _):
            if t != self.topic("states"):
                return False
            doc = json.loads(p)
            return doc.get("key") == key and doc.get("state") == state
        return json.loads(sub.wait_for(found, "%s %s" % (key, state), seconds)[1])

    def wait_presence(self, sub, online, after=0):
        """The first presence with ONLINE among SUB's messages from the
        AFTER-th on (len(sub.snapshot()) before the change waited for)."""
        def found(t, p, _):
            return t == self.topic("agent") and json.loads(p).get("online") is online
        return json.loads(sub.wait_for(found, "presence online=%s" % online, after=after)[1])


class Delivery(MqttCase):
    def test_jobs_print_and_their_states_arrive_in_order(self):
        b = self.broker()
        sub = self.subscribe(b)
        sims = [self.sim("front"), self.sim("kitchen")]
        agent = self.mqtt_agent(b, sims)
        presence = self.wait_presence(sub, True)
        self.assertEqual(sorted(presence["printers"]), ["front", "kitchen"])
        self.assertTrue(presence["version"])
        tag = new_tag()
        self.send(b, "front", raw_message("raw-" + tag, job_bytes(tag, 1)))
        receipt = {"v": 1, "key": "doc-" + tag,
                   "receipt": {"elements": [{"text": "JOB-%s-2" % tag}, {"text": "END-%s-2" % tag}, {"cut": "full"}]}}
        self.send(b, "kitchen", json.dumps(receipt))
        for key, printer in (("raw-" + tag, "front"), ("doc-" + tag, "kitchen")):
            done = self.wait_state(sub, key, "printed")
            self.assertEqual((done["printer"], done["attempts"], done["sent_once"]), (printer, 1, False), done)
            self.assertIsInstance(done["id"], int)
            states = [s["state"] for s in self.states(sub, key)]
            # queued first, once the job is committed; then its sends; no
            # state after printed.
            self.assertEqual(states[0], "queued", states)
            self.assertEqual(states[-1], "printed", states)
            self.assertTrue(set(states) <= {"queued", "sending", "printed"}, states)
            self.assertEqual(states.count("queued"), 1, states)
            job = agent.job(done["id"])
            self.assertEqual((job["via"], job["idempotency_key"], job["state"]), ("mqtt", key, "printed"), job)
        for sim, n in ((sims[0], 1), (sims[1], 2)):
            wait_until(lambda: sim.job_files(), "the job file of %s" % sim.name)
            self.assertEqual(scan(sim.job_contents(), tag), [(n, True)])

        # The same key again: its state once more, nothing stored or printed.
        before = len(self.states(sub, "raw-" + tag))
        self.send(b, "front", raw_message("raw-" + tag, job_bytes(tag, 1)))
        wait_until(lambda: len(self.states(sub, "raw-" + tag)) > before, "the repeated key's state")
        self.assertEqual(self.states(sub, "raw-" + tag)[-1]["state"], "printed")
        # A job posted over HTTP shares the queue and the list, and is not
        # reported to the cloud.
        s, j, _ = agent.post_job("front", job_bytes(tag, 3), key="till-" + tag)
        self.assertEqual((s, j["via"]), (201, "http"), j)
        agent.wait_job(j["id"], lambda x: x["state"] == "printed", "the HTTP job printed")
        self.assertEqual(sorted((x["via"], x["idempotency_key"]) for x in agent.jobs()),
                         [("http", "till-" + tag), ("mqtt", "doc-" + tag), ("mqtt", "raw-" + tag)])
        self.assertEqual(self.states(sub, "till-" + tag), [])
        self.assertEqual(len(sims[0].job_files()), 2)

        # Each printer's status is retained, as GET /v1/printers tells it.
        status = self.subscribe(b, self.topic("printers/+/status"))
        got = status.wait_for(lambda t, p, r: r and t.endswith("/kitchen/status"), "kitchen's retained status")
        doc = json.loads(got[1])
        self.assertEqual((doc["name"], doc["address"], doc["state"]), ("kitchen", sims[1].address + ":9100", "ready"), doc)
        self.assertIn("status", doc)
        self.assertNotIn("lost the broker", agent.log())
        # Republished as its queue changes: nothing is waiting now.
        status.wait_for(lambda t, p, r: t.endswith("/front/status") and json.loads(p)["queued"] == 0,
                        "front's status with an empty queue")

    def test_bad_messages_are_rejected_and_store_nothing(self):
        b = self.broker()
        sub = self.subscribe(b)
        sim = self.sim("front")
        agent = self.mqtt_agent(b, [sim])
        self.wait_presence(sub, True)
        tag = new_tag()
        data = base64.b64encode(b"\x1b@hello\n").decode()
        big = base64.b64encode(os.urandom(200 * 1024)).decode()  # 273 KiB of base64
        cases = [
            ("not JSON", "front", "print this please", None, "not JSON"),
            ("no key", "front", json.dumps({"v": 1, "data_b64": data}), None, "no key"),
            ("key too long", "front", json.dumps({"v": 1, "key": "k" * 201, "data_b64": data}), "k" * 201,
             "key is 1 to 200"),
            ("both receipt and data", "front",
             json.dumps({"v": 1, "key": "both-" + tag, "receipt": {"elements": []}, "data_b64": data}),
             "both-" + tag, "exactly one of"),
            ("bad base64", "front", json.dumps({"v": 1, "key": "b64-" + tag, "data_b64": "G0BoZ*xsbwo="}),
             "b64-" + tag, "not base64"),
            ("unknown printer", "nosuch", json.dumps({"v": 1, "key": "who-" + tag, "data_b64": data}),
             "who-" + tag, "no printer nosuch"),
            ("over the size limit", "front", json.dumps({"v": 1, "key": "big-" + tag, "data_b64": big}),
             "big-" + tag, "over 262144 bytes"),
            ("a receipt the composer refuses", "front",
             json.dumps({"v": 1, "key": "doc-" + tag, "receipt": {"elements": [{"frobnicate": 1}]}}),
             "doc-" + tag, "elements[0]"),
            ("a receipt naming a file", "front",
             json.dumps({"v": 1, "key": "img-" + tag, "receipt": {"elements": [{"image": "/etc/passwd"}]}}),
             "img-" + tag, "cannot name an image file"),
            ("an expires that is no time", "front",
             json.dumps({"v": 1, "key": "exp-" + tag, "expires": "soon", "data_b64": data}), "exp-" + tag,
             "RFC 3339"),
        ]
        for name, printer, payload, key, words in cases:
            with self.subTest(name):
                seen = len(self.states(sub))
                self.send(b, printer, payload)
                wait_until(lambda: len(self.states(sub)) > seen, "the answer to %s" % name)
                answer = self.states(sub)[seen]
                self.assertEqual((answer["key"], answer["printer"], answer["state"]), (key, printer, "rejected"), answer)
                self.assertIn(words, answer["reason"])
                self.assertIsNone(answer["id"])
        self.assertEqual(agent.jobs(), [])
        # A good job after them all still prints: nothing was stuck.
        self.send(b, "front", raw_message("good-" + tag, job_bytes(tag, 1)))
        self.wait_state(sub, "good-" + tag, "printed")
        self.assertEqual(len(agent.jobs()), 1)
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])


class Expiry(MqttCase):
    def test_a_job_past_its_time_is_not_printed(self):
        b = self.broker()
        sub = self.subscribe(b)
        sim = self.sim("front", state="paper-end")
        agent = self.mqtt_agent(b, [sim])
        self.wait_presence(sub, True)
        tag = new_tag()
        # Already past when it arrives: expired, and nothing stored.
        self.send(b, "front", raw_message("late-" + tag, job_bytes(tag, 1), expires=time.time() - 5))
        late = self.wait_state(sub, "late-" + tag, "expired")
        self.assertIsNone(late["id"])
        self.assertEqual(agent.jobs(), [])
        # Held while the paper is out, and its time passes meanwhile; so
        # does that of the job queued behind it.
        self.send(b, "front", raw_message("held-" + tag, job_bytes(tag, 2), expires=time.time() + 3))
        self.send(b, "front", raw_message("behind-" + tag, job_bytes(tag, 4), expires=time.time() + 3))
        held = self.wait_state(sub, "held-" + tag, "held")
        self.assertEqual(held["reason"], "paper-end")
        self.wait_state(sub, "behind-" + tag, "queued")
        expired = self.wait_state(sub, "held-" + tag, "expired")
        self.assertEqual(expired["id"], held["id"])
        self.wait_state(sub, "behind-" + tag, "expired")
        self.assertNotIn("sending", [s["state"] for s in self.states(sub, "behind-" + tag)])
        job = agent.job(held["id"])
        self.assertEqual(job["state"], "expired")
        self.assertTrue(job["expires"].endswith("Z"), job)
        # The paper back: the expired job stays unprinted, a fresh one prints.
        sim.set_state("fine")
        self.send(b, "front", raw_message("fresh-" + tag, job_bytes(tag, 3), expires=time.time() + 120))
        self.wait_state(sub, "fresh-" + tag, "printed")
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(3, True)])
        s, doc, _ = agent.json("GET", "/v1/jobs?state=expired")
        self.assertEqual((s, [j["idempotency_key"] for j in doc["jobs"]]), (200, ["behind-" + tag, "held-" + tag]))


class Stations(MqttCase):
    def test_a_job_may_name_a_station_and_its_states_say_which_printer_has_it(self):
        b = self.broker()
        sub = self.subscribe(b)
        g1, g2 = self.sim("g1", state="paper-end"), self.sim("g2")
        config = os.path.join(self.work, "agent.json")
        with open(config, "w") as f:
            json.dump({"stations": {"grill": {"printers": ["g1", "g2"], "failover_after": "1s"}}}, f)
        agent = self.mqtt_agent(b, [g1, g2], extra=["--config", config])
        self.assertEqual(self.wait_presence(sub, True)["stations"], ["grill"])
        wait_until(lambda: any(p["name"] == "g1" and p["state"] == "held"
                               for p in agent.json("GET", "/v1/printers")[1]["printers"]), "g1 held")
        tag = new_tag()
        self.send(b, "grill", raw_message("st-" + tag, job_bytes(tag, 1)))
        # Queued on the first printer while its fault is young; printed on
        # the second once it has lasted a second. The cloud knows the job
        # by the station's name throughout.
        queued = self.wait_state(sub, "st-" + tag, "queued")
        self.assertEqual((queued["printer"], queued["on_printer"]), ("grill", "g1"), queued)
        done = self.wait_state(sub, "st-" + tag, "printed")
        self.assertEqual((done["printer"], done["on_printer"], done["sent_once"]), ("grill", "g2", False), done)
        self.assertEqual(agent.job(done["id"])["station"], "grill")
        wait_until(lambda: g2.job_files(), "the job file")
        self.assertEqual(scan(g2.job_contents(), tag), [(1, True)])
        self.assertIn(b"*** FROM g1 (paper out) ***", g2.job_contents()[0])
        # The same key again names the same job.
        before = len(self.states(sub, "st-" + tag))
        self.send(b, "grill", raw_message("st-" + tag, job_bytes(tag, 1)))
        wait_until(lambda: len(self.states(sub, "st-" + tag)) > before, "the repeated key's state")
        self.assertEqual(len(agent.jobs()), 1)


class Presence(MqttCase):
    def test_presence_is_retained_with_the_will_for_a_kill(self):
        b = self.broker()
        sim = self.sim("front")
        sub = self.subscribe(b, self.topic("agent"))
        agent = self.mqtt_agent(b, [sim])
        self.assertEqual(self.wait_presence(sub, True)["printers"], ["front"])
        # Retained: a client that comes later learns it too.
        with b.subscribe(self.topic("agent")) as s:
            s.wait_for(lambda t, p, r: r and json.loads(p)["online"] is True, "retained online")
        seen = len(sub.snapshot())
        agent.kill()
        self.wait_presence(sub, False, seen)
        with b.subscribe(self.topic("agent")) as s:
            s.wait_for(lambda t, p, r: r and json.loads(p)["online"] is False, "retained offline after the kill")
        seen = len(sub.snapshot())
        agent.start()
        self.wait_presence(sub, True, seen)
        # A clean stop sends no will: the agent says so itself.
        seen = len(sub.snapshot())
        self.assertEqual(agent.stop(), 0)
        self.wait_presence(sub, False, seen)
        with b.subscribe(self.topic("agent")) as s:
            s.wait_for(lambda t, p, r: r and json.loads(p)["online"] is False, "retained offline after a stop")


class Recovery(MqttCase):
    def test_a_killed_broker_is_subscribed_to_again(self):
        b = self.broker()
        sim = self.sim("front")
        self.mqtt_agent(b, [sim])
        with b.subscribe(self.topic("agent")) as s:
            s.wait_for(lambda t, p, r: json.loads(p)["online"] is True, "online")
        tag = new_tag()
        # Killed before it saved anything: the session and its subscription
        # are gone with it.
        b.restart()
        sub = self.subscribe(b)
        self.wait_presence(sub, True)
        self.send(b, "front", raw_message("after-" + tag, job_bytes(tag, 1)))
        self.wait_state(sub, "after-" + tag, "printed")
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])

    def test_jobs_sent_while_the_agent_is_away_print_when_it_is_back(self):
        b = self.broker()
        sub = self.subscribe(b)
        sim = self.sim("front")
        agent = self.mqtt_agent(b, [sim])
        self.wait_presence(sub, True)
        seen = len(sub.snapshot())
        self.assertEqual(agent.stop(), 0)
        self.wait_presence(sub, False, seen)
        # The session outlives the connection: the broker keeps the jobs.
        tag = new_tag()
        for n in (1, 2):
            self.send(b, "front", raw_message("away-%s-%d" % (tag, n), job_bytes(tag, n)))
        agent.start()
        for n in (1, 2):
            self.wait_state(sub, "away-%s-%d" % (tag, n), "printed")
        wait_until(lambda: len(sim.job_files()) >= 2, "both job files")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True), (2, True)])

    def test_states_the_broker_never_acknowledged_are_published_again(self):
        b = self.broker()
        sub = self.subscribe(b)
        sim = self.sim("front", state="paper-end")
        agent = self.mqtt_agent(b, [sim])
        self.wait_presence(sub, True)
        tag = new_tag()
        key = "k-" + tag
        self.send(b, "front", raw_message(key, job_bytes(tag, 1)))
        held = self.wait_state(sub, key, "held")
        # The broker stops reading: the states of the print go into a
        # connection nobody answers, and both sides are then killed.
        b.pause()
        sim.set_state("fine")
        agent.wait_job(held["id"], lambda j: j["state"] == "printed", "printed while the broker is stopped")
        agent.kill()
        b.kill()
        self.assertNotIn("printed", [s["state"] for s in self.states(sub, key)])
        sub.close()
        b.start()
        sub = self.subscribe(b)
        agent.start()
        done = self.wait_state(sub, key, "printed")
        self.assertEqual((done["id"], done["attempts"]), (held["id"], 1), done)
        # Printed once, and acknowledged now: a later connection does not
        # publish it again.
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])
        wait_until(lambda: "published again" in agent.log(), "the agent's word on the republish")
        agent.stop()
        sub.close()
        sub = self.subscribe(b)
        agent.start()
        self.wait_presence(sub, True)
        time.sleep(0.5)
        self.assertEqual(self.states(sub, key), [])


class Credentials(MqttCase):
    """The agent's side of the broker's security: TLS with a client
    certificate naming the shop (the broker takes the name as the user and
    confines it to the shop's topics), or a user with a password file."""

    def round_trip(self, b, agent, client):
        sub = self.subscribe_as(b, client)
        self.wait_presence(sub, True)
        tag = new_tag()
        rc, out = b.publish(self.topic("printers/front/jobs"), raw_message("k-" + tag, job_bytes(tag, 1)), **client)
        self.assertEqual(rc, 0, out)
        self.wait_state(sub, "k-" + tag, "printed")
        self.assertEqual(agent.jobs()[0]["idempotency_key"], "k-" + tag)
        return tag

    def subscribe_as(self, b, client):
        s = b.subscribe(self.topic("#"), **client)
        self._stack.callback(s.close)
        return s

    def test_a_client_certificate_naming_the_shop(self):
        address = brokers.broker_address()
        pki = brokers.make_ca(os.path.join(self.work, "pki"), [self.shop, "test-cloud"], server_ip=address)
        acl = os.path.join(self.work, "acl")
        with open(acl, "w") as f:
            f.write("user test-cloud\ntopic readwrite orvan/v1/shops/#\n\n"
                    "pattern read orvan/v1/shops/%u/printers/+/jobs\n"
                    "pattern write orvan/v1/shops/%u/states\n"
                    "pattern write orvan/v1/shops/%u/agent\n"
                    "pattern write orvan/v1/shops/%u/printers/+/status\n")
        tls = {"cafile": pki["ca"], "certfile": pki["broker"][0], "keyfile": pki["broker"][1],
               "require_certificate": True, "use_identity_as_username": True}
        b = self.broker(address=address, port=8883, tls=tls, acl_file=acl, allow_anonymous=False)
        self.assertEqual(b.url, "mqtts://%s:8883" % address)
        sim = self.sim("front")
        cert, key = pki[self.shop]
        agent = self.mqtt_agent(b, [sim], ["--mqtt-ca", pki["ca"], "--mqtt-cert", cert, "--mqtt-key", key])
        client = {"tls": {"cafile": pki["ca"], "certfile": pki["test-cloud"][0], "keyfile": pki["test-cloud"][1]}}
        tag = self.round_trip(b, agent, client)
        wait_until(lambda: sim.job_files(), "the job file")
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])
        # The first connection held: nothing was sent before the broker's
        # answer to it (which once broke the TLS handshake's first try).
        self.assertNotIn("lost the broker", agent.log())

    def test_a_user_with_a_password_file(self):
        passwords = os.path.join(self.work, "passwords")
        for user, password in ((self.shop, "shop-secret"), ("test-cloud", "cloud-secret")):
            subprocess.run(["mosquitto_passwd", "-b", *(["-c"] if user == self.shop else []), passwords, user, password],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=harness.WAIT)
        b = self.broker(password_file=passwords, allow_anonymous=False)
        sim = self.sim("front")
        secret = os.path.join(self.work, "mqtt-password")
        with open(secret, "w") as f:
            f.write("shop-secret\n")
        agent = self.mqtt_agent(b, [sim], ["--mqtt-user", self.shop, "--mqtt-password-file", secret])
        self.round_trip(b, agent, {"user": "test-cloud", "password": "cloud-secret"})
        # A wrong password: the broker refuses, the agent keeps trying and
        # keeps serving its API.
        with open(secret, "w") as f:
            f.write("wrong\n")
        other = self.agent(["--db", self.db("other.db"), "--mqtt", b.url, "--shop", self.shop, "--mqtt-user", self.shop,
                            "--mqtt-password-file", secret] + printer_args([sim]), name="other")
        other.wait_health()
        time.sleep(1.5)
        self.assertNotIn("connected to the broker", other.log())


class Options(MqttCase):
    def test_bad_broker_options_stop_the_start(self):
        cases = [
            (["--mqtt", "http://127.0.0.1:1883", "--shop", "s"], "mqtt://HOST:PORT"),
            (["--mqtt", "mqtt://127.0.0.1:99999", "--shop", "s"], "port"),
            (["--mqtt", "mqtt://127.0.0.1:1883"], "--mqtt needs --shop"),
            (["--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s", "--mqtt-ca", "/x"], "mqtts://"),
            (["--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s", "--mqtt-user", "u", "--mqtt-password-file",
              os.path.join(self.work, "missing")], "cannot read"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                r = subprocess.run([*harness.AGENT_COMMAND, "--db", self.db(), "--listen", "127.0.0.1:0", *args],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=harness.WAIT)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(words, r.stderr.decode())


if __name__ == "__main__":
    harness.main()
