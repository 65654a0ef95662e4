#!/usr/bin/env python3
"""--discover: the printers that answer the device-information broadcast
join the configured ones, named by their address, and print like them. A
printer already configured is not added twice, and an answer whose text is
no plain address adds nothing.

The broadcast goes out inside a network namespace of this test's own
(unshare -rn), so that it reaches only the simulators started here."""

import subprocess
import unittest

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan


class Discover(AgentTestCase):
    def test_in_a_namespace_of_its_own(self):
        harness.run_in_namespace(self, __file__, "InNamespace", 1)


class InNamespace(AgentTestCase):
    BROADCAST = "127.255.255.255"

    @classmethod
    def setUpClass(cls):
        if not harness.in_namespace():
            raise unittest.SkipTest("runs only inside its namespace")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def test_found_printers_join_the_configured_ones(self):
        found = [self.sim("a", address="127.0.0.21", info=True, extra=["--broadcast", self.BROADCAST]),
                 self.sim("b", address="127.0.0.22", info=True, extra=["--broadcast", self.BROADCAST])]
        # Configured and answering too: one printer, under its configured name.
        bar = self.sim("bar", address="127.0.0.23", info=True, extra=["--broadcast", self.BROADCAST])
        # Answers with a text that is no address: passed over.
        self.sim("odd", address="127.0.0.24", info=True,
                 extra=["--broadcast", self.BROADCAST, "--info-address", "front counter"])
        agent = self.agent(["--db", self.db(), "--poll", "100", "--discover", self.BROADCAST] + printer_args([bar]))
        printers = {p["name"]: p["address"] for p in agent.json("GET", "/v1/printers")[1]["printers"]}
        self.assertEqual(printers, {"bar": "127.0.0.23:9100", "127.0.0.21": "127.0.0.21:9100",
                                    "127.0.0.22": "127.0.0.22:9100"})
        self.assertIn("discovery found 2 printer(s)", agent.log())
        tag = new_tag()
        for n, (name, sim) in enumerate([("127.0.0.21", found[0]), ("127.0.0.22", found[1]), ("bar", bar)]):
            status, job, _ = agent.post_job(name, job_bytes(tag, n))
            self.assertEqual(status, 201, job)
            agent.wait_job(job["id"], lambda j: j["state"] == "printed", "job %d printed" % n)
            self.assertEqual([i for i, _ in scan(sim.job_contents(), tag)], [n])


if __name__ == "__main__":
    harness.main()
