"""orvan-agent.exe --console under Wine joins Debian's mosquitto on this
host, once with a user and password (mqtt://) and once with a client
certificate of its own (mqtts://, OpenSSL built from Debian's sources): a
job published to its printer's jobs topic prints once on the simulator, its
states queued and printed arrive on the shop's states topic, its presence
is retained online, and a Ctrl+C leaves it retained offline. The same
as the Windows service, installed with the broker's options and stopped by
the service manager.

And signed jobs: with --trust-key (a relative path, read in the agent's
folder, %ProgramData%\OrvanAgent), a job signed by the Python signer
(tests/cloud/python_signer.py) prints, and a sample of bad ones is rejected
with its code and stores nothing.

The job is published again until the agent says it is queued, as the
dispatcher does: the agent may not have subscribed yet when the first copy
comes, and a repeat of its key must not print twice.

Run by CTest in the Linux build of the Windows stage: WineMqtt with the
environment of the other end-to-end tests under Wine (harness),
WineMqttService with that of wine_service.py (a prefix of its own).
"""

import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cloud"))
import broker  # noqa: E402
import harness  # noqa: E402
import python_signer  # noqa: E402
import wine_harness  # noqa: E402
from harness import job_bytes, new_tag, scan, wait_until  # noqa: E402
from wine_harness import free_port, windows_path  # noqa: E402


class BrokerCase:
    """Brokers for a shop's agent and the cloud's side, and one job through
    them. Mixed into a harness.AgentTestCase."""

    def password_broker(self, shop):
        """A broker with a password for the shop's agent and one for the
        cloud's side; (broker, agent options, cloud's client options)."""
        passwords = os.path.join(self.work, "passwords")
        for i, (user, password) in enumerate(((shop, "shop pass"), ("cloud", "cloud pass"))):
            subprocess.run(["mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", passwords, user, password],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=harness.WAIT)
        b = broker.Broker(self.work, name="broker-password", password_file=passwords, allow_anonymous=False)
        self._stack.callback(b.stop)
        b.start()
        secret = os.path.join(self.work, "mqtt-password")
        with open(secret, "w") as f:
            f.write("shop pass\n")
        return (b, ["--mqtt", b.url, "--mqtt-user", shop, "--mqtt-password-file", windows_path(secret)],
                {"user": "cloud", "password": "cloud pass"})

    def certificate_broker(self, shop):
        """A broker that takes only clients with a certificate of its CA,
        named as their user (the shop's agent; the cloud's side)."""
        address = broker.broker_address()
        certs = broker.make_ca(os.path.join(self.work, "certs"), [shop, "cloud"], server_ip=address)
        b = broker.Broker(self.work, name="broker-tls", address=address, port=8883, allow_anonymous=False,
                          tls={"cafile": certs["ca"], "certfile": certs["broker"][0], "keyfile": certs["broker"][1],
                               "require_certificate": True, "use_identity_as_username": True})
        self._stack.callback(b.stop)
        b.start()
        cert, key = certs[shop]
        return (b, ["--mqtt", b.url, "--mqtt-ca", windows_path(certs["ca"]), "--mqtt-cert", windows_path(cert),
                    "--mqtt-key", windows_path(key)],
                {"tls": {"cafile": certs["ca"], "certfile": certs["cloud"][0], "keyfile": certs["cloud"][1]}})

    def watch(self, b, shop, cloud):
        """Subscribers to the shop's states and to its agent's presence."""
        out = []
        for topic in ("orvan/v1/shops/%s/states" % shop, "orvan/v1/shops/%s/agent" % shop):
            sub = b.subscribe(topic, **cloud)
            self._stack.callback(sub.close)
            out.append(sub)
        return out

    def wait_online(self, presence):
        _, payload, _ = presence.wait_for(lambda t, p, r: json.loads(p).get("online") is True,
                                          "the agent's presence online")
        self.assertIn("front", json.loads(payload).get("printers", []), payload)

    def print_one(self, b, shop, cloud, states, sim):
        """A job through the broker: printed once on SIM, its states queued
        and printed on the states topic, a repeat of its key answered with
        its state and not printed again; the agent's one connection never
        dropped by the broker."""
        tag = new_tag()
        key = "k1-" + tag
        data = job_bytes(tag, 1)
        job = json.dumps({"v": 1, "key": key, "data_b64": base64.b64encode(data).decode()})
        jobs_topic = "orvan/v1/shops/%s/printers/front/jobs" % shop

        def state_of(name):
            def match(topic, payload, retained):
                s = json.loads(payload)
                return s.get("key") == key and s.get("state") == name
            return match

        # Published again until the agent says queued (at most WAIT).
        d = harness.Deadline(harness.WAIT)
        queued = None
        while queued is None:
            rc, out = b.publish(jobs_topic, job, **cloud)
            self.assertEqual(rc, 0, out)
            try:
                queued = states.wait_for(state_of("queued"), "queued", seconds=min(3, max(d.left(), 0.1)))
            except AssertionError:
                if d.expired():
                    raise
        printed = states.wait_for(state_of("printed"), "the job printed")
        q, p = json.loads(queued[1]), json.loads(printed[1])
        self.assertEqual((q["printer"], p["printer"]), ("front", "front"), (q, p))
        self.assertEqual(q["id"], p["id"], (q, p))
        self.assertEqual(p["attempts"], 1, p)
        # Its states in the order they came: queued before printed, and
        # nothing after printed.
        mine = [json.loads(m[1])["state"] for m in states.snapshot() if json.loads(m[1]).get("key") == key]
        self.assertLess(mine.index("queued"), mine.index("printed"), mine)
        self.assertEqual(mine[-1], "printed", mine)
        # One connection did it all: none was dropped for a packet out of
        # place (a publish before the CONNECT, or before the TLS handshake).
        log = b.log()
        self.assertEqual(log.count("as orvan-agent-%s " % shop), 1, log)
        self.assertNotIn("Protocol error", log)
        wait_until(lambda: sim.job_files(), "the job on the simulator")
        self.assertEqual(sim.job_contents(), [data])
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])

        # A repeat of the key once printed: its state again, with the same
        # id; a job stored anew would be queued under another.
        count = len(states.snapshot())
        rc, out = b.publish(jobs_topic, job, **cloud)
        self.assertEqual(rc, 0, out)
        again = wait_until(lambda: next((json.loads(m[1]) for m in states.snapshot()[count:]
                                         if json.loads(m[1]).get("key") == key), None), "the repeat's state")
        self.assertEqual((again["state"], again["id"]), ("printed", p["id"]), again)
        self.assertEqual(len(sim.job_files()), 1)

    def wait_offline(self, b, shop, cloud):
        """The retained presence, as a subscriber that comes now gets it."""
        after = b.subscribe("orvan/v1/shops/%s/agent" % shop, **cloud)
        self._stack.callback(after.close)
        _, payload, _ = after.wait_for(lambda t, p, r: r, "the retained presence")
        self.assertIs(json.loads(payload).get("online"), False, payload)


