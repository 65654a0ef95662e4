"""What the dispatcher's tests share: orvan-dispatch as a real process
beside a real broker (broker.py), HTTP to it through http.client, the
mosquitto configuration and ACL read out of docs/cloud.md (so that the doc
and the tests cannot drift apart), and a shop simulated with mosquitto_pub
where a test needs to say exactly what a shop says.

Paths come from the environment CTest sets: ORVAN_DISPATCH (orvan-dispatch),
ORVAN_CLOUD_DOC (docs/cloud.md), ORVANPRN (orvanprn). Every process started
here is stopped by the test that started it, also when the test fails.
"""

import http.client
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent", "e2e"))

import broker as broker_mod  # noqa: E402
from harness import Deadline, read_listen_line, wait_until  # noqa: E402,F401
from harness import Workdir as AgentWorkdir  # noqa: E402

DISPATCH = os.environ.get("ORVAN_DISPATCH", "")
CLOUD_DOC = os.environ.get("ORVAN_CLOUD_DOC", "")
ORVANPRN = os.environ.get("ORVANPRN", "")
WAIT = broker_mod.WAIT

LISTEN_LINE = re.compile(rb"orvan-dispatch: listening on http://([0-9.]+):(\d+)")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ------------------------------------------------------------- the doc

def fenced_blocks(path):
    """The fenced code blocks of a Markdown file: (info string, text)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [(m.group(1).strip(), m.group(2))
            for m in re.finditer(r"^```([^\n]*)\n(.*?)^```\s*$", text, re.S | re.M)]


def doc_block(containing):
    """The one fenced block of docs/cloud.md that holds the line CONTAINING."""
    found = [b for _, b in fenced_blocks(CLOUD_DOC) if containing in b.splitlines()]
    if len(found) != 1:
        raise AssertionError("docs/cloud.md has %d fenced blocks with the line %r, not one" % (len(found), containing))
    return found[0]


def doc_acl():
    return doc_block("user orvan-dispatch")


def doc_mosquitto_conf(address, port, files):
    """The doc's mosquitto.conf with the test's own listener and paths:
    FILES maps each path the doc names (by its base name: ca.crt, broker.crt,
    broker.key, acl, and the persistence folder) to the test's."""
    conf = doc_block("require_certificate true")
    out = []
    for line in conf.splitlines():
        words = line.split()
        if words[:1] == ["listener"]:
            line = "listener %d %s" % (port, address)
        elif len(words) == 2 and words[0] in ("cafile", "certfile", "keyfile", "acl_file", "persistence_location"):
            name = os.path.basename(words[1].rstrip("/")) if words[0] != "persistence_location" else "persistence"
            if name not in files:
                raise AssertionError("the doc's %s names %s, which the test has no file for" % (words[0], words[1]))
            line = "%s %s" % (words[0], files[name] + ("/" if words[0] == "persistence_location" else ""))
        out.append(line)
    return "\n".join(out) + "\n"


DOC_ETC = "/etc/mosquitto/orvan"
AS_ROOT = os.geteuid() == 0


def doc_shell_block(first_line):
    """The one ```sh block of docs/cloud.md whose first line starts with FIRST_LINE."""
    found = [b for info, b in fenced_blocks(CLOUD_DOC) if info == "sh" and b.startswith(first_line)]
    if len(found) != 1:
        raise AssertionError("docs/cloud.md has %d sh blocks starting %r, not one" % (len(found), first_line))
    return found[0]


def run_shell(script, cwd):
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT)
    if r.returncode != 0:
        raise AssertionError("the doc's block failed (%d):\n%s\n%s" % (r.returncode, script,
                                                                      r.stdout.decode("utf-8", "replace")))


