"""Thirty-two tills posting at once: every job prints exactly once, and each
printer prints its jobs in the order the agent accepted them (the order of
the ids it answered with)."""

import concurrent.futures
import json
import threading

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan, wait_until

CLIENTS = 32
JOBS_EACH = 50
PRINTERS = 4


class Concurrency(AgentTestCase):
    def test_many_clients_print_once_in_acceptance_order(self):
        sims = [self.sim("c%d" % i) for i in range(PRINTERS)]
        agent = self.agent(["--db", self.db(), "--poll", "100"] + printer_args(sims))
        tag = new_tag()
        gate = threading.Barrier(CLIENTS)

        def client(c):
            gate.wait(harness.WAIT)
            answers = []
            conn = agent.connection()
            try:
                for k in range(JOBS_EACH):
                    n = c * JOBS_EACH + k
                    # Each client spreads its jobs over every printer.
                    printer = sims[(c + k) % PRINTERS].name
                    conn.request("POST", "/v1/printers/%s/jobs" % printer, body=job_bytes(tag, n, 400),
                                 headers={"Content-Type": "application/octet-stream"})
                    r = conn.getresponse()
                    body = r.read()
                    answers.append((n, printer, r.status, body))
            finally:
                conn.close()
            return answers

        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            results = [a for part in pool.map(client, range(CLIENTS)) for a in part]

        id_of = {}
        printer_of = {}
        for n, printer, status, body in results:
            self.assertEqual(status, 201, body[:200])
            job = json.loads(body)
            self.assertEqual(job["printer"], printer, job)
            id_of[n] = job["id"]
            printer_of[n] = printer
        self.assertEqual(len(set(id_of.values())), CLIENTS * JOBS_EACH, "ids are not distinct")

        total = CLIENTS * JOBS_EACH
        wait_until(lambda: sum(len(s.job_files()) for s in sims) >= total,
                   "%d job files" % total, seconds=harness.WAIT * 3, interval=0.1)
        # A job's copy is in place before its status after is asked and its
        # mark as printed is committed: the last ones settle a moment later.
        wait_until(lambda: all(j["state"] == "printed" for s in sims
                               for j in agent.jobs("printer=%s&limit=1000" % s.name)),
                   "every job marked printed", seconds=harness.WAIT, interval=0.1)
        for sim in sims:
            with self.subTest(printer=sim.name):
                printed = scan(sim.job_contents(), tag)
                self.assertTrue(all(whole for _, whole in printed), "a copy was cut short")
                numbers = [n for n, _ in printed]
                mine = sorted((id_of[n], n) for n in id_of if printer_of[n] == sim.name)
                self.assertEqual(sorted(numbers), sorted(n for _, n in mine), "jobs missing or printed twice")
                # Acceptance order: the ids, ascending.
                self.assertEqual(numbers, [n for _, n in mine], "printed out of acceptance order")
                jobs = agent.jobs("printer=%s&limit=1000" % sim.name)
                self.assertEqual(len(jobs), len(mine))
                self.assertEqual({(j["state"], j["attempts"]) for j in jobs}, {("printed", 1)})


if __name__ == "__main__":
    harness.main()
