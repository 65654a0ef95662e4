"""libmosquitto as the Windows build compiles it from Debian's sources
(cmake/mingw-deps.cmake), on its own under Wine: mqtt_probe.exe
(tests/wine/mqtt_probe.c) against Debian's mosquitto on this host. An MQTT 5
session whose QoS 1 message comes back to it, with a password and over TLS
with a client certificate (OpenSSL, also built from Debian's sources); a
wrong password refused with its reason code, TLS without a client
certificate or against a broker of another CA ended in the handshake, and a
broker that is not there.

Run by CTest in the Linux build of the Windows stage: ORVAN_MQTT_PROBE
names mqtt_probe.exe, ORVAN_WINE wine; the test has a Wine prefix of its
own in ORVAN_WINE_PREFIXES.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import broker
import harness
from wine_harness import windows_path

PROBE = os.environ.get("ORVAN_MQTT_PROBE", "")
WINE = os.environ.get("ORVAN_WINE", "wine")


def debian_version():
    """The version of Debian's libmosquitto package on this host, which is
    built from the same sources."""
    r = subprocess.run(["pkg-config", "--modversion", "libmosquitto"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
    return r.stdout.decode().strip() if r.returncode == 0 else None


class WineMqttProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = os.environ.get("ORVAN_WINE_PREFIXES") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        cls.wine_dir = tempfile.mkdtemp(prefix="mqtt-probe-", dir=base)
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.wine_dir, "prefix"), WINEDEBUG="-all",
                       WINEARCH="win32", WINEDLLOVERRIDES="mscoree,mshtml=")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
        shutil.rmtree(cls.wine_dir, ignore_errors=True)

    def setUp(self):
        if not PROBE or not os.path.isfile(PROBE):
            self.fail("ORVAN_MQTT_PROBE does not name mqtt_probe.exe (%r): run through ctest" % PROBE)
        broker.require_broker(self)
        self.work = tempfile.mkdtemp(prefix="mqtt-probe-", dir=self.wine_dir)
        self.certs = broker.Certificates(os.path.join(self.work, "certs"))
        self.broker = broker.Broker(self.work, {"shop-1": "s3cret pass"}, tls=self.certs)
        self.addCleanup(self.broker.stop)

    def probe(self, *args):
        """(exit status, {key: value}, failures, output) of the probe."""
        with tempfile.TemporaryFile(dir=self.work) as f:
            # Through a file: the Wine server it starts may hold a pipe open.
            r = subprocess.run([WINE, PROBE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=f,
                               stderr=subprocess.STDOUT, timeout=harness.WAIT * 2)
            f.seek(0)
            out = f.read().decode("utf-8", "replace").replace("\r", "")
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line and " " not in
                      line.split("=", 1)[0])
        failures = [line[5:] for line in out.splitlines() if line.startswith("FAIL ")]
        return r.returncode, values, failures, out

    def test_sessions(self):
        b = self.broker
        closed = harness.Claim(ports=(broker.PORT,))
        self.addCleanup(closed.close)
        ca = windows_path(self.certs.ca)
        shop = [windows_path(f) for f in self.certs.issue("shop-1")]
        other = broker.Certificates(os.path.join(self.work, "other"), name="other-ca")
        tls = [b.address, str(broker.TLS_PORT), "-", "", "orvan/v1/shops/shop-1/probe"]
        echo = {"connack": "0", "suback": "1", "puback": "0", "expiry": "600", "done": "echo",
                "message": "orvan/v1/shops/shop-1/probe qos 1 len 14"}
        # (what, arguments, exit status, what it must have said, what its log must hold)
        cases = [
            ("password", [b.address, str(broker.PORT), "shop-1", "s3cret pass", "orvan/v1/shops/shop-1/probe"], 0,
             echo, None),
            ("client certificate", tls + [ca] + shop, 0, echo, None),
            # 135: not authorised, as mosquitto answers a wrong password.
            ("wrong password", [b.address, str(broker.PORT), "shop-1", "s3cret", "t"], 1,
             {"connack": "135", "done": "refused"}, None),
            # The broker ends it after the client's side of the handshake.
            ("no client certificate", tls + [ca], 1, {"done": "dropped"}, None),
            ("broker of another CA", tls + [windows_path(other.ca)] + shop, 1, {"done": "dropped"},
             "certificate verify failed"),
            ("no broker", [closed.address, str(broker.PORT), "shop-1", "s3cret pass", "t"], 1, {}, None),
        ]
        for what, args, status, said, logged in cases:
            with self.subTest(what):
                rc, values, failures, out = self.probe(*args)
                self.assertEqual(rc, status, out)
                for k, v in said.items():
                    self.assertEqual(values.get(k), v, "%s: %s" % (k, out))
                if status == 0:
                    self.assertEqual(failures, [], out)
                if "connack" not in said:
                    # Ended before any MQTT session.
                    self.assertNotIn("connack", values, out)
                if logged:
                    self.assertIn(logged, out)
                if what == "no broker":
                    self.assertTrue(any(f.startswith("connect: ") for f in failures), out)
                version = debian_version()
                self.assertIsNotNone(version, "libmosquitto-dev is not installed")
                self.assertEqual(values.get("version"), version, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
