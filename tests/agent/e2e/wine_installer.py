"""OrvanNetPrn-VERSION-setup.exe under Wine, in a fresh prefix, as a shop's
IT person runs it: /S installs silently the files into Program Files, the
program into the list of installed programs and the agent as the running
service OrvanAgent, which answers; without /PRINTERS it serves with no
printer and its page says so, a sample config beside the real one; the
uninstaller removes the service, the files and the entry and keeps the
database; installed again with /PRINTERS, the agent prints to them; the
uninstaller with /REMOVEDB takes the database too.

ORVAN_INSTALLER names the setup program, ORVAN_SIM the Linux simulator.
"""

import json
import os
import re
import sqlite3

import harness
import wine_harness
from harness import job_bytes, new_tag, scan, wait_until
from wine_harness import free_port

INSTALLER = os.environ.get("ORVAN_INSTALLER", "")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvanNetPrn"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\OrvanAgent"

FILES = [
    ("bin", "OrvanNetPrn.dll"), ("bin", "OrvanPrint.dll"), ("bin", "qrencode.dll"), ("bin", "orvanprn.exe"),
    ("bin", "orvan-agent.exe"), ("include", "OrvanNetPrn.h"), ("include", "OrvanPrint.h"),
    ("include", "OrvanReceipt.h"), ("lib", "OrvanNetPrn.lib"), ("lib", "OrvanPrint.lib"), ("lib", "OrvanNetPrn.def"),
    ("lib", "libOrvanPrint.dll.a"), ("lib", "cmake", "OrvanNetPrn", "OrvanNetPrnConfig.cmake"),
    ("bindings", "python", "orvannetprn", "__init__.py"), ("bindings", "csharp", "OrvanNetPrn.cs"),
    ("bindings", "pascal", "OrvanPrint.pas"),
]


class WineInstaller(wine_harness.WinePrefixCase):
    def install_dir(self, *parts):
        return self.drive_c("Program Files", "OrvanNetPrn", *parts)

    def data_dir(self, *parts):
        return self.drive_c("ProgramData", "OrvanAgent", *parts)

    def setup(self, *options):
        return self.wine([INSTALLER, "/S", *options], timeout=harness.WAIT * 3)

    def uninstall(self, *options):
        """uninstall.exe /S: it runs from a copy of itself in the temporary
        folder and returns at once (as on Windows), so the wait is for its
        last step, the removal of its entry among the installed programs."""
        self.wine([self.install_dir("uninstall.exe"), "/S", *options], timeout=harness.WAIT)
        wait_until(lambda: self.wine(["reg", "query", UNINSTALL_KEY], check=False)[0] != 0,
                   "the uninstaller to finish", seconds=harness.WAIT * 2, interval=0.5)

    def assert_installed(self, port):
        for parts in FILES:
            self.assertTrue(os.path.isfile(self.install_dir(*parts)), os.path.join(*parts))
        _, entry = self.wine(["reg", "query", UNINSTALL_KEY])
        self.assertRegex(entry, r"DisplayName\s+REG_SZ\s+OrvanNetPrn \d+\.\d+\.\d+")
        self.assertRegex(entry, r"UninstallString\s+REG_SZ\s+\"C:\\Program Files\\OrvanNetPrn\\uninstall\.exe\"")
        _, service = self.wine(["reg", "query", SERVICE_KEY])
        self.assertRegex(service, r"Start\s+REG_DWORD\s+0x2\b", service)
        agent = self.agent_at(port)
        agent.wait_health()
        self.assertEqual(self.service_state()[0], "RUNNING")
        return agent

    def assert_removed(self):
        for parts in FILES:
            self.assertFalse(os.path.exists(self.install_dir(*parts)), os.path.join(*parts))
        rc, out = self.wine(["reg", "query", UNINSTALL_KEY], check=False)
        self.assertNotEqual(rc, 0, out)
        rc, out = self.wine(["reg", "query", SERVICE_KEY], check=False)
        self.assertNotEqual(rc, 0, out)

    def test_silent_install_serve_uninstall_keeping_the_database(self):
        if not INSTALLER or not os.path.isfile(INSTALLER):
            self.fail("ORVAN_INSTALLER does not name the setup program (%r)" % INSTALLER)

        # No printers given: the agent starts, serves and says none is set up.
        port = free_port()
        self.setup("/LISTEN=127.0.0.1:%d" % port)
        agent = self.assert_installed(port)
        s, doc, _ = agent.json("GET", "/v1/printers")
        self.assertEqual((s, doc), (200, {"printers": []}))
        s, _, page = agent.request("GET", "/")
        self.assertEqual(s, 200)
        self.assertIn(b"No printers are configured", page)
        with open(self.data_dir("agent.sample.json")) as f:
            sample = json.load(f)
        self.assertIn("printers", sample)
        with open(self.data_dir("agent.json")) as f:
            self.assertEqual(json.load(f), {"listen": "127.0.0.1:%d" % port, "printers": {}})
        db = self.data_dir("agent.db")
        self.assertTrue(os.path.isfile(db))

        self.uninstall()
        self.assert_removed()
        self.assertTrue(os.path.isfile(db), "the uninstaller removed the database")
        c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        finally:
            c.close()

        # With printers: the shop's two, one with its port.
        front = self.sim("front")
        kitchen = self.sim("kitchen")
        port = free_port()
        self.setup("/PRINTERS=front=%s;kitchen=%s:9100" % (front.address, kitchen.address),
                   "/LISTEN=127.0.0.1:%d" % port)
        agent = self.assert_installed(port)
        s, doc, _ = agent.json("GET", "/v1/printers")
        self.assertEqual(s, 200, doc)
        self.assertEqual({p["name"]: p["address"] for p in doc["printers"]},
                         {"front": "%s:9100" % front.address, "kitchen": "%s:9100" % kitchen.address})
        tag = new_tag()
        for n, sim in enumerate((front, kitchen), 1):
            s, job, _ = agent.post_job(sim.name, job_bytes(tag, n))
            self.assertEqual(s, 201, job)
            agent.wait_job(job["id"], lambda j: j["state"] == "printed", "job %d printed" % n)
            self.assertEqual(scan(sim.job_contents(), tag), [(n, True)])

        # A printer entry the agent refuses stops the setup, saying so.
        rc, out = self.wine([INSTALLER, "/S", "/PRINTERS=front=printer.local"], check=False,
                            timeout=harness.WAIT * 3)
        self.assertNotEqual(rc, 0, out)
        with open(self.data_dir("agent.log"), encoding="utf-8", errors="replace") as f:
            self.assertRegex(f.read(), re.escape("listening on http://127.0.0.1:%d" % port))

        self.uninstall("/REMOVEDB")
        self.assert_removed()
        self.assertFalse(os.path.exists(db), "/REMOVEDB left the database")


if __name__ == "__main__":
    harness.main()
