"""What the agent's end-to-end tests share: simulated printers and agents as
real processes, HTTP through http.client, the event stream, and the marker
text by which a printed job is recognised in a simulator's job files.

Paths come from the environment that CTest sets: ORVAN_AGENT (the agent) and
ORVAN_SIM (orvan-printer-sim). The same tests serve the Windows build under
Wine: ORVAN_AGENT_COMMAND then gives the command that starts the agent
(words split as a shell would, the agent's own options following it) and
ORVAN_AGENT_STOP_SIGNAL the signal that asks it to stop (SIGINT, which Wine
hands to the console program as Ctrl+C). Every process started here is stopped by the
test that started it, also when the test fails, and every socket is closed on
every path.
"""

import atexit
import contextlib
import http.client
import json
import os
import random
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = os.environ.get("ORVAN_AGENT", "")
SIM = os.environ.get("ORVAN_SIM", "")
AGENT_COMMAND = shlex.split(os.environ.get("ORVAN_AGENT_COMMAND", "")) or [AGENT]
STOP_SIGNAL = getattr(signal, os.environ.get("ORVAN_AGENT_STOP_SIGNAL", "SIGTERM"))
# The Windows build under Wine: set by CTest for those runs.
UNDER_WINE = bool(os.environ.get("ORVAN_E2E_WINE"))

# How long any one wait may take before the test gives up on it. Generous:
# the suite runs in parallel copies on a shared machine.
WAIT = float(os.environ.get("ORVAN_E2E_WAIT", "60"))


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def require_binaries(testcase):
    for name, path in (("ORVAN_AGENT", AGENT), ("ORVAN_SIM", SIM)):
        if not path or not os.access(path, os.X_OK):
            testcase.fail("%s does not name a program (%r): run through ctest" % (name, path))


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return self.end - time.monotonic()

    def expired(self):
        return self.left() <= 0


def wait_until(predicate, what, seconds=WAIT, interval=0.02):
    """Polls PREDICATE until it returns something true, which it returns; a
    bounded number of tries, failing with WHAT when the time runs out."""
    d = Deadline(seconds)
    while True:
        value = predicate()
        if value:
            return value
        if d.expired():
            raise AssertionError("timed out after %.0f s waiting for %s" % (seconds, what))
        time.sleep(interval)


# ------------------------------------------------------------- addresses

_used_addresses = set()
_address_lock = threading.Lock()


def private_address():
    """An address in 127.250.0.0-127.254.255.255, a range the simulator's own
    picker (127.10-249.x.x) never uses, chosen at random so that parallel
    copies of a test do not meet; the caller binds it to claim it."""
    rng = random.SystemRandom()
    with _address_lock:
        while True:
            a = "127.%d.%d.%d" % (rng.randint(250, 254), rng.randint(0, 255), rng.randint(1, 254))
            if a not in _used_addresses:
                _used_addresses.add(a)
                return a


class Claim:
    """Holds the given TCP ports of a private address. listen=False binds
    without listening, so a connect is refused there and no simulator of
    another test can take the address; listen=True accepts and records
    every connection, to prove that nothing connected."""

    def __init__(self, ports=(9100, 4000), listen=False, address=None):
        self.sockets = []
        self.connections = []  # (port, peer)
        self._lock = threading.Lock()
        self._stop = False
        self._threads = []
        for _ in range(50):
            self.address = address or private_address()
            try:
                for p in ports:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    self.sockets.append(s)
                    s.bind((self.address, p))
                    if listen:
                        s.listen(16)
                        s.settimeout(0.1)
                break
            except OSError:
                self.close()
                self.sockets = []
                if address:
                    raise
        else:
            raise AssertionError("no free private loopback address")
        if listen:
            for s in self.sockets:
                t = threading.Thread(target=self._accept, args=(s,), daemon=True)
                t.start()
                self._threads.append(t)

    def _accept(self, s):
        port = s.getsockname()[1]
        while not self._stop:
            try:
                c, peer = s.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections.append((port, peer))
            c.close()

    def seen(self):
        with self._lock:
            return list(self.connections)

    def close(self):
        self._stop = True
        for t in self._threads:
            t.join(2)
        for s in self.sockets:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------------- processes