def doc_certificates(folder, broker_name, broker_ip, clients):
    """The doc's certificates, made by its own blocks: its names block with
    the test's values, then its recipe as it stands. {"ca": path, "broker":
    (crt, key), CLIENT: (crt, key), ...}."""
    names = doc_shell_block("BROKER_NAME=")
    variables = [line.split("=", 1)[0] for line in names.splitlines() if line.strip()]
    if variables != ["BROKER_NAME", "BROKER_IP", "CLIENTS"]:
        raise AssertionError("the doc's names block sets %s" % variables)
    os.makedirs(folder, exist_ok=True)
    ours = "BROKER_NAME=%s\nBROKER_IP=%s\nCLIENTS=%s\n" % (broker_name, broker_ip, shlex.quote(" ".join(clients)))
    run_shell(ours + doc_shell_block("openssl req -x509 "), folder)
    out = {"ca": os.path.join(folder, "ca.crt")}
    for name in ["broker", *clients]:
        out[name] = (os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key"))
    return out


def doc_install(folder, etc):
    """The doc's install block, run in FOLDER with ETC in place of
    /etc/mosquitto/orvan (as root, which it needs: sudo is the identity)."""
    script = doc_shell_block("sudo install ")
    if DOC_ETC not in script:
        raise AssertionError("the doc's install block does not name %s" % DOC_ETC)
    run_shell("sudo() { \"$@\"; }\n" + script.replace(DOC_ETC, etc), folder)


def reachable_by(path, user):
    """Every folder from PATH up to the temporary root made passable (o+x)
    for USER, as /etc is for the broker's user; nothing made readable."""
    path = os.path.abspath(path)
    root = tempfile.gettempdir()
    while path.startswith(root + os.sep):
        os.chmod(path, os.stat(path).st_mode | 0o001)
        path = os.path.dirname(path)


class DocBroker(broker_mod.Broker):
    """A broker that runs the doc's configuration, with only the listener,
    the paths and the log replaced by the test's. Started by root, it drops
    to the user mosquitto as the doc says, and reads the files that the
    doc's install block put in place; started by anyone else it stays that
    user and reads the files where they were made."""

    def __init__(self, workdir, certs, address, name="broker"):
        self.certs = certs
        super().__init__(workdir, name=name, address=address, port=8883, tls={"cafile": certs["ca"]})

    def write_config(self):
        source = os.path.dirname(self.certs["ca"])
        acl = os.path.join(source, "acl")
        with open(acl, "w") as f:
            f.write(doc_acl())
        persistence = os.path.join(self.workdir, "db")
        os.makedirs(persistence, exist_ok=True)
        files = {"ca.crt": self.certs["ca"], "broker.crt": self.certs["broker"][0],
                 "broker.key": self.certs["broker"][1], "acl": acl, "persistence": persistence}
        if AS_ROOT:
            etc = os.path.join(self.workdir, "etc")
            if os.path.isdir(etc):
                shutil.rmtree(etc)
            doc_install(source, etc)
            files.update({n: os.path.join(etc, n) for n in ("ca.crt", "broker.crt", "broker.key", "acl")})
            user = pwd.getpwnam("mosquitto")
            open(self.log_path, "a").close()
            for p in (persistence, self.log_path):
                os.chown(p, user.pw_uid, user.pw_gid)
            reachable_by(self.workdir, user)
        conf = doc_mosquitto_conf(self.address, self.port, files)
        conf += "\n".join(["log_dest file %s" % self.log_path, "log_type all", "connection_messages true"]) + "\n"
        with open(self.conf_path, "w") as f:
            f.write(conf)


def tls_setup(workdir, names=("shop-0001", "shop-0002", "orvan-dispatch")):
    """A broker address, and the doc's certificates for a broker at that
    address and for each of NAMES, made now by the doc's own blocks."""
    address = broker_mod.broker_address()
    certs = doc_certificates(os.path.join(workdir, "certs"), "mqtt.example", address, names)
    return address, certs


def dispatcher_tls_args(certs):
    return ["--mqtt-ca", certs["ca"], "--mqtt-cert", certs["orvan-dispatch"][0],
            "--mqtt-key", certs["orvan-dispatch"][1]]


def client_tls(certs, name):
    """mosquitto_sub/pub TLS options for the client certificate NAME (None: none)."""
    tls = {"cafile": certs["ca"]}
    if name:
        tls["certfile"], tls["keyfile"] = certs[name]
    return tls


# ------------------------------------------------------------- the dispatcher

class Dispatcher:
    """orvan-dispatch on a port it picks, its store and log in WORKDIR."""

    def __init__(self, workdir, mqtt_url, args=(), name="dispatch", db=None):
        self.workdir = workdir
        self.name = name
        self.db = db or os.path.join(workdir, name + ".db")
        self.args = ["--db", self.db, "--mqtt", mqtt_url, *args]
        if "--listen" not in self.args:
            self.args += ["--listen", "127.0.0.1:0"]
        self.log_path = os.path.join(workdir, name + ".log")
        self.proc = None
        self.start()

    def start(self):
        self._log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen([DISPATCH, *self.args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=self._log)
        except BaseException:
            self._log.close()
            raise
        host, port, buf = read_listen_line(self.proc, WAIT, LISTEN_LINE)
        if not host:
            self.kill()
            raise AssertionError("orvan-dispatch gave no listening line (exit %s): %r\n%s"
                                 % (self.proc.returncode, buf, self.log()))
        self.host, self.port = host, port
        self._reader = threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True)
        self._reader.start()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def kill(self):
        """SIGKILL: nothing is tidied."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._close()

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._close()
        return self.proc.returncode

    def _close(self):
        if self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "_reader", None):
            self._reader.join(5)
            self._reader = None
        self._log.close()

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def request(self, method, path, body=None, headers=None, timeout=30):
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=dict(headers or {}))
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def json(self, method, path, body=None, headers=None):
        status, hdrs, data = self.request(method, path, body, headers)
        try:
            return status, (json.loads(data) if data else None)
        except ValueError:
            raise AssertionError("%s %s answered %d, not JSON: %r" % (method, path, status, data[:300]))

    def post(self, shop, printer, data, key=None, content_type="application/octet-stream", expires=None,
             headers=None):
        h = {"Content-Type": content_type}
        if key is not None:
            h["Idempotency-Key"] = key
        if expires is not None:
            h["Expires"] = expires
        h.update(headers or {})
        if isinstance(data, (dict, list)):
            data = json.dumps(data).encode()
        return self.json("POST", "/v1/shops/%s/printers/%s/jobs" % (shop, printer), data, h)

    def job(self, shop, key):
        status, doc = self.json("GET", "/v1/shops/%s/jobs/%s" % (shop, key))
        if status != 200:
            raise AssertionError("GET job %s/%s answered %d %r" % (shop, key, status, doc))
        return doc

    def wait_job(self, shop, key, predicate, what, seconds=WAIT):
        last = {}

        def check():
            last["job"] = self.job(shop, key)
            return predicate(last["job"])
        try:
            return wait_until(check, what, seconds, 0.05) and last["job"]
        except AssertionError as e:
            raise AssertionError("%s; job %s/%s last seen as %s\n%s" % (e, shop, key, last.get("job"), self.log()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def state_record(key, state, printer="bar", job_id=1, reason="", attempts=0, sent_once=False, updated=None):
    """A state record as an agent publishes it; UPDATED (a time.time()
    value) defaults to now."""
    t = time.time() if updated is None else updated
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)
    return json.dumps({"key": key, "printer": printer, "id": job_id, "state": state, "reason": reason,
                       "attempts": attempts, "sent_once": sent_once, "updated": stamp})


def jobs_of(messages, key):
    """The job messages (topic, payload, retained) of KEY among MESSAGES."""
    out = []
    for topic, payload, retained in messages:
        try:
            doc = json.loads(payload)
        except ValueError:
            continue
        if isinstance(doc, dict) and doc.get("key") == key:
            out.append((topic, doc))
    return out


class Workdir(AgentWorkdir):
    """A temporary folder of the cloud tests' own (orvan-dispatch-*), kept
    when ORVAN_E2E_KEEP is set."""

    def __init__(self, name):
        super().__init__(name, prefix="orvan-dispatch")


class DispatchTestCase(unittest.TestCase):
    def setUp(self):
        for name, path in (("ORVAN_DISPATCH", DISPATCH), ("ORVAN_CLOUD_DOC", CLOUD_DOC)):
            if not path or not os.path.exists(path):
                self.fail("%s does not name a file (%r): run through ctest" % (name, path))
        self._wd = Workdir(self.id().split(".")[-1])
        self.work = self._wd.__enter__()
        self._stack = []

    def keep(self, thing):
        """Stopped at the test's end, last first."""
        self._stack.append(thing)
        return thing

    def tearDown(self):
        errors = []
        for thing in reversed(self._stack):
            try:
                thing.__exit__(None, None, None)
            except Exception as e:  # every one is stopped, whatever the others do
                errors.append(e)
        self._wd.__exit__(None, None, None)
        if errors:
            raise errors[0]