class WineMqtt(BrokerCase, harness.AgentTestCase):
    def test_joins_a_broker_prints_and_reports(self):
        for how, make in (("password", self.password_broker), ("certificate", self.certificate_broker)):
            with self.subTest(how):
                shop = "shop-%s" % how
                b, mqtt_args, cloud = make(shop)
                states, presence = self.watch(b, shop, cloud)
                sim = self.sim("front-" + how)
                agent = self.agent(["--db", windows_path(self.db("agent-%s.db" % how)), "--shop", shop,
                                    "--printer", "front=%s" % sim.address, *mqtt_args], name="agent-" + how)
                self.wait_online(presence)
                self.print_one(b, shop, cloud, states, sim)
                # Ctrl+C: a clean stop, which sends no will, says offline
                # itself.
                self.assertEqual(agent.stop(), 0, agent.log())
                self.wait_offline(b, shop, cloud)


    def test_takes_only_signed_jobs(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

        shop = "shop-signed"
        b, mqtt_args, cloud = self.password_broker(shop)
        states, presence = self.watch(b, shop, cloud)
        sim = self.sim("front-signed")
        key, stranger = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
        prefix = os.environ["WINEPREFIX"]
        if not os.path.isdir(os.path.join(prefix, "drive_c")):
            subprocess.run(["wineboot", "-i"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=harness.WAIT * 2, check=True)
        keys = os.path.join(prefix, "drive_c", "ProgramData", "OrvanAgent", "keys")
        os.makedirs(keys, exist_ok=True)
        with open(os.path.join(keys, "chain-w.pub"), "w") as f:
            f.write("Key-Id: chain-w\n" + key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode())
        agent = self.agent(["--db", windows_path(self.db("agent-signed.db")), "--shop", shop, "--keep-days", "1",
                            "--printer", "front=%s" % sim.address, "--trust-key", "keys\\chain-w.pub", *mqtt_args],
                           name="agent-signed")
        self.wait_online(presence)
        tag = new_tag()
        topic = "orvan/v1/shops/%s/printers/front/jobs" % shop
        now = time.time()
        data = job_bytes(tag, 9)
        receipt = '{ "elements": [ {"text": "JOB-%s-1"}, {"text": "END-%s-1"}, {"cut": "full"} ] }' % (tag, tag)
        good = python_signer.sign(key, "chain-w", shop, "front", "good-" + tag, receipt_text=receipt)
        bad = [
            ("v1", json.dumps({"v": 1, "key": "v1-" + tag, "data_b64": base64.b64encode(data).decode()}), "signature"),
            ("badsig", python_signer.sign(key, "chain-w", shop, "front", "badsig-" + tag, data=data,
                                          sig_override=b"\x02" * 64), "signature"),
            ("stranger", python_signer.sign(stranger, "chain-w", shop, "front", "stranger-" + tag, data=data),
             "signature"),
            ("unknown", python_signer.sign(key, "chain-x", shop, "front", "unknown-" + tag, data=data), "unknown-key"),
            ("kitchen", python_signer.sign(key, "chain-w", shop, "kitchen", "kitchen-" + tag, data=data),
             "wrong-shop"),
            ("old", python_signer.sign(key, "chain-w", shop, "front", "old-" + tag, data=data,
                                       issued=python_signer.rfc3339(now - 2 * 86400)), "too-old"),
            ("future", python_signer.sign(key, "chain-w", shop, "front", "future-" + tag, data=data,
                                          issued=python_signer.rfc3339(now + 3600)), "clock"),
        ]

        def state_of(key, name):
            def match(topic, payload, retained):
                s = json.loads(payload)
                return s.get("key") == key and s.get("state") == name
            return match

        # Published again until the agent has it, as in print_one.
        d = harness.Deadline(harness.WAIT)
        while True:
            rc, out = b.publish(topic, good, **cloud)
            self.assertEqual(rc, 0, out)
            try:
                states.wait_for(state_of("good-" + tag, "queued"), "queued", seconds=min(3, max(d.left(), 0.1)))
                break
            except AssertionError:
                if d.expired():
                    raise
        states.wait_for(state_of("good-" + tag, "printed"), "the signed job printed")
        for name, payload, _ in bad:
            rc, out = b.publish(topic, payload, **cloud)
            self.assertEqual(rc, 0, out)
        for name, _, code in bad:
            _, payload, _ = states.wait_for(state_of("%s-%s" % (name, tag), "rejected"), name + " rejected")
            self.assertEqual(json.loads(payload)["reason"].split(":")[0], code, payload)
        self.assertEqual([j["idempotency_key"] for j in agent.jobs()], ["good-" + tag])
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])
        self.assertIn("taking only jobs signed by 1 key(s)", agent.log())
        self.assertEqual(agent.stop(), 0, agent.log())


class WineMqttService(BrokerCase, wine_harness.WinePrefixCase):
    def test_service_joins_a_broker(self):
        shop = "shop-service"
        b, mqtt_args, cloud = self.password_broker(shop)
        states, presence = self.watch(b, shop, cloud)
        sim = self.sim("front")
        port = free_port()
        self.wine([harness.AGENT, "install", "--db", windows_path(self.db()), "--listen", "127.0.0.1:%d" % port,
                   "--printer", "front=%s" % sim.address, "--shop", shop, *mqtt_args])
        self.wine(["net", "start", "OrvanAgent"], timeout=harness.WAIT * 2)
        self.agent_at(port).wait_health()
        self.wait_online(presence)
        self.print_one(b, shop, cloud, states, sim)
        # Stopped by the service manager: offline too.
        self.wine(["sc", "stop", "OrvanAgent"])

        def stopped():
            st, _, code, _ = self.service_state()
            return (st, code) if st == "STOPPED" else None
        _, code = wait_until(stopped, "the service stopped", seconds=harness.WAIT, interval=0.2)
        self.assertEqual(code, 0)
        self.wait_offline(b, shop, cloud)


if __name__ == "__main__":
    harness.main()
