"""A real MQTT broker for the cloud tests: Debian's mosquitto as a plain
process (no systemd), with a config file of the test's own, on a loopback
address of its own, its database in the test's folder. It can be SIGKILLed
and started again on the same address and port, as a broker that crashes
does.

Clients for the tests are Debian's mosquitto_sub and mosquitto_pub as
subprocesses: Subscriber collects what a subscription receives, publish()
sends one message and waits for the broker's acknowledgement.

Standard library only. Every process started here is stopped by whoever
started it (the classes are context managers), also when a test fails.
"""

import contextlib
import os
import pwd
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

MOSQUITTO = os.environ.get("ORVAN_MOSQUITTO", "/usr/sbin/mosquitto")
MOSQUITTO_SUB = os.environ.get("ORVAN_MOSQUITTO_SUB", "mosquitto_sub")
MOSQUITTO_PUB = os.environ.get("ORVAN_MOSQUITTO_PUB", "mosquitto_pub")
WAIT = float(os.environ.get("ORVAN_E2E_WAIT", "60"))

_used = set()
_used_lock = threading.Lock()


def broker_address():
    """An address in 127.9.0.0/16, a range no other fixture of the tests
    picks from (the simulator takes 127.10-249.x.x, the agent's harness
    127.250-254.x.x), at random so that parallel tests do not meet."""
    rng = random.SystemRandom()
    with _used_lock:
        while True:
            a = "127.9.%d.%d" % (rng.randint(0, 255), rng.randint(1, 254))
            if a not in _used:
                _used.add(a)
                return a


def _port_free(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


class Broker:
    """mosquitto listening on ADDRESS:PORT (picked when not given).

    tls: None, or a dict with cafile, certfile, keyfile and optionally
         require_certificate (bool) and use_identity_as_username (bool).
    acl_file, password_file: the broker's own files, when given.
    allow_anonymous: mosquitto 2 refuses clients without a user unless told.
    autosave_interval: seconds between saves of the in-memory database (the
         broker's default, 1800, when None); 0 saves only at a clean stop.
    extra: more config lines, as they are.
    """

    def __init__(self, workdir, name="broker", address=None, port=1883, tls=None, acl_file=None,
                 password_file=None, allow_anonymous=True, autosave_interval=None, extra=()):
        self.workdir = os.path.join(workdir, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.name = name
        self.tls = tls
        self.acl_file = acl_file
        self.password_file = password_file
        self.allow_anonymous = allow_anonymous
        self.autosave_interval = autosave_interval
        self.extra = list(extra)
        self.proc = None
        self._log = None
        for _ in range(50):
            self.address = address or broker_address()
            self.port = port
            if _port_free(self.address, self.port):
                break
            if address:
                raise AssertionError("%s:%d is taken" % (address, port))
        else:
            raise AssertionError("no free loopback address for a broker")
        self.conf_path = os.path.join(self.workdir, "mosquitto.conf")
        self.log_path = os.path.join(self.workdir, "mosquitto.log")
        self.write_config()

    @property
    def url(self):
        return "%s://%s:%d" % ("mqtts" if self.tls else "mqtt", self.address, self.port)

    def write_config(self):
        lines = [
            # Started by root, mosquitto would drop to the user "mosquitto",
            # who cannot read the test's folder: it stays who started it.
            "user %s" % pwd.getpwuid(os.geteuid()).pw_name,
            "per_listener_settings false",
            "listener %d %s" % (self.port, self.address),
            # Without it a small message waits for the delayed ACK of the
            # other side: a round trip of tens of milliseconds, not of one.
            "set_tcp_nodelay true",
            "persistence true",
            "persistence_location %s/" % self.workdir,
            "persistence_file mosquitto.db",
            "log_dest file %s" % self.log_path,
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "connection_messages true",
            "allow_anonymous %s" % ("true" if self.allow_anonymous else "false"),
            "max_packet_size 2097152",
        ]
        if self.autosave_interval is not None:
            lines.append("autosave_interval %d" % self.autosave_interval)
        if self.tls:
            lines += ["cafile %s" % self.tls["cafile"], "certfile %s" % self.tls["certfile"],
                      "keyfile %s" % self.tls["keyfile"], "tls_version tlsv1.2"]
            if self.tls.get("require_certificate"):
                lines.append("require_certificate true")
            if self.tls.get("use_identity_as_username"):
                lines.append("use_identity_as_username true")
        if self.acl_file:
            lines.append("acl_file %s" % self.acl_file)
        if self.password_file:
            lines.append("password_file %s" % self.password_file)
        lines += self.extra
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, seconds=WAIT):
        """Starts mosquitto and waits until it accepts connections."""
        if self.proc is not None and self.proc.poll() is None:
            raise AssertionError("broker %s is running already" % self.name)
        self._log = open(os.path.join(self.workdir, "stderr.log"), "ab")
        try:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf_path], stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log)
        except BaseException:
            self._log.close()
            raise
        end = time.monotonic() + seconds
        while True:
            if self.proc.poll() is not None:
                self._close_log()
                raise AssertionError("mosquitto exited with %s:\n%s" % (self.proc.returncode, self.log()))
            # A TCP connect is enough: mosquitto listens only once its config
            # and database are read.
            if _accepts(self.address, self.port):
                return self
            if time.monotonic() > end:
                self.kill()
                raise AssertionError("mosquitto did not listen on %s:%d:\n%s" % (self.address, self.port, self.log()))
            time.sleep(0.02)

    def kill(self):
        """SIGKILL: what the broker had not saved is lost."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self._close_log()

    def restart(self, seconds=WAIT):
        """SIGKILL, then a start on the same address and port."""
        self.kill()
        return self.start(seconds)

    def pause(self):
        """SIGSTOP: connections stay open, nothing is read or answered."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        """SIGTERM (the broker saves its database), bounded."""
        if self.proc is None:
            return
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGCONT)
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(10)
        finally:
            self._close_log()

    def _close_log(self):
        if self._log:
            self._log.close()
            self._log = None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-6000:]
        except OSError:
            return ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ clients

    def client_args(self, tls=None, user=None, password=None):
        """The connection options of mosquitto_sub and mosquitto_pub for this
        broker: TLS as a dict of cafile and optionally certfile, keyfile."""
        args = ["-h", self.address, "-p", str(self.port), "-V", "mqttv5"]
        if tls:
            args += ["--cafile", tls["cafile"]]
            if tls.get("certfile"):
                args += ["--cert", tls["certfile"], "--key", tls["keyfile"]]
        if user:
            args += ["-u", user]
        if password:
            args += ["-P", password]
        return args

    def subscribe(self, *filters, **kw):
        return Subscriber(self, filters, **kw)

    def publish(self, topic, payload, retain=False, expiry=None, qos=1, tls=None, user=None, password=None,
                client_id=None, timeout=None):
        """One message, its payload bytes fed on standard input; returns
        mosquitto_pub's (exit status, output)."""
        if isinstance(payload, str):
            payload = payload.encode()
        args = [MOSQUITTO_PUB, *self.client_args(tls, user, password), "-q", str(qos), "-t", topic, "-s"]
        if retain:
            args.append("-r")
        if expiry:
            args += ["-D", "publish", "message-expiry-interval", str(int(expiry))]
        if client_id:
            args += ["-i", client_id]
        r = subprocess.run(args, input=payload, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout or WAIT)
        return r.returncode, r.stdout.decode("utf-8", "replace")


