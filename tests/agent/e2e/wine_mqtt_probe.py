"""libmosquitto as the Windows build compiles it from Debian's sources
(cmake/mingw-deps.cmake), on its own under Wine: mqtt_probe.exe
(tests/wine/mqtt_probe.c) against Debian's mosquitto on this host. An MQTT 5
session whose QoS 1 message comes back to it, with a password and over TLS
with a client certificate (OpenSSL, also built from Debian's sources); a
wrong password refused with its reason code, TLS without a client
certificate or against a broker of another CA ended in the handshake, and a
broker that is not there. With no CA named, the CAs are those of OpenSSL's
folder (C:\\Program Files\\Common Files\\SSL\\cert.pem), and only those.

Run by CTest in the Linux build of the Windows stage: ORVAN_MQTT_PROBE
names mqtt_probe.exe, ORVAN_WINE wine; the test has a Wine prefix of its
own in ORVAN_WINE_PREFIXES.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cloud"))
import broker  # noqa: E402
import harness  # noqa: E402
from wine_harness import windows_path  # noqa: E402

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
        # OpenSSL's own defaults, not this host's: Wine would hand these on,
        # and the host's bundle is reachable through drive Z:.
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF"):
            cls.env.pop(name, None)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=harness.WAIT)
        shutil.rmtree(cls.wine_dir, ignore_errors=True)

    def setUp(self):
        if not PROBE or not os.path.isfile(PROBE):
            self.fail("ORVAN_MQTT_PROBE does not name mqtt_probe.exe (%r): run through ctest" % PROBE)
        self.work = tempfile.mkdtemp(prefix="mqtt-probe-", dir=self.wine_dir)
        passwords = os.path.join(self.work, "passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "shop-1", "s3cret pass"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=harness.WAIT)
        self.plain = broker.Broker(self.work, name="plain", password_file=passwords, allow_anonymous=False).start()
        self.addCleanup(self.plain.stop)
        # A shop's certificate names it: its CN is its user name there.
        address = broker.broker_address()
        self.certs = broker.make_ca(os.path.join(self.work, "certs"), ["shop-1"], server_ip=address)
        self.other = broker.make_ca(os.path.join(self.work, "other"), ["shop-1"], ca_name="other-ca")
        self.tls = broker.Broker(self.work, name="tls", address=address, port=8883, allow_anonymous=False,
                                 tls={"cafile": self.certs["ca"], "certfile": self.certs["broker"][0],
                                      "keyfile": self.certs["broker"][1], "require_certificate": True,
                                      "use_identity_as_username": True}).start()
        self.addCleanup(self.tls.stop)
        # TLS with a password, for a client that names no CA.
        self.tls_password = broker.Broker(self.work, name="tls-password", address=address, port=8884,
                                          password_file=passwords, allow_anonymous=False,
                                          tls={"cafile": self.certs["ca"], "certfile": self.certs["broker"][0],
                                               "keyfile": self.certs["broker"][1]}).start()
        self.addCleanup(self.tls_password.stop)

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
        plain, tls = self.plain, self.tls
        closed = harness.Claim(ports=(1883,))
        self.addCleanup(closed.close)
        ca = windows_path(self.certs["ca"])
        shop = [windows_path(f) for f in self.certs["shop-1"]]
        topic = "orvan/v1/shops/shop-1/probe"
        over_tls = [tls.address, str(tls.port), "-", "", topic]
        no_ca = [tls.address, str(self.tls_password.port), "shop-1", "s3cret pass", topic, "-"]
        echo = {"connack": "0", "suback": "1", "puback": "0", "expiry": "600", "done": "echo",
                "message": "%s qos 1 len 14" % topic}
        # (what, arguments, exit status, what it must have said, what its log must hold)
        cases = [
            ("password", [plain.address, str(plain.port), "shop-1", "s3cret pass", topic], 0, echo, None),
            ("client certificate", over_tls + [ca] + shop, 0, echo, None),
            # 135: not authorised, as mosquitto answers a wrong password.
            ("wrong password", [plain.address, str(plain.port), "shop-1", "s3cret", topic], 1,
             {"connack": "135", "done": "refused"}, None),
            ("no client certificate", over_tls + [ca], 1, {"done": "dropped"}, None),
            # A certificate of another CA, for a broker of another CA.
            ("client of another CA", over_tls + [ca] + [windows_path(f) for f in self.other["shop-1"]], 1,
             {"done": "dropped"}, None),
            ("broker of another CA", over_tls + [windows_path(self.other["ca"])] + shop, 1, {"done": "dropped"},
             "certificate verify failed"),
            ("no broker", [closed.address, "1883", "shop-1", "s3cret pass", topic], 1, {"done": "dropped"}, None),
            # No CA named: only OpenSSL's own folder, empty until an
            # administrator puts the CA there (below).
            ("no CA named", no_ca, 1, {"done": "dropped"}, "certificate verify failed"),
            ("the CA in OpenSSL's folder", no_ca, 0, echo, None),
        ]
        for what, args, status, said, logged in cases:
            if what == "the CA in OpenSSL's folder":
                folder = os.path.join(self.env["WINEPREFIX"], "drive_c", "Program Files", "Common Files", "SSL")
                os.makedirs(folder, exist_ok=True)
                shutil.copy(self.certs["ca"], os.path.join(folder, "cert.pem"))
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
                    # Refused at once, where a TLS refusal may also come later.
                    self.assertIn("connect", values, out)
                version = debian_version()
                self.assertIsNotNone(version, "libmosquitto-dev is not installed")
                self.assertEqual(values.get("version"), version, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
