"""orvan-agent.exe as the Windows service OrvanAgent, under Wine: installed
with its options, started and stopped by the service manager (net, sc), it
answers HTTP and prints; a stop waits for the send in progress, reporting
stop-pending with a wait hint meanwhile, and ends clean with the database
intact; uninstall removes the service and keeps the database.

Run by CTest in the Linux build of the Windows stage: ORVAN_AGENT names
orvan-agent.exe, ORVAN_SIM the Linux simulator, ORVAN_WINE wine. The test
makes a Wine prefix of its own under ORVAN_WINE_PREFIXES (a service
installed there is not seen by the other tests' prefixes).
"""

import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile

import harness
from harness import AgentTestCase, job_bytes, new_tag, scan, wait_until

WINE = os.environ.get("ORVAN_WINE", "wine")
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\OrvanAgent"


def windows_path(path):
    """A Linux path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


class WineService(AgentTestCase):
    def setUp(self):
        super().setUp()
        base = os.environ.get("ORVAN_WINE_PREFIXES") or self.work
        os.makedirs(base, exist_ok=True)
        self.wine_dir = tempfile.mkdtemp(prefix="service-", dir=base)
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.wine_dir, "prefix"), WINEDEBUG="-all",
                        WINEARCH="win32", WINEDLLOVERRIDES="mscoree,mshtml=")
        self._stack.callback(self._remove_prefix)
        os.makedirs(self.env["WINEPREFIX"])
        self.wine(["wineboot", "-i"], timeout=harness.WAIT * 3)
        # Wine ends its services once no other program of the prefix runs:
        # a console waiting for input keeps the session, as a logged-in
        # user would.
        self.keeper = subprocess.Popen([WINE, "cmd"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _remove_prefix(self):
        keeper = getattr(self, "keeper", None)
        if keeper is not None:
            keeper.kill()
            keeper.wait(10)
            keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
        shutil.rmtree(self.wine_dir, ignore_errors=True)

    def wine(self, args, timeout=None, check=True):
        r = subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout or harness.WAIT)
        out = r.stdout.decode("utf-8", "replace")
        if check:
            self.assertEqual(r.returncode, 0, "wine %s: %s" % (" ".join(args), out))
        return r.returncode, out

    def state(self):
        """The service's state as sc query prints it, with its wait hint."""
        rc, out = self.wine(["sc", "query", "OrvanAgent"], check=False)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        hint = re.search(r"WAIT_HINT\s*:\s*0x([0-9a-fA-F]+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        return (m.group(1) if m else None, int(hint.group(1), 16) if hint else None,
                int(code.group(1)) if code else None, out)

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
        agent = harness.Agent(self.work, [], expect_start=False)
        agent.host, agent.port = "127.0.0.1", port
        agent.wait_health()
        self.assertEqual(self.state()[0], "RUNNING")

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
            st, hint, code, text = self.state()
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
        log_path = os.path.join(self.env["WINEPREFIX"], "drive_c", "ProgramData", "OrvanAgent", "agent.log")
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("listening on http://127.0.0.1:%d" % port, log)
        self.assertIn("stopping", log)


if __name__ == "__main__":
    harness.main()