LINE = re.compile(r"^MSG ([01]) (\S+) (.*)$")


class Subscriber:
    """mosquitto_sub on FILTERS, each message kept as (topic, payload text,
    retained). Ready once the broker acknowledged the subscription. It does
    not outlive a broker kill on its own: start another after a restart."""

    def __init__(self, broker, filters, tls=None, user=None, password=None, client_id=None, seconds=WAIT):
        self.messages = []
        self.cond = threading.Condition()
        self.suback = False
        self.refused = None
        # Line-buffered: into a pipe mosquitto_sub would otherwise hold its
        # lines until its buffer fills.
        args = ["stdbuf", "-oL", MOSQUITTO_SUB, *broker.client_args(tls, user, password), "-q", "1", "-d",
                "-F", "MSG %r %t %p"]
        for f in filters:
            args += ["-t", f]
        if client_id:
            args += ["-i", client_id]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        end = time.monotonic() + seconds
        with self.cond:
            while not self.suback:
                if self.proc.poll() is not None and not self.thread.is_alive():
                    break
                if time.monotonic() > end:
                    break
                self.cond.wait(0.1)
        if not self.suback:
            self.close()
            raise AssertionError("mosquitto_sub got no SUBACK: %s" % "".join(self.output[-20:]))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.output.append(line + "\n")
                del self.output[:-200]
                m = LINE.match(line)
                if m:
                    self.messages.append((m.group(2), m.group(3), m.group(1) == "1"))
                elif "received SUBACK" in line:
                    self.suback = True
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return list(self.messages)

    def wait_for(self, predicate, what, seconds=WAIT, after=0):
        """The first (topic, payload, retained) so far or to come that
        PREDICATE accepts, from the AFTER-th message on."""
        end = time.monotonic() + seconds
        seen = after
        with self.cond:
            while True:
                for m in self.messages[seen:]:
                    if predicate(*m):
                        return m
                seen = len(self.messages)
                left = end - time.monotonic()
                if left <= 0 or not self.thread.is_alive():
                    raise AssertionError("no message: %s (%d seen, last %s)" % (what, seen, self.messages[-5:]))
                self.cond.wait(min(left, 0.5))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.thread.join(5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------------ certificates

def make_ca(folder, names, ca_name="orvan-test-ca", server_ip=None):
    """A CA and one certificate with its key for each of NAMES (the CN),
    made with openssl in FOLDER: {"ca": path, NAME: (cert, key)}. With
    SERVER_IP, a certificate named "broker" for that IP address is made as
    well."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=WAIT)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=%s" % ca_name)
    out = {"ca": ca}
    wanted = [(n, None) for n in names] + ([("broker", server_ip)] if server_ip else [])
    for name, ip in wanted:
        key, csr, crt = (os.path.join(folder, name + s) for s in (".key", ".csr", ".crt"))
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=%s" % name)
        ext = os.path.join(folder, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:%s\n" % ip if ip else "basicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
            "-extfile", ext)
        out[name] = (crt, key)
    return out


@contextlib.contextmanager
def temporary_folder(name):
    import shutil
    path = tempfile.mkdtemp(prefix="orvan-cloud-%s-" % name)
    try:
        yield path
    finally:
        if not os.environ.get("ORVAN_E2E_KEEP"):
            shutil.rmtree(path, ignore_errors=True)
