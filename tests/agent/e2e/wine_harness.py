"""What the Wine tests of the Windows service and the setup program share:
a Wine prefix of the test's own (a service or a program installed there is
seen by no other test), kept alive while the test runs, and wine commands
run in it with a bounded wait.

ORVAN_WINE names wine; ORVAN_WINE_PREFIXES the folder the prefixes are
made in (the build folder's), else the test's work folder.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile

import harness
from harness import AgentTestCase

WINE = os.environ.get("ORVAN_WINE", "wine")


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


class WinePrefixCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        base = os.environ.get("ORVAN_WINE_PREFIXES") or self.work
        os.makedirs(base, exist_ok=True)
        self.wine_dir = tempfile.mkdtemp(prefix="prefix-", dir=base)
        self.prefix = os.path.join(self.wine_dir, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEARCH="win32",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.keeper = None
        self._stack.callback(self._remove_prefix)
        os.makedirs(self.prefix)
        self.wine(["wineboot", "-i"], timeout=harness.WAIT * 3)
        # The first session of a new prefix ends on its own after the boot;
        # a service installed before it has ended is lost with it.
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
        # Wine ends its services once no other program of the prefix runs:
        # a console waiting for input keeps the session, as a logged-in
        # user would.
        self.keeper = subprocess.Popen([WINE, "cmd"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _remove_prefix(self):
        if self.keeper is not None:
            self.keeper.kill()
            self.keeper.wait(10)
            self.keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
        shutil.rmtree(self.wine_dir, ignore_errors=True)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def wine(self, args, timeout=None, check=True):
        """(exit status, output) of `wine ARGS` in this prefix."""
        # The output goes through a file, not a pipe: what the command
        # starts (the Wine server, the services) may keep a pipe open long
        # after the command is done.
        with tempfile.TemporaryFile(dir=self.wine_dir) as f:
            r = subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=f,
                               stderr=subprocess.STDOUT, timeout=timeout or harness.WAIT)
            f.seek(0)
            out = f.read().decode("utf-8", "replace")
        if check:
            self.assertEqual(r.returncode, 0, "wine %s: %s" % (" ".join(args), out))
        return r.returncode, out

    def service_state(self):
        """The service's state as sc query prints it, its wait hint and its
        exit code; None for a service that is not there."""
        _, out = self.wine(["sc", "query", "OrvanAgent"], check=False)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        hint = re.search(r"WAIT_HINT\s*:\s*0x([0-9a-fA-F]+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        return (m.group(1) if m else None, int(hint.group(1), 16) if hint else None,
                int(code.group(1)) if code else None, out)

    def agent_at(self, port):
        """An Agent handle for the one the service manager started."""
        agent = harness.Agent(self.work, [], expect_start=False)
        agent.host, agent.port = "127.0.0.1", port
        return agent
