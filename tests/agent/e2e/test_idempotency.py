"""An Idempotency-Key posted many times at once, as a till does that retries
on a timeout, makes one job and one print."""

import concurrent.futures
import threading

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan, wait_until


class Idempotency(AgentTestCase):
    def test_same_key_in_parallel_prints_once(self):
        sims = [self.sim("a"), self.sim("b")]
        agent = self.agent(["--db", self.db(), "--poll", "100"] + printer_args(sims))
        tag = new_tag()
        # (printer, job number, key, content type): raw bytes and a receipt
        # document, and the same key on the second printer, which is a job of
        # its own there.
        doc = ('{"elements": [{"text": "JOB-%s-3"}, {"text": "END-%s-3"}, {"cut": "full"}]}' % (tag, tag)).encode()
        cases = [("a", 1, "till-7-order-1", job_bytes(tag, 1), "application/octet-stream"),
                 ("a", 2, "till-7-order-2", job_bytes(tag, 2), "application/octet-stream"),
                 ("b", 1, "till-7-order-1", job_bytes(tag, 1), "application/octet-stream"),
                 ("b", 3, "doc-" + tag, doc, "application/json")]
        ids = {}
        for printer, n, key, body, ctype in cases:
            with self.subTest(printer=printer, key=key):
                gate = threading.Barrier(20)

                def post(_):
                    gate.wait(harness.WAIT)
                    return agent.post_job(printer, body, key=key, content_type=ctype)[:2]
                with concurrent.futures.ThreadPoolExecutor(20) as pool:
                    answers = list(pool.map(post, range(20)))
                codes = sorted(s for s, _ in answers)
                self.assertEqual(codes, [200] * 19 + [201], answers)
                got = {j["id"] for _, j in answers}
                self.assertEqual(len(got), 1, answers)
                for _, j in answers:
                    self.assertEqual((j["printer"], j["idempotency_key"]), (printer, key), j)
                ids[(printer, key)] = got.pop()
        self.assertEqual(len(set(ids.values())), len(cases), ids)
        for job_id in ids.values():
            agent.wait_job(job_id, lambda j: j["state"] == "printed", "printed")
        for sim, want in ((sims[0], [1, 2]), (sims[1], [1, 3])):
            wait_until(lambda: len(sim.job_files()) >= len(want), "the job files of %s" % sim.name)
            got = sorted(n for n, whole in scan(sim.job_contents(), tag) if whole)
            self.assertEqual(got, want, "printer %s" % sim.name)
        # Nothing more was stored than the four jobs.
        self.assertEqual(sorted(j["id"] for j in agent.jobs()), sorted(ids.values()))
        # A later post with a used key still answers the first job, printed.
        s, j, _ = agent.post_job("a", job_bytes(tag, 1), key="till-7-order-1")
        self.assertEqual((s, j["id"], j["state"]), (200, ids[("a", "till-7-order-1")], "printed"), j)
        self.assertEqual(sum(1 for n, _ in scan(sims[0].job_contents(), tag) if n == 1), 1)


if __name__ == "__main__":
    harness.main()
