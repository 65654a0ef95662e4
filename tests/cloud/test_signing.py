"""Signed jobs end to end, on real processes: mosquitto, orvan-agent with
--trust-key, orvan-dispatch with --sign-key, printer simulators.

- The worked example of docs/cloud.md, signed again by the Python signer.
- Jobs the Python signer makes print; a sample of every kind of bad message
  is rejected with its code on the states topic, and none is stored or
  printed (the full table of over a thousand runs against the agent's
  intake check in job_signature_tests).
- A key that others may read, a bad PEM: clear errors at start.
- A rotation in the middle of a run: jobs stored under the old key keep its
  signature when published again after the switch, every job prints once,
  and an agent that no longer trusts the old key answers a repeat of such a
  job with its state, not a rejection.
"""

import base64
import json
import os
import subprocess
import time

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, wait_until

import harness as agents
import python_signer as signer

SHOP = "shop-0001"
DAY = 24 * 3600.0


def keygen(work, name, kid):
    path = os.path.join(work, name)
    r = subprocess.run([h.DISPATCH, "keygen", "--out", path, "--id", kid], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=h.WAIT)
    if r.returncode != 0:
        raise AssertionError("keygen: %s" % r.stderr.decode())
    assert r.stdout.decode().startswith("key %s: " % kid), r.stdout
    return path


class Keeper:
    def __init__(self, stop):
        self.stop = stop

    def __exit__(self, *exc):
        self.stop()


