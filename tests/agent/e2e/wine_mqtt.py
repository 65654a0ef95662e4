"""orvan-agent.exe --console under Wine joins Debian's mosquitto on this
host, once with a user and password (mqtt://) and once with a client
certificate of its own (mqtts://, OpenSSL built from Debian's sources): a
job published to its printer's jobs topic prints once on the simulator, its
states queued and printed arrive on the shop's states topic, its presence
is retained online, and a Ctrl+C leaves it retained offline.

The job is published again until the agent says it is queued, as the
dispatcher does: the agent may not have subscribed yet when the first copy
comes, and a repeat of its key must not print twice.

Run by CTest in the Linux build of the Windows stage, with the environment
of the other end-to-end tests under Wine (harness).
"""

import base64
import json
import os
import pwd
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cloud"))
import broker  # noqa: E402
import harness  # noqa: E402
from harness import job_bytes, new_tag, scan, wait_until  # noqa: E402
from wine_harness import windows_path  # noqa: E402


def prefix_path(path):
    """PATH as the agent names it: under Wine a Windows path."""
    return windows_path(path) if harness.UNDER_WINE else path


class WineMqtt(harness.AgentTestCase):
    def setUp(self):
        super().setUp()
        # Started by root the broker would change to a user that cannot
        # read the test's folder: it stays who started it.
        self.me = ["user " + pwd.getpwuid(os.getuid()).pw_name]

    def password_broker(self, shop):
        """A broker with a password for the shop's agent and one for the
        cloud's side; (broker, agent options, cloud's client options)."""
        passwords = os.path.join(self.work, "passwords")
        for i, (user, password) in enumerate(((shop, "shop pass"), ("cloud", "cloud pass"))):
            subprocess.run(["mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", passwords, user, password],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=harness.WAIT)
        b = broker.Broker(self.work, name="broker-password", password_file=passwords, allow_anonymous=False,
                          extra=self.me)
        self._stack.callback(b.stop)
        b.start()
        secret = os.path.join(self.work, "mqtt-password")
        with open(secret, "w") as f:
            f.write("shop pass\n")
        return (b, ["--mqtt", b.url, "--mqtt-user", shop, "--mqtt-password-file", prefix_path(secret)],
                {"user": "cloud", "password": "cloud pass"})

    def certificate_broker(self, shop):
        """A broker that takes only clients with a certificate of its CA,
        named as their user (the shop's agent; the cloud's side)."""
        address = broker.broker_address()
        certs = broker.make_ca(os.path.join(self.work, "certs"), [shop, "cloud"], server_ip=address)
        b = broker.Broker(self.work, name="broker-tls", address=address, port=8883, allow_anonymous=False,
                          tls={"cafile": certs["ca"], "certfile": certs["broker"][0], "keyfile": certs["broker"][1],
                               "require_certificate": True, "use_identity_as_username": True}, extra=self.me)
        self._stack.callback(b.stop)
        b.start()
        cert, key = certs[shop]
        return (b, ["--mqtt", b.url, "--mqtt-ca", prefix_path(certs["ca"]), "--mqtt-cert", prefix_path(cert),
                    "--mqtt-key", prefix_path(key)],
                {"tls": {"cafile": certs["ca"], "certfile": certs["cloud"][0], "keyfile": certs["cloud"][1]}})

    def test_joins_a_broker_prints_and_reports(self):
        for how, make in (("password", self.password_broker), ("certificate", self.certificate_broker)):
            with self.subTest(how):
                self.join_print_and_report(how, make)

    def join_print_and_report(self, how, make):
        shop = "shop-%s" % how
        b, mqtt_args, cloud = make(shop)
        states_topic = "orvan/v1/shops/%s/states" % shop
        agent_topic = "orvan/v1/shops/%s/agent" % shop
        states = b.subscribe(states_topic, **cloud)
        self._stack.callback(states.close)
        sim = self.sim("front-" + how)
        agent = self.agent(["--db", prefix_path(self.db("agent-%s.db" % how)), "--shop", shop,
                            "--printer", "front=%s" % sim.address, *mqtt_args], name="agent-" + how)
        presence = b.subscribe(agent_topic, **cloud)
        self._stack.callback(presence.close)

        def online(topic, payload, retained):
            return json.loads(payload).get("online") is True
        _, payload, _ = presence.wait_for(online, "the agent's presence online")
        self.assertIn("front", json.loads(payload).get("printers", []), payload)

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
        self.assertEqual(scan(sim.job_contents(), tag), [(1, True)])
        self.assertEqual(sim.job_contents(), [data])

        # A repeat of the key once printed: its state again, no second copy.
        count = len(states.snapshot())
        rc, out = b.publish(jobs_topic, job, **cloud)
        self.assertEqual(rc, 0, out)
        wait_until(lambda: any(state_of("printed")(*m) for m in states.snapshot()[count:]), "the repeat's state")
        time.sleep(0.5)
        self.assertEqual(len(sim.job_files()), 1)

        # Ctrl+C: a clean stop, which sends no will, says offline itself.
        agent.stop()
        self.assertEqual(agent.proc.returncode, 0, agent.log())
        after = b.subscribe(agent_topic, **cloud)
        self._stack.callback(after.close)
        _, payload, retained = after.wait_for(lambda t, p, r: r, "the retained presence")
        self.assertIs(json.loads(payload).get("online"), False, payload)


if __name__ == "__main__":
    harness.main()
