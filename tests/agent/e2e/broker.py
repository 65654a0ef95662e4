"""Debian's mosquitto as the tests start it: a plain process with a
configuration of its own, on a private loopback address, with a password
file made by mosquitto_passwd; and mosquitto_sub / mosquitto_pub to watch
and feed it. Every process started here is stopped by its owner, also when
the test fails.

ORVAN_MOSQUITTO names the broker (else /usr/sbin/mosquitto), the clients
are found on the PATH.
"""

import os
import pwd
import shutil
import socket
import subprocess
import threading
import time

import harness
from harness import Deadline, wait_until

MOSQUITTO = os.environ.get("ORVAN_MOSQUITTO", "/usr/sbin/mosquitto")
PORT = 1883
TLS_PORT = 8883


def _openssl(args):
    r = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=harness.WAIT)
    if r.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), r.stdout.decode("utf-8", "replace")))


class Certificates:
    """A CA of its own in FOLDER, and certificates it signs (P-256 keys, valid
    two days): each is (certificate, key) by its file names."""

    def __init__(self, folder, name="orvan-test-ca"):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.ca = os.path.join(folder, name + ".pem")
        self._ca_key = os.path.join(folder, name + ".key")
        _openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", self._ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=" + name])

    def issue(self, cn, ip=None):
        """A certificate named CN (a client's identity), for the address IP
        when given (a server's)."""
        cert = os.path.join(self.dir, cn + ".pem")
        key = os.path.join(self.dir, cn + ".key")
        _openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn, "-CA", self.ca,
                  "-CAkey", self._ca_key, *(["-addext", "subjectAltName=IP:" + ip] if ip else [])])
        return cert, key


def require_broker(testcase):
    for path in (MOSQUITTO, shutil.which("mosquitto_passwd"), shutil.which("mosquitto_sub"),
                 shutil.which("mosquitto_pub")):
        if not path or not os.access(path, os.X_OK):
            testcase.fail("mosquitto or its clients are not installed (scripts/install-deps.sh installs them)")


class Broker:
    """mosquitto on a private address of its own, users and passwords from
    USERS ({name: password}), no anonymous clients, TCP_NODELAY on. With TLS
    (a Certificates) it also serves TLS on TLS_PORT, its certificate issued
    for its address, and takes there only clients with a certificate of that
    CA, whose name (CN) is their user name."""

    def __init__(self, workdir, users, tls=None):
        self.dir = os.path.join(workdir, "broker")
        os.makedirs(self.dir, exist_ok=True)
        self.log_path = os.path.join(self.dir, "log")
        self.proc = None
        pwfile = os.path.join(self.dir, "passwords")
        open(pwfile, "w").close()
        for user, password in users.items():
            subprocess.run(["mosquitto_passwd", "-b", pwfile, user, password], check=True, timeout=harness.WAIT,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        # A taken address makes the broker exit at once: another is tried.
        for _ in range(20):
            self.address = harness.private_address()
            conf = os.path.join(self.dir, "mosquitto.conf")
            tls_conf = ""
            if tls:
                cert, key = tls.issue("broker-" + self.address, ip=self.address)
                tls_conf = ("listener %d %s\n" % (TLS_PORT, self.address) +
                            "cafile %s\ncertfile %s\nkeyfile %s\n" % (tls.ca, cert, key) +
                            "require_certificate true\nuse_identity_as_username true\n")
            with open(conf, "w") as f:
                # Started by root it would change to a user that cannot read
                # this folder: it stays who started it.
                f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name +
                        "allow_anonymous false\n"
                        "password_file %s\n" % pwfile +
                        "set_tcp_nodelay true\n"
                        "persistence false\n"
                        "log_dest stderr\n"
                        "log_type error\nlog_type warning\nlog_type notice\n"
                        "listener %d %s\n" % (PORT, self.address) + tls_conf)
            self._log = open(self.log_path, "ab")
            self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log)
            if all(self._serving(port) for port in ((PORT, TLS_PORT) if tls else (PORT,))):
                return
            self.stop()
        raise AssertionError("mosquitto did not start: %s" % self.log())

    def _serving(self, port):
        d = Deadline(harness.WAIT)
        while not d.expired():
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((self.address, port), timeout=1).close()
                return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def url(self, tls=False):
        return "mqtts://%s:%d" % (self.address, TLS_PORT) if tls else "mqtt://%s:%d" % (self.address, PORT)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        try:
            harness._stop_process(self.proc)
        finally:
            self.proc = None
            self._log.close()

    def publish(self, user, password, topic, payload, qos=1):
        """mosquitto_pub of PAYLOAD (bytes) to TOPIC, MQTT 5."""
        r = subprocess.run(["mosquitto_pub", "-V", "5", "-h", self.address, "-p", str(PORT), "-u", user,
                            "-P", password, "-q", str(qos), "-t", topic, "-s"], input=payload,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=harness.WAIT)
        if r.returncode != 0:
            raise AssertionError("mosquitto_pub to %s: %s" % (topic, r.stdout.decode("utf-8", "replace")))


class Subscriber:
    """mosquitto_sub on TOPIC, MQTT 5, its messages collected as (topic,
    payload text) from a thread of its own until stop(). It returns once the
    subscription is in place: a marker published to a topic of its own has
    come back."""

    def __init__(self, broker, user, password, topic):
        self.messages = []
        self._lock = threading.Lock()
        self.marker = marker = "orvan-test/ready/%s" % harness.new_tag()
        self.proc = subprocess.Popen(["mosquitto_sub", "-V", "5", "-h", broker.address, "-p", str(PORT),
                                      "-u", user, "-P", password, "-q", "1", "-t", topic, "-t", marker,
                                      "-F", "%t %p"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            d = Deadline(harness.WAIT)
            while not any(t == marker for t, _ in self._all()):
                if d.expired() or self.proc.poll() is not None:
                    raise AssertionError("mosquitto_sub did not subscribe (exit %s)" % self.proc.poll())
                broker.publish(user, password, marker, b"ready", qos=0)
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.decode("utf-8", "replace").rstrip("\n").partition(" ")
            with self._lock:
                self.messages.append((topic, payload))

    def _all(self):
        with self._lock:
            return list(self.messages)

    def seen(self):
        """What came on TOPIC, in order."""
        return [m for m in self._all() if m[0] != self.marker]

    def wait_for(self, predicate, what, seconds=harness.WAIT):
        """The first message (topic, payload) that PREDICATE accepts."""
        def found():
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto_sub exited with %s: %s"
                                     % (self.proc.returncode, self.proc.stderr.read().decode("utf-8", "replace")))
            return next((m for m in self.seen() if predicate(*m)), None)
        return wait_until(found, what, seconds=seconds)

    def stop(self):
        try:
            harness._stop_process(self.proc)
        finally:
            self._reader.join(5)
            self.proc.stdout.close()
            self.proc.stderr.close()