class Signing(DispatchTestCase):
    def setUp(self):
        super().setUp()
        for name, path in (("ORVAN_AGENT", agents.AGENT), ("ORVAN_SIM", agents.SIM)):
            if not path or not os.access(path, os.X_OK):
                self.fail("%s does not name a program: run through ctest" % name)
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()
        self.tag = agents.new_tag()

    def sims(self, *names):
        out = []
        for n in names:
            s = agents.Sim(self.work, n)
            self.keep(Keeper(s.stop))
            out.append(s)
        return out

    def agent(self, sims, trust, name="agent", extra=()):
        args = ["--db", os.path.join(self.work, name + ".db"), "--poll", "100", "--mqtt", self.broker.url,
                "--shop", SHOP, "--keep-days", "1", *agents.printer_args(sims), *extra]
        for t in trust:
            args += ["--trust-key", t + ".pub"]
        a = agents.Agent(self.work, args, name=name)
        self.keep(Keeper(a.stop))
        return a

    def presence(self):
        """A subscriber to the shop's presence, made before its agent starts."""
        sub = self.broker.subscribe("orvan/v1/shops/%s/agent" % SHOP)
        self.keep(Keeper(sub.close))
        return sub

    def wait_online(self, presence):
        # The agent subscribes before it says it is online: a job published
        # after this reaches it.
        presence.wait_for(lambda t, p, r: json.loads(p).get("online") is True, "the agent online")

    def states(self, sub):
        return [json.loads(p) for t, p, _ in sub.snapshot() if t.endswith("/states")]

    def wait_state(self, sub, key, pred, what):
        def found():
            return next((s for s in self.states(sub) if s.get("key") == key and pred(s)), None)
        return wait_until(found, "%s: %s" % (key, what))

    def publish(self, printer, payload, shop=SHOP):
        rc, out = self.broker.publish("orvan/v1/shops/%s/printers/%s/jobs" % (shop, printer), payload, expiry=120)
        self.assertEqual(rc, 0, out)

    def test_the_python_signer_makes_the_documented_signature(self):
        private = next(b for _, b in h.fenced_blocks(h.CLOUD_DOC) if "-----BEGIN PRIVATE KEY-----" in b)
        message = next(b for _, b in h.fenced_blocks(h.CLOUD_DOC) if b.startswith('{"v":2,'))
        kid, key = signer.load_key(private)
        doc = json.loads(message)
        text = signer.signed_text(doc["shop"], doc["printer"], doc["key"], doc["expires"], doc["issued"], kid, True,
                                  json.dumps(doc["receipt"], separators=(",", ":")).encode())
        self.assertEqual(base64.b64encode(key.sign(text)).decode(), doc["sig"])
        with open(h.CLOUD_DOC) as f:
            self.assertIn(text.decode(), f.read())

    def test_python_signed_jobs_print_and_bad_ones_are_refused(self):
        a_path = keygen(self.work, "a.key", "chain-a")
        b_path = keygen(self.work, "b.key", "chain-b")
        kid, key = signer.load_key(a_path)
        _, other = signer.load_key(b_path)
        front, kitchen = self.sims("front", "kitchen")
        sub = self.broker.subscribe("orvan/v1/shops/%s/states" % SHOP)
        self.keep(Keeper(sub.close))
        presence = self.presence()
        agent = self.agent([front, kitchen], [a_path])
        self.wait_online(presence)
        now = time.time()
        tag = self.tag

        # Good: a receipt pretty-printed (its bytes as written are what is
        # signed), and raw bytes.
        receipt = '{\n  "elements": [ {"text": "JOB-%s-1"}, {"text": "END-%s-1"}, {"cut": "full"} ]\n}' % (tag, tag)
        good = [("front", signer.sign(key, kid, SHOP, "front", "good-1-" + tag, receipt_text=receipt,
                                      expires=signer.rfc3339(now + 600))),
                ("kitchen", signer.sign(key, kid, SHOP, "kitchen", "good-2-" + tag,
                                        data=agents.job_bytes(tag, 2)))]
        for printer, payload in good:
            self.publish(printer, payload)
        for n in (1, 2):
            self.wait_state(sub, "good-%d-%s" % (n, tag), lambda s: s["state"] == "printed", "printed")

        def bad_sig(payload):
            doc = json.loads(payload)
            sig = bytearray(base64.b64decode(doc["sig"]))
            sig[7] ^= 1
            return payload.replace(doc["sig"], base64.b64encode(bytes(sig)).decode())

        def k(name):
            return "bad-%s-%s" % (name, tag)

        data = agents.job_bytes(tag, 9)
        sign = lambda name, **kw: signer.sign(key, kid, kw.pop("shop", SHOP), kw.pop("printer", "front"), k(name),
                                              data=data, **kw)
        v1 = json.dumps({"v": 1, "key": k("v1"), "data_b64": base64.b64encode(data).decode()})
        no_sig = json.loads(sign("nosig"))
        del no_sig["sig"]
        retopic = sign("retopic", printer="kitchen").replace('"printer": "kitchen"', '"printer": "front"')
        cases = [
            # (name, printer the topic names, payload, the code the reason starts with)
            ("v1", "front", v1, "signature"),
            ("nosig", "front", json.dumps(no_sig), "signature"),
            ("badsig", "front", bad_sig(sign("badsig")), "signature"),
            ("cut", "front", sign("cut", sig_override=b"\x01" * 63), "signature"),
            ("extra", "front", sign("extra")[:-1] + ', "trace": 1}', "signature"),
            ("unknown", "front", signer.sign(other, "chain-b", SHOP, "front", k("unknown"), data=data), "unknown-key"),
            ("stranger", "front", signer.sign(other, kid, SHOP, "front", k("stranger"), data=data), "signature"),
            ("othershop", "front", sign("othershop", shop="shop-0002"), "wrong-shop"),
            ("otherprinter", "front", sign("otherprinter", printer="kitchen"), "wrong-shop"),
            ("retopic", "front", retopic, "signature"),
            ("old", "front", sign("old", issued=signer.rfc3339(now - 2 * DAY)), "too-old"),
            ("future", "front", sign("future", issued=signer.rfc3339(now + 3600)), "clock"),
        ]
        for name, printer, payload, _ in cases:
            self.publish(printer, payload)
        # Past its expires it is expired, as a v1 job is.
        self.publish("front", sign("expired", expires=signer.rfc3339(now - 60)))
        for name, printer, _, code in cases:
            s = self.wait_state(sub, k(name), lambda s: s["state"] == "rejected", "rejected")
            self.assertEqual(s["reason"].split(":")[0], code, s)
            self.assertEqual((s["printer"], s["id"]), (printer, None), s)
        self.wait_state(sub, k("expired"), lambda s: s["state"] == "expired", "expired")
        # Nothing of them stored, nothing printed.
        stored = sorted(j["idempotency_key"] for j in agent.jobs())
        self.assertEqual(stored, ["good-1-" + tag, "good-2-" + tag])
        self.assertEqual(agents.scan(front.job_contents(), tag), [(1, True)])
        self.assertEqual(agents.scan(kitchen.job_contents(), tag), [(2, True)])
        self.assertIn("taking only jobs signed by 1 key(s)", agent.log())

    def test_bad_key_files_stop_the_start(self):
        a_path = keygen(self.work, "a.key", "chain-a")
        bad_pem = os.path.join(self.work, "bad.pub")
        with open(bad_pem, "w") as f:
            f.write("Key-Id: chain-x\n-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n")
        pub_as_private = os.path.join(self.work, "pub-as-private.key")
        with open(a_path + ".pub") as src, open(pub_as_private, "w") as dst:
            dst.write(src.read())
        os.chmod(pub_as_private, 0o600)
        cases = [
            ("the dispatcher, a private key others may read",
             [h.DISPATCH, "--db", os.path.join(self.work, "d.db"), "--mqtt", self.broker.url, "--sign-key", a_path],
             0o644, "others may read"),
            ("the dispatcher, a public key given as the private one",
             [h.DISPATCH, "--db", os.path.join(self.work, "d.db"), "--mqtt", self.broker.url, "--sign-key",
              pub_as_private], None, "not a PEM private key"),
            ("the agent, a bad PEM",
             [agents.AGENT, "--db", os.path.join(self.work, "x.db"), "--mqtt", self.broker.url, "--shop", SHOP,
              "--trust-key", bad_pem], None, "not a PEM public key"),
            ("the agent, no --keep-days to check against",
             [agents.AGENT, "--db", os.path.join(self.work, "x.db"), "--mqtt", self.broker.url, "--shop", SHOP,
              "--trust-key", a_path + ".pub", "--keep-days", "0"], None, "--keep-days of at least 1"),
        ]
        for what, argv, mode, words in cases:
            with self.subTest(what):
                if mode is not None:
                    os.chmod(a_path, mode)
                r = subprocess.run(argv + ["--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=h.WAIT)
                os.chmod(a_path, 0o600)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(words, r.stderr.decode())

    def test_a_rotation_in_the_middle_of_a_run_loses_nothing(self):
        old = keygen(self.work, "old.key", "chain-old")
        new = keygen(self.work, "new.key", "chain-new")
        front, = self.sims("front")
        jobs = self.broker.subscribe("orvan/v1/shops/%s/printers/+/jobs" % SHOP)
        self.keep(Keeper(jobs.close))
        states = self.broker.subscribe("orvan/v1/shops/%s/states" % SHOP)
        self.keep(Keeper(states.close))
        # 1. Every shop trusts both keys.
        agent = self.agent([front], [old, new])
        args = ["--republish-first-ms", "500", "--republish-max-ms", "1000", "--log-level", "quiet"]
        d = self.keep(h.Dispatcher(self.work, self.broker.url, args + ["--sign-key", old]))
        n = 0

        def post(count):
            nonlocal n
            for _ in range(count):
                status, doc = d.post(SHOP, "front", agents.job_bytes(self.tag, n), key="k-%d" % n)
                self.assertIn(status, (200, 201), doc)
                n += 1
        post(10)
        # The shop goes away for a while: what is posted now waits, signed
        # with the old key.
        agent.stop()
        post(10)
        # 2. The dispatcher switches keys; what it stored keeps its first
        # signature when published again.
        d.stop()
        switched = len(jobs.snapshot())
        d = self.keep(h.Dispatcher(self.work, self.broker.url, args + ["--sign-key", new]))
        post(10)
        agent.start()
        post(10)
        wait_until(lambda: all(d.job(SHOP, "k-%d" % i)["state"] == "printed" for i in range(n)), "every job printed",
                   seconds=h.WAIT * 2)
        kid_of = {}
        after_switch = set()
        for i, (topic, payload, _) in enumerate(jobs.snapshot()):
            doc = json.loads(payload)
            self.assertEqual(doc["v"], 2, doc)
            kid_of.setdefault(doc["key"], set()).add(doc["kid"])
            if i >= switched:
                after_switch.add(doc["key"])
        for i in range(n):
            self.assertEqual(kid_of["k-%d" % i], {"chain-old" if i < 20 else "chain-new"}, i)
        self.assertTrue(after_switch & {"k-%d" % i for i in range(10, 20)}, "no old job was published after the switch")
        self.assertEqual(sorted(agents.scan(front.job_contents(), self.tag)), [(i, True) for i in range(n)])
        rejected = [s for s in self.states(states) if s["state"] == "rejected"]
        self.assertEqual(rejected, [])

        # 3. The old key retired at the shop: a repeat of a job signed with
        # it hears its state; a new job signed with it is refused.
        agent.stop()
        presence = self.presence()
        retired = self.agent([front], [new], name="agent")
        self.wait_online(presence)
        old_message = next(p for t, p, _ in jobs.snapshot() if json.loads(p)["key"] == "k-3")
        before = len(states.snapshot())
        self.publish("front", old_message)
        again = wait_until(lambda: next((json.loads(p) for t, p, _ in states.snapshot()[before:]
                                         if json.loads(p).get("key") == "k-3"), None), "the repeat's state")
        self.assertEqual(again["state"], "printed", again)
        self.assertIsInstance(again["id"], int)
        kid, key = signer.load_key(old)
        self.publish("front", signer.sign(key, kid, SHOP, "front", "k-late", data=agents.job_bytes(self.tag, 99)))
        s = self.wait_state(states, "k-late", lambda s: s["state"] == "rejected", "rejected")
        self.assertTrue(s["reason"].startswith("unknown-key:"), s)
        self.assertEqual(len(front.job_files()), n)
        self.assertNotIn("k-late", [j["idempotency_key"] for j in retired.jobs()])


if __name__ == "__main__":
    import unittest
    unittest.main()
