"""orvanprn cloud-print's exit codes against a real orvan-dispatch and
mosquitto. The shop is a small responder on the broker that answers each
job it receives with the states its key asks for, as an agent would."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, state_record

SHOP = "shop-0007"
JOBS = "orvan/v1/shops/%s/printers/+/jobs" % SHOP
STATES = "orvan/v1/shops/%s/states" % SHOP


class Shop:
    """Answers each job message, once, with the states SCRIPT gives for
    its key's first word (the part before the first '-'); any other key is
    queued."""

    SCRIPT = {"printed": ["queued", "sending", "printed"], "queued": ["queued"], "rejected": ["rejected"],
              "failed": ["queued", "failed"], "silent": [], "held": ["queued", "held", "printed"]}
    REASONS = {"failed": "printer off", "rejected": "bad receipt", "held": "paper-end"}

    def __init__(self, broker):
        self.broker = broker
        self.sub = broker.subscribe(JOBS)
        self.answered = set()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            for topic, payload, _ in self.sub.snapshot():
                try:
                    key = json.loads(payload)["key"]
                except (ValueError, KeyError, TypeError):
                    continue
                if key in self.answered:
                    continue
                self.answered.add(key)
                for n, state in enumerate(self.SCRIPT.get(key.split("-")[0], ["queued"])):
                    self.broker.publish(STATES, state_record(key, state, reason=self.REASONS.get(state, ""),
                                                             attempts=n, updated=time.time() + n * 0.001))
                    if state == "held":
                        time.sleep(1.5)  # the paper put back a while later
            time.sleep(0.05)

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join(10)
        self.sub.close()


class CloudPrint(DispatchTestCase):
    def setUp(self):
        super().setUp()
        if not h.ORVANPRN or not os.access(h.ORVANPRN, os.X_OK):
            self.fail("ORVANPRN does not name a program: run through ctest")
        self.broker = self.keep(h.broker_mod.Broker(self.work))
        self.broker.start()
        self.shop = self.keep(Shop(self.broker))
        self.d = self.keep(h.Dispatcher(self.work, self.broker.url, ["--republish-first-ms", "500"]))
        self.raw = os.path.join(self.work, "job.bin")
        with open(self.raw, "wb") as f:
            f.write(b"\x1b@cloud\n\x1dV\x00")

    def run_tool(self, *args, dispatch=None, timeout=20):
        argv = [h.ORVANPRN, "cloud-print", "--dispatch", dispatch or self.d.url, *args]
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=h.WAIT + timeout)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_exit_codes(self):
        receipt = os.path.join(self.work, "r.json")
        with open(receipt, "w") as f:
            json.dump({"elements": [{"text": "Table 4"}, {"cut": "partial"}]}, f)
        bad_receipt = os.path.join(self.work, "bad.json")
        with open(bad_receipt, "w") as f:
            json.dump({"elements": [{"image": "/etc/hostname"}]}, f)
        soon = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 2))
        base = ["--shop", SHOP, "--printer", "bar"]
        cases = [
            # (what, args, exit, the state the record ends in)
            ("printed", [*base, "--key", "printed-1", self.raw], 0, "printed"),
            ("a receipt printed", [*base, "--key", "printed-2", "--receipt", receipt], 0, "printed"),
            ("queued is enough", [*base, "--key", "queued-1", "--wait", "queued", self.raw], 0, "queued"),
            ("printed also counts as queued", [*base, "--key", "printed-3", "--wait", "queued", self.raw], 0, None),
            ("rejected", [*base, "--key", "rejected-1", self.raw], 1, "rejected"),
            ("failed", [*base, "--key", "failed-1", self.raw], 1, "failed"),
            ("expired", [*base, "--key", "silent-1", "--expires", soon, self.raw], 1, "expired"),
            ("refused: a receipt naming an image", [*base, "--key", "printed-9", "--receipt", bad_receipt], 2, None),
            ("refused: an Expires passed", [*base, "--key", "printed-8", "--expires", "2001-01-01T00:00:00Z",
                                            self.raw], 2, None),
            ("a bad shop name", ["--shop", "no shop", "--printer", "bar", self.raw], 2, None),
            ("no file", [*base, os.path.join(self.work, "missing.bin")], 4, None),
            ("the timeout", [*base, "--key", "silent-2", "--timeout", "2", self.raw], 3, "pending"),
        ]
        for what, args, want, state in cases:
            with self.subTest(what):
                started = time.monotonic()
                code, out, err = self.run_tool(*args)
                self.assertEqual(code, want, "%s\nout: %s\nerr: %s" % (what, out, err))
                if "--key" in args:
                    self.assertEqual(out.splitlines()[0], "key " + args[args.index("--key") + 1])
                if state:
                    self.assertEqual(json.loads(out.splitlines()[-1])["state"], state, out)
                if what == "the timeout":
                    self.assertLess(time.monotonic() - started, 10)
                    # The responder here is no agent: it never says it is online.
                    self.assertIn("the job is pending after 2 s: the dispatcher has never seen shop %s online" % SHOP,
                                  err)
        # What was refused was not stored.
        for key in ("printed-9", "printed-8"):
            self.assertEqual(self.d.json("GET", "/v1/shops/%s/jobs/%s" % (SHOP, key))[0], 404)

    def test_a_generated_key_names_the_job(self):
        code, out, err = self.run_tool("--shop", SHOP, "--printer", "bar", "--wait", "queued", self.raw)
        self.assertEqual(code, 0, err)
        first = out.splitlines()[0]
        self.assertRegex(first, r"^key cloud-print-[0-9a-f]{32}$")
        key = first.split(" ", 1)[1]
        self.assertEqual(self.d.job(SHOP, key)["key"], key)

    def test_a_dispatcher_not_there(self):
        # A port that refuses: bound, never listening.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        try:
            port = s.getsockname()[1]
            started = time.monotonic()
            code, out, err = self.run_tool("--shop", SHOP, "--printer", "bar", "--key", "printed-x", "--timeout", "2",
                                           self.raw, dispatch="http://127.0.0.1:%d" % port)
        finally:
            s.close()
        self.assertEqual(code, 3, err)
        self.assertIn("the dispatcher at http://127.0.0.1:%d cannot be reached: no connection could be made" % port, err)
        self.assertLess(time.monotonic() - started, 10)

    def test_the_states_as_they_come(self):
        args = ["--shop", SHOP, "--printer", "bar", "--key", "held-1", self.raw]
        code, out, err = self.run_tool(*args)
        self.assertEqual(code, 0, err)
        said = [l for l in err.splitlines() if l.startswith("orvanprn: cloud-print: job held-1 ")]
        self.assertEqual([l.split("job held-1 ", 1)[1] for l in said if "held" in l or "printed" in l][-2:],
                         ["held (paper-end)", "printed"], err)
        self.assertEqual(said[0], "orvanprn: cloud-print: job held-1 pending", err)
        self.assertEqual(json.loads(out.splitlines()[-1])["state"], "printed")
        code, out, err = self.run_tool("--quiet", *args)
        self.assertEqual((code, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
