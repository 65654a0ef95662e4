"""orvan-agent.exe as the Windows service OrvanAgent, under Wine: installed
with its options, started and stopped by the service manager (net, sc), it
answers HTTP and prints; a stop waits for the send in progress, reporting
stop-pending with a wait hint meanwhile, and ends clean with the database
intact; uninstall removes the service and keeps the database.

Run by CTest in the Linux build of the Windows stage: ORVAN_AGENT names
orvan-agent.exe, ORVAN_SIM the Linux simulator, ORVAN_WINE wine; the test
has a Wine prefix of its own (wine_harness).
"""

import os
import socket
import sqlite3

import harness
import wine_harness
from harness import job_bytes, new_tag, scan, wait_until
from wine_harness import free_port, windows_path

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\OrvanAgent"


class WineService(wine_harness.WinePrefixCase):
    def test_install_start_serve_stop_uninstall(self):
        front = self.sim("front")
        stuck = self.sim("stuck", extra=["--print-mode", "never-read"])
        port = free_port()
        db = os.path.join(self.work, "agent.db")
        exe = harness.AGENT

        rc, out = self.wine([exe, "install", "--db", windows_path(db), "--listen", "127.0.0.1:%d" % port,
                             "--printer", "front=%s" % front.address, "--printer", "stuck=%s" % stuck.address,
                             "--poll", "200", "--max-body", str(64 << 20)])
        self.assertIn("OrvanAgent", out)
        # Registered to start with the system, with the options stored for it.
        _, reg = self.wine(["reg", "query", SERVICE_KEY])
        self.assertRegex(reg, r"Start\s+REG_DWORD\s+0x2\b", reg)
        self.assertIn("--service", reg)
        self.assertIn("front=%s" % front.address, reg)
        # A bad option is refused at install, not found by a service that
        # cannot start.
        rc, out = self.wine([exe, "install", "--poll", "soon"], check=False)
        self.assertEqual(rc, 2, out)

        self.wine(["net", "start", "OrvanAgent"], timeout=harness.WAIT * 2)
        agent = self.agent_at(port)
        agent.wait_health()
        self.assertEqual(self.service_state()[0], "RUNNING")

        tag = new_tag()
        s, job, _ = agent.post_job("front", job_bytes(tag, 1))
        self.assertEqual(s, 201, job)
        agent.wait_job(job["id"], lambda j: j["state"] == "printed", "the first job printed")
        self.assertEqual(scan(front.job_contents(), tag), [(1, True)])

        # A job bigger than any socket buffer here (the receiver's may grow to
        # 32 MB), to a printer that never reads: the send is in progress when
        # the stop comes.
        s, big, _ = agent.post_job("stuck", job_bytes(tag, 2, 40 << 20), timeout=120)
        self.assertEqual(s, 201, big)
        agent.wait_job(big["id"], lambda j: j["state"] == "sending", "the big job sending")

        _, out = self.wine(["sc", "stop", "OrvanAgent"])
        self.assertRegex(out, r"STOP_PENDING|STOPPED", out)
        seen_pending = []

        def stopped():
            st, hint, code, text = self.service_state()
            if st == "STOP_PENDING":
                seen_pending.append(hint)
            return (st, code) if st == "STOPPED" else None
        st, code = wait_until(stopped, "the service stopped", seconds=harness.WAIT, interval=0.2)
        self.assertEqual(code, 0)
        # The send in progress held the stop up (its limit is ten seconds a
        # wait), and the service said how long it might take.
        self.assertTrue(seen_pending, "no stop-pending state was seen")
        self.assertTrue(all(h and h > 0 for h in seen_pending), seen_pending)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

        c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            states = dict(c.execute("SELECT id, state FROM jobs").fetchall())
        finally:
            c.close()
        self.assertEqual(states.get(job["id"]), "printed", states)
        # Cut short by the stop, the big job is kept to be sent again.
        self.assertIn(states.get(big["id"]), ("queued", "sending", "held"), states)

        _, out = self.wine([exe, "uninstall"])
        self.assertIn("removed", out)
        rc, reg = self.wine(["reg", "query", SERVICE_KEY], check=False)
        self.assertNotEqual(rc, 0, reg)
        self.assertTrue(os.path.exists(db))
        log_path = self.drive_c("ProgramData", "OrvanAgent", "agent.log")
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("listening on http://127.0.0.1:%d" % port, log)
        self.assertIn("stopping", log)


if __name__ == "__main__":
    harness.main()