def _stop_process(p, timeout=10, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)


class Sim:
    """One orvan-printer-sim with its own address, job folder, state file and
    log. STATE is the state file's first content (a --status name or hex)."""

    def __init__(self, workdir, name, state="fine", extra=(), address="auto", info=False):
        self.name = name
        self.dir = os.path.join(workdir, "sim-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.jobs = os.path.join(self.dir, "jobs")
        self.state_file = os.path.join(self.dir, "state")
        self.log_path = os.path.join(self.dir, "log")
        ready = os.path.join(self.dir, "ready")
        self.set_state(state)
        self._log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                [SIM, "--address", address, "--ready-file", ready, "--jobs", self.jobs,
                 "--state-file", self.state_file, *([] if info else ["--no-info"]), *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log)
        except BaseException:
            self._log.close()
            raise
        try:
            def started():
                if self.proc.poll() is not None:
                    raise AssertionError("simulator %s exited with %s: %s" % (name, self.proc.returncode, self.log()))
                try:
                    with open(ready) as f:
                        return f.read().strip()
                except FileNotFoundError:
                    return None
            self.address = wait_until(started, "simulator %s to serve" % name)
        except BaseException:
            self.stop()
            raise

    def set_state(self, state):
        # Whole or not at all: the simulator may read it at any moment.
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(state + "\n")
        os.replace(tmp, self.state_file)

    def job_files(self):
        """The kept jobs, in the order the simulator accepted them."""
        try:
            names = os.listdir(self.jobs)
        except FileNotFoundError:
            return []
        names = sorted(n for n in names if re.fullmatch(r"job-\d+\.bin", n))
        return [os.path.join(self.jobs, n) for n in names]

    def job_contents(self):
        out = []
        for path in self.job_files():
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        try:
            _stop_process(self.proc)
        finally:
            self._log.close()


LISTEN_LINE = re.compile(rb"orvan-agent: listening on http://([0-9.]+):(\d+)")


def read_listen_line(proc, seconds, pattern=LISTEN_LINE):
    """Reads PROC's standard output until the agent's whole listening line
    (or PATTERN's, whose groups are the host and the port), for at most
    SECONDS or until the process ends. Returns (host, port, what was read),
    host and port None when no such line came."""
    d = Deadline(seconds)
    buf = b""
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while not d.expired():
            if not sel.select(min(d.left(), 0.5)):
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            m = pattern.search(buf)
            if m and b"\n" in buf[m.end():]:
                return m.group(1).decode(), int(m.group(2)), buf
    return None, None, buf


class Agent:
    """orvan-agent on a port it picks, with its log in WORKDIR. ARGS follow
    the agent's own command line; --listen is added unless ARGS has one."""

    def __init__(self, workdir, args, name="agent", env=None, expect_start=True):
        self.workdir = workdir
        self.args = list(args)
        if "--listen" not in self.args:
            self.args += ["--listen", "127.0.0.1:0"]
        self.log_path = os.path.join(workdir, name + ".log")
        self.name = name
        self.env = env
        self.proc = None
        self.host = self.port = None
        self.stdout_lines = []
        if expect_start:
            self.start()

    def start(self):
        self._log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen([*AGENT_COMMAND, *self.args], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=self._log, env=self.env)
        except BaseException:
            self._log.close()
            raise
        try:
            self.host, self.port = self._read_listen_line()
        except BaseException:
            self.kill()
            raise
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _read_listen_line(self):
        host, port, buf = read_listen_line(self.proc, WAIT)
        if host:
            self.stdout_lines.append(buf)
            return host, port
        self.proc.poll()
        raise AssertionError("agent gave no listening line (exit %s); stdout %r; log:\n%s"
                             % (self.proc.returncode, buf, self.log()))

    def _drain(self):
        for line in self.proc.stdout:
            self.stdout_lines.append(line)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def kill(self):
        """SIGKILL: the agent gets no chance to tidy anything."""
        if self.proc is None:
            return
        try:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(10)
        finally:
            self._close_pipes()

    def stop(self, timeout=20):
        """The stop signal (SIGTERM; Ctrl+C under Wine) and the exit status."""
        if self.proc is None:
            return None
        try:
            _stop_process(self.proc, timeout, STOP_SIGNAL)
            return self.proc.returncode
        finally:
            self._close_pipes()

    def _close_pipes(self):
        if self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "_reader", None):
            self._reader.join(5)
            self._reader = None
        self._log.close()

    # ------------------------------------------------------------- HTTP

    def connection(self, timeout=30):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers as a dict with lower-case names, body bytes)."""
        c = self.connection(timeout)
        try:
            h = dict(headers or {})
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def json(self, method, path, body=None, headers=None, timeout=30):
        status, hdrs, data = self.request(method, path, body, headers, timeout)
        try:
            doc = json.loads(data) if data else None
        except ValueError:
            raise AssertionError("%s %s answered %d with a body that is not JSON: %r" % (method, path, status, data[:300]))
        return status, doc, hdrs

    def post_job(self, printer, data, key=None, content_type="application/octet-stream", headers=None, timeout=30):
        h = {"Content-Type": content_type}
        if key is not None:
            h["Idempotency-Key"] = key
        h.update(headers or {})
        return self.json("POST", "/v1/printers/%s/jobs" % printer, data, h, timeout)

    def job(self, job_id):
        status, doc, _ = self.json("GET", "/v1/jobs/%d" % job_id)
        if status != 200:
            raise AssertionError("GET /v1/jobs/%d answered %d %r" % (job_id, status, doc))
        return doc

    def jobs(self, query="limit=1000"):
        status, doc, _ = self.json("GET", "/v1/jobs?" + query)
        if status != 200:
            raise AssertionError("GET /v1/jobs?%s answered %d %r" % (query, status, doc))
        return doc["jobs"]

    def wait_job(self, job_id, predicate, what, seconds=WAIT):
        last = {}

        def check():
            last["job"] = self.job(job_id)
            return predicate(last["job"])
        try:
            wait_until(check, what, seconds, 0.03)
        except AssertionError as e:
            raise AssertionError("%s; job %d last seen as %s" % (e, job_id, last.get("job")))
        return last["job"]

    def wait_health(self, seconds=WAIT):
        def healthy():
            try:
                s, doc, _ = self.json("GET", "/v1/health", timeout=5)
                return s == 200 and (doc or {}).get("ok") is True
            except OSError:
                return False
        wait_until(healthy, "the agent's health", seconds)


class Events:
    """The agent's event stream, read on a thread of its own into a list of
    (event name, data as JSON)."""

    def __init__(self, agent, headers=None):
        self.sock = socket.create_connection((agent.host, agent.port), timeout=WAIT)
        self.events = []
        self.lock = threading.Condition()
        self.error = None
        try:
            h = {"Host": "%s:%d" % (agent.host, agent.port), "Accept": "text/event-stream"}
            h.update(headers or {})
            req = "GET /v1/events HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
            self.sock.sendall(req.encode())
            self.file = self.sock.makefile("rb")
            status = self.file.readline()
            if not re.match(rb"HTTP/1\.[01] 200", status):
                raise AssertionError("GET /v1/events answered %r" % status)
            self.chunked = False
            while True:
                line = self.file.readline()
                if line in (b"\r\n", b"\n", b""):
                    break
                if line.lower().startswith(b"transfer-encoding:") and b"chunked" in line.lower():
                    self.chunked = True
        except BaseException:
            self.close()
            raise
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _lines(self):
        if not self.chunked:
            for line in self.file:
                yield line
            return
        pending = b""
        while True:
            size_line = self.file.readline()
            if not size_line:
                return
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                return
            pending += self.file.read(size)
            self.file.readline()
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                yield line + b"\n"

    def _read(self):
        name, data = None, []
        try:
            for raw in self._lines():
                line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
                if line == "":
                    if data:
                        try:
                            doc = json.loads("\n".join(data))
                        except ValueError:
                            doc = {"unparsed": "\n".join(data)}
                        with self.lock:
                            self.events.append((name or "message", doc))
                            self.lock.notify_all()
                    name, data = None, []
                elif line.startswith(":"):
                    continue
                elif line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip())
        except (OSError, ValueError) as e:
            self.error = e
        with self.lock:
            self.lock.notify_all()

    def wait_for(self, predicate, what, seconds=WAIT):
        """The first (name, data) so far or to come that PREDICATE accepts."""
        d = Deadline(seconds)
        with self.lock:
            seen = 0
            while True:
                for e in self.events[seen:]:
                    if predicate(*e):
                        return e
                seen = len(self.events)
                if d.expired() or not self.thread.is_alive():
                    raise AssertionError("no event: %s (%d events seen, last %s)"
                                         % (what, seen, self.events[-3:]))
                self.lock.wait(min(d.left(), 0.5))

    def job_events(self, job_id):
        with self.lock:
            return [d for n, d in self.events if n == "job" and d.get("id") == job_id]

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        if getattr(self, "thread", None):
            self.thread.join(5)


# ------------------------------------------------------------- jobs

MARK = re.compile(rb"JOB-([0-9A-Za-z]+)-(\d+)\n")
END = re.compile(rb"END-([0-9A-Za-z]+)-(\d+)\n")


def job_bytes(tag, n, size=600):
    """A raw job: ESC @, its start marker, printable filler to about SIZE
    bytes, its end marker and a cut. A copy that holds both markers came
    whole; one with only the first was cut short."""
    head = b"\x1b@JOB-%s-%d\n" % (tag.encode(), n)
    tail = b"END-%s-%d\n\x1dV\x01" % (tag.encode(), n)
    line = b"%s %06d ................................\n" % (tag.encode(), n)
    body = (line * (max(0, size - len(head) - len(tail)) // len(line) + 1))[:max(0, size - len(head) - len(tail))]
    return head + body + tail


def scan(contents, tag):
    """For one simulator's job files (in order): a list of (n, whole) for each
    file, n None when the file holds no start marker of TAG."""
    out = []
    for data in contents:
        m = MARK.search(data)
        if not m or m.group(1).decode() != tag:
            out.append((None, False))
            continue
        n = int(m.group(2))
        e = END.search(data, m.end())
        out.append((n, bool(e and e.group(1) == m.group(1) and int(e.group(2)) == n)))
    return out


def new_tag():
    return "%08x" % random.SystemRandom().getrandbits(32)


class Workdir:
    """A temporary folder, kept when ORVAN_E2E_KEEP is set (for a look at the
    logs after a failure); its name begins with PREFIX."""

    def __init__(self, name, prefix="orvan-e2e"):
        self.path = tempfile.mkdtemp(prefix="%s-%s-" % (prefix, name))

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        if os.environ.get("ORVAN_E2E_KEEP"):
            log("kept", self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


class AgentTestCase(unittest.TestCase):
    """A test case with a work folder and a list of things to stop at its
    end, whatever happened."""

    def setUp(self):
        require_binaries(self)
        self._wd = Workdir(self.id().split(".")[-1])
        self.work = self._wd.__enter__()
        self._stack = contextlib.ExitStack()

    def tearDown(self):
        try:
            self._stack.close()
        finally:
            result = getattr(getattr(self, "_outcome", None), "result", None)
            # A failed subtest is listed as itself, naming its case.
            failed = result is not None and any(getattr(t, "test_case", t) is self
                                                for t, _ in result.failures + result.errors)
            if failed and not os.environ.get("ORVAN_E2E_KEEP"):
                for root, _, files in os.walk(self.work):
                    for name in sorted(files):
                        if name.endswith(".log") or name == "log":
                            with open(os.path.join(root, name), "rb") as f:
                                log("---- %s (tail)\n%s" % (os.path.join(root, name), f.read()[-3000:].decode("utf-8", "replace")))
            self._wd.__exit__(None, None, None)

    def sim(self, name, state="fine", extra=(), address="auto", info=False):
        s = Sim(self.work, name, state, extra, address, info)
        self._stack.callback(s.stop)
        return s

    def agent(self, args, name="agent", **kw):
        a = Agent(self.work, args, name, **kw)
        self._stack.callback(a.stop)
        return a

    def db(self, name="agent.db"):
        return os.path.join(self.work, name)

    def claim(self, **kw):
        c = Claim(**kw)
        self._stack.callback(c.close)
        return c

    def events(self, agent, **kw):
        e = Events(agent, **kw)
        self._stack.callback(e.close)
        return e


# Set in the environment of a test script run again inside a network
# namespace of its own.
NETNS_ENV = "ORVAN_E2E_IN_NETNS"


def in_namespace():
    return bool(os.environ.get(NETNS_ENV))


def run_in_namespace(testcase, script, cls, tests):
    """Runs the test class CLS of SCRIPT again under `unshare -rn` and fails
    TESTCASE unless its TESTS tests all ran there and passed."""
    if in_namespace():
        testcase.skipTest("inside the namespace already")
    env = dict(os.environ, **{NETNS_ENV: "1"})
    wine_dir = None
    if UNDER_WINE:
        # Wine's sockets are made by its server, which must then run in the
        # namespace too: a prefix of the run's own, beside the shared one,
        # gets a server of its own there.
        wine_dir = tempfile.mkdtemp(prefix="netns-", dir=os.path.dirname(os.path.abspath(os.environ["WINEPREFIX"])))
        env["WINEPREFIX"] = os.path.join(wine_dir, "prefix")
    try:
        r = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(script), "-v", cls],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=WAIT * 4)
    finally:
        if wine_dir:
            shutil.rmtree(wine_dir, ignore_errors=True)
    out = r.stdout.decode("utf-8", "replace")
    print(out)
    testcase.assertEqual(r.returncode, 0, out)
    testcase.assertIn("Ran %d test%s" % (tests, "" if tests == 1 else "s"), out)
    testcase.assertNotIn("skipped", out)


def printer_args(sims):
    out = []
    for s in sims:
        out += ["--printer", "%s=%s" % (s.name, s.address)]
    return out


def _wine_in_namespace():
    """Makes the prefix WINEPREFIX names (inside a namespace, one whose
    server starts there) and stops its server when the run ends."""
    prefix = os.environ["WINEPREFIX"]
    os.makedirs(prefix, exist_ok=True)
    r = subprocess.run(["wineboot", "-i"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WAIT * 2)
    if r.returncode != 0:
        raise SystemExit("wineboot -i failed (%d) in %s" % (r.returncode, prefix))
    atexit.register(lambda: subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, timeout=WAIT))


def _own_wine_prefix():
    """Under Wine: a prefix of this test process's own, in
    ORVAN_WINE_PREFIXES (the build folder's), so that copies of a test run
    side by side; removed, its server stopped, when the process ends."""
    base = os.environ.get("ORVAN_WINE_PREFIXES") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="e2e-", dir=base)
    os.environ["WINEPREFIX"] = os.path.join(folder, "prefix")

    def remove():
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WAIT)
        shutil.rmtree(folder, ignore_errors=True)
    atexit.register(remove)
    _wine_in_namespace()


def main():
    if UNDER_WINE and not in_namespace():
        _own_wine_prefix()
    elif UNDER_WINE:
        _wine_in_namespace()
    unittest.main(verbosity=2)
