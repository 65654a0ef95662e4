"""A local agent must not be a way in: one test per rule. A foreign Host (DNS
rebinding) and a foreign Origin are refused, a bind beyond loopback needs a
token and every request then carries it, no request makes the agent connect
where the request says, and slow, huge or oversized requests neither hold it
nor get stored."""

import os
import select
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import Agent, AgentTestCase, Deadline, job_bytes, new_tag, printer_args, scan, wait_until

NETNS_ENV = harness.NETNS_ENV


def raw_exchange(agent, data, read_limit=65536, timeout=10):
    """Sends DATA on a connection of its own; the bytes answered until the
    agent closes, READ_LIMIT is reached or TIMEOUT passes. A reset (the agent
    closing with our bytes unread) ends the reading too."""
    s = socket.create_connection((agent.host, agent.port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        d = Deadline(timeout)
        while len(got) < read_limit and not d.expired():
            s.settimeout(max(d.left(), 0.01))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
            if b"\r\n\r\n" in got and b"content-length: 0" in got.lower():
                break
        return got
    finally:
        s.close()


def status_of(answer):
    if not answer.startswith(b"HTTP/1."):
        return None
    return int(answer.split(b" ", 2)[1])


class Security(AgentTestCase):
    def one_printer(self, extra=()):
        sim = self.sim("bar")
        agent = self.agent(["--db", self.db(), "--poll", "100", *extra] + printer_args([sim]))
        return sim, agent

    def assert_nothing_stored(self, agent):
        self.assertEqual(agent.jobs(), [])

    def test_foreign_host_is_refused(self):
        sim, agent = self.one_printer(["--host-name", "till.local"])
        p = agent.port
        # (Host header, allowed)
        cases = [("127.0.0.1:%d" % p, True), ("localhost:%d" % p, True), ("localhost", True), ("127.0.0.1", True),
                 ("till.local", True), ("till.local:%d" % p, True), ("LOCALHOST:%d" % p, True),
                 ("evil.example", False), ("evil.example:%d" % p, False), ("127.0.0.1.evil.example:%d" % p, False),
                 ("localhost.evil.example", False), ("till.local.evil.example", False), ("127.0.0.2:%d" % p, False),
                 ("0.0.0.0:%d" % p, False), ("", False)]
        for host, allowed in cases:
            with self.subTest(host=host):
                s, doc, _ = agent.json("GET", "/v1/health", headers={"Host": host})
                if allowed:
                    self.assertEqual((s, (doc or {}).get("ok")), (200, True), doc)
                    continue
                self.assertEqual(s, 403, doc)
                self.assertIn("error", doc)
                s, doc, _ = agent.post_job(sim.name, b"\x1b@rebound\n", headers={"Host": host})
                self.assertEqual(s, 403, doc)
                s, doc, _ = agent.json("GET", "/v1/printers", headers={"Host": host})
                self.assertEqual(s, 403, doc)
        self.assert_nothing_stored(agent)
        self.assertEqual(sim.job_files(), [])

    def test_foreign_origin_is_refused(self):
        sim, agent = self.one_printer(["--allow-origin", "http://till.example"])
        own = "http://127.0.0.1:%d" % agent.port
        tag = new_tag()
        posted = []
        # (method, path, Origin, expected status, Access-Control-Allow-Origin)
        cases = [("GET", "/v1/health", None, 200, None),
                 ("GET", "/v1/health", "http://evil.example", 403, None),
                 ("POST", "jobs", "http://evil.example", 403, None),
                 ("DELETE", "/v1/jobs/1", "http://evil.example", 403, None),
                 ("GET", "/v1/printers", "null", 403, None),
                 ("GET", "/v1/printers", "http://till.example.evil.example", 403, None),
                 ("GET", "/v1/printers", "https://till.example", 403, None),
                 ("GET", "/v1/health", "http://till.example", 200, "http://till.example"),
                 ("POST", "jobs", "http://till.example", 201, "http://till.example"),
                 ("POST", "jobs", own, 201, "own"),
                 ("OPTIONS", "jobs", "http://evil.example", 403, None),
                 ("OPTIONS", "jobs", "http://till.example", 204, "http://till.example")]
        for i, (method, path, origin, want, acao) in enumerate(cases):
            with self.subTest(method=method, path=path, origin=origin):
                h = {} if origin is None else {"Origin": origin}
                body = None
                if path == "jobs":
                    path = "/v1/printers/%s/jobs" % sim.name
                    if method == "POST":
                        body = job_bytes(tag, i)
                        h["Content-Type"] = "application/octet-stream"
                    else:
                        h["Access-Control-Request-Method"] = "POST"
                        h["Access-Control-Request-Headers"] = "content-type, idempotency-key"
                s, hdrs, data = agent.request(method, path, body, h)
                self.assertEqual(s, want, data[:300])
                if want == 403:
                    self.assertIn(b'"error"', data)
                if acao == "own":
                    # The page's own origin: CORS headers are neither needed nor harmful.
                    self.assertIn(hdrs.get("access-control-allow-origin"), (None, origin), hdrs)
                else:
                    self.assertEqual(hdrs.get("access-control-allow-origin"), acao, hdrs)
                if acao and acao != "own":
                    self.assertIn("origin", hdrs.get("vary", "").lower(), hdrs)
                if method == "OPTIONS" and want == 204:
                    methods = {m.strip() for m in hdrs.get("access-control-allow-methods", "").split(",")}
                    self.assertLessEqual({"GET", "POST", "DELETE"}, methods, hdrs)
                    allowed = {x.strip().lower() for x in hdrs.get("access-control-allow-headers", "").split(",")}
                    self.assertLessEqual({"content-type", "idempotency-key", "authorization"}, allowed, hdrs)
                if method == "POST" and want == 201:
                    posted.append(i)
        # Only the allowed posts were stored and printed.
        self.assertEqual(len(agent.jobs()), len(posted))
        wait_until(lambda: len(sim.job_files()) >= len(posted), "the allowed jobs printed")
        self.assertEqual(sorted(n for n, _ in scan(sim.job_contents(), tag)), posted)

    def test_token_beyond_loopback(self):
        """Runs the part below in a network namespace of its own, where
        192.0.2.1 is an address of this host that is not loopback."""
        harness.run_in_namespace(self, __file__, "InNamespace", 2)

    def test_no_request_names_an_address(self):
        trap = self.claim(ports=(9100, 4000, 80, 8631), listen=True)
        sim, agent = self.one_printer()
        a = trap.address
        tag = new_tag()
        doc_with_address = ('{"address": "%s:9100", "elements": [{"text": "JOB-%s-1"}]}' % (a, tag)).encode()
        doc_with_image = ('{"elements": [{"image": "http://%s/logo.png"}]}' % a).encode()
        # (method, path, body, content type, extra headers, acceptable answers)
        cases = [("POST", "/v1/printers/%s:9100/jobs" % a, job_bytes(tag, 2), None, {}, {404}),
                 ("POST", "/v1/printers/%s/jobs" % a, job_bytes(tag, 3), None, {}, {404}),
                 ("POST", "/v1/printers/%s%%3A9100/jobs" % a, job_bytes(tag, 4), None, {}, {404}),
                 ("POST", "/v1/printers/bar@%s/jobs" % a, job_bytes(tag, 5), None, {}, {404}),
                 ("POST", "/v1/printers/bar%%40%s/jobs" % a, job_bytes(tag, 6), None, {}, {404}),
                 ("POST", "/v1/printers/bar=%s/jobs" % a, job_bytes(tag, 7), None, {}, {404}),
                 ("POST", "/v1/printers/bar/jobs", doc_with_address, "application/json", {}, {400}),
                 ("POST", "/v1/printers/bar/jobs", doc_with_image, "application/json", {}, {400}),
                 ("GET", "/v1/printers/%s:4000" % a, None, None, {}, {404, 405}),
                 ("POST", "/v1/printers/bar/jobs?address=%s:9100&printer=%s" % (a, a), job_bytes(tag, 8), None, {},
                  {201, 400}),
                 ("POST", "/v1/printers/bar/jobs", job_bytes(tag, 9), None,
                  {"X-Forwarded-Host": a, "Forwarded": "for=%s;host=%s" % (a, a)}, {201, 400})]
        printed_here = []
        for method, path, body, ctype, extra, ok in cases:
            with self.subTest(path=path, headers=extra):
                h = dict(extra)
                if body is not None:
                    h["Content-Type"] = ctype or "application/octet-stream"
                s, hdrs, data = agent.request(method, path, body, h)
                self.assertIn(s, ok, data[:300])
                if s == 201:
                    printed_here.append(int(harness.MARK.search(body).group(2)))
                elif s >= 400:
                    self.assertIn(b'"error"', data)
        # Proxy forms of the request line.
        for line in ("POST http://%s:9100/v1/printers/bar/jobs HTTP/1.1" % a, "CONNECT %s:9100 HTTP/1.1" % a):
            with self.subTest(request_line=line):
                body = job_bytes(tag, 10)
                answer = raw_exchange(agent, ("%s\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n"
                                              "Content-Length: %d\r\nConnection: close\r\n\r\n"
                                              % (line, agent.port, len(body))).encode() + body)
                s = status_of(answer)
                if s == 201:
                    printed_here.append(10)
                else:
                    self.assertTrue(s is None or s >= 400, answer[:300])
        # A job of its own marks when the printer's worker has caught up; the
        # grace after it covers a connection that some other thread would make.
        s, last, _ = agent.post_job("bar", job_bytes(tag, 99))
        self.assertEqual(s, 201, last)
        agent.wait_job(last["id"], lambda j: j["state"] == "printed", "the last job printed")
        time.sleep(1.0)
        self.assertEqual(trap.seen(), [], "the agent connected to an address that a request named")
        got = sorted(n for n, _ in scan(sim.job_contents(), tag))
        self.assertEqual(got, sorted(printed_here + [99]))

    def test_slow_header_is_cut_and_others_served(self):
        sim, agent = self.one_printer()
        # More slow clients than a server has threads on this machine.
        count = 2 * (os.cpu_count() or 4) + 8
        start = ("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % agent.port).encode()
        conns = []
        try:
            for _ in range(count):
                c = socket.create_connection((agent.host, agent.port), timeout=5)
                conns.append(c)
                c.sendall(start)
            open_ = set(range(count))
            cut_after = {}
            t0 = time.monotonic()
            served = 0
            # One byte a second on every connection, never the end of the header.
            limit = Deadline(15)
            while open_ and not limit.expired():
                for i in sorted(open_):
                    try:
                        conns[i].sendall(b"x")
                        conns[i].setblocking(False)
                        try:
                            if conns[i].recv(4096) == b"":
                                raise ConnectionResetError
                        except BlockingIOError:
                            pass
                        finally:
                            conns[i].setblocking(True)
                    except (BrokenPipeError, ConnectionResetError):
                        open_.discard(i)
                        cut_after[i] = time.monotonic() - t0
                # Meanwhile another client is answered at once.
                if time.monotonic() - t0 < 4:
                    s, doc, _ = agent.json("GET", "/v1/health", timeout=3)
                    self.assertEqual((s, (doc or {}).get("ok")), (200, True), doc)
                    served += 1
                time.sleep(1.0)  # the dribble's pace
            self.assertEqual(open_, set(), "slow headers still read after 15 s")
            self.assertGreater(served, 0)
            print("slow headers cut after %.1f to %.1f s" % (min(cut_after.values()), max(cut_after.values())))
            s, doc, _ = agent.json("GET", "/v1/health")
            self.assertEqual((s, (doc or {}).get("ok")), (200, True), doc)
        finally:
            for c in conns:
                c.close()

    def test_huge_header_is_refused(self):
        sim, agent = self.one_printer()
        tag = new_tag()
        body = job_bytes(tag, 1)

        def post_with(headers):
            return ("POST /v1/printers/bar/jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                    "Content-Type: application/octet-stream\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                    % (agent.port, headers, len(body))).encode() + body
        # (what, header lines, refused: True, False, or None for either, as
        # long as one answer ends the connection)
        cases = [("one header line of 9 KiB, the whole head under 16 KiB", "X-Long: %s\r\n" % ("c" * 9216), None),
                 ("one header of 20 KiB", "X-Big: %s\r\n" % ("a" * 20480), True),
                 ("one header of 1 MiB", "X-Big: %s\r\n" % ("a" * (1 << 20)), True),
                 ("a request line of 1 MiB", None, True),
                 ("4000 small headers", "".join("X-H%d: v\r\n" % i for i in range(4000)), True),
                 ("three headers of 4 KiB", "".join("X-Fair%d: %s\r\n" % (i, "b" * 4096) for i in range(3)), False)]
        accepted = 0
        for what, headers, refused in cases:
            with self.subTest(what=what):
                if headers is None:
                    data = ("GET /v1/health?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                            % ("q" * (1 << 20), agent.port)).encode()
                else:
                    data = post_with(headers)
                answer = raw_exchange(agent, data)
                s = status_of(answer)
                if refused is None:
                    self.assertIn(s, (201, 400, 431), answer[:200])
                    self.assertEqual(answer.count(b"HTTP/1."), 1, answer[:400])
                    accepted += s == 201
                elif refused:
                    # An answer, when one comes before the reset, refuses.
                    self.assertIn(s, (None, 400, 413, 414, 431), answer[:200])
                    # and ends the connection: what follows a head it could
                    # not read is no request of its own.
                    self.assertLessEqual(answer.count(b"HTTP/1."), 1, answer[:400])
                else:
                    self.assertEqual(s, 201, answer[:300])
                    accepted += 1
                h, doc, _ = agent.json("GET", "/v1/health")
                self.assertEqual((h, (doc or {}).get("ok")), (200, True), doc)
        self.assertEqual(len(agent.jobs()), accepted)

    def post_watching(self, agent, body, chunked):
        """Posts BODY in pieces of 1000 bytes as a careful client does,
        reading the answer as soon as one comes, also before the body is all
        sent: (status, answer body), status None when the agent reset the
        connection with no answer."""
        head = "POST /v1/printers/bar/jobs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n" % agent.port
        head += "Transfer-Encoding: chunked\r\n" if chunked else "Content-Length: %d\r\n" % len(body)
        pieces = [body[i:i + 1000] for i in range(0, len(body), 1000)]
        if chunked:
            pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"]
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        try:
            answer = b""
            try:
                s.sendall(head.encode() + b"Connection: close\r\n\r\n")
                for p in pieces:
                    if select.select([s], [], [], 0)[0]:
                        break
                    s.sendall(p)
                s.settimeout(10)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            except (BrokenPipeError, ConnectionResetError):
                pass
            if not answer.startswith(b"HTTP/1."):
                return None, answer
            return int(answer.split(b" ", 2)[1]), answer.split(b"\r\n\r\n", 1)[-1]
        finally:
            s.close()

    def test_body_over_max_body(self):
        sim = self.sim("bar")
        agent = self.agent(["--db", self.db(), "--max-body", "4096"] + printer_args([sim]))
        tag = new_tag()
        # (job number, size, chunked, expected)
        cases = [(1, 4096, False, 201), (2, 4097, False, 413), (3, 4097, True, 413), (4, 65536, False, 413),
                 (5, 1 << 20, True, 413), (6, 4000, True, 201), (7, 0, False, 400)]
        stored = []
        for n, size, chunked, want in cases:
            with self.subTest(size=size, chunked=chunked):
                body = job_bytes(tag, n, size) if size else b""
                self.assertEqual(len(body), size)
                status, data = self.post_watching(agent, body, chunked)
                self.assertEqual(status, want, data[:200])
                self.assertIn(b'"error"' if want >= 400 else b'"id"', data)
                if want == 201:
                    stored.append(n)
        self.assertEqual(len(agent.jobs()), len(stored))
        wait_until(lambda: len(sim.job_files()) >= len(stored), "the stored jobs printed")
        self.assertEqual(sorted(n for n, _ in scan(sim.job_contents(), tag)), stored)


@unittest.skipUnless(os.environ.get(NETNS_ENV), "runs inside test_token_beyond_loopback's namespace")
class InNamespace(AgentTestCase):
    ADDRESS = "192.0.2.1"

    @classmethod
    def setUpClass(cls):
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", cls.ADDRESS + "/24", "dev", "lo"]):
            subprocess.run(cmd, check=True)

    def test_bind_beyond_loopback_needs_a_token_file(self):
        # (listen address, extra arguments)
        cases = [("%s:0" % self.ADDRESS, []), ("0.0.0.0:0", [])]
        for listen, extra in cases:
            with self.subTest(listen=listen):
                args = ["--db", self.db("refused.db"), "--listen", listen, *extra]
                log_path = os.path.join(self.work, "refused.log")
                with open(log_path, "ab") as err:
                    r = subprocess.run([*harness.AGENT_COMMAND, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=err, timeout=30)
                with open(log_path, "rb") as f:
                    message = f.read().decode("utf-8", "replace")
                self.assertEqual(r.returncode, 2, message)
                self.assertNotIn(b"listening on", r.stdout)
                self.assertIn("token", message.lower())

    def test_token_is_required(self):
        sim = self.sim("bar")
        token = "s3cret-%s-%s-%s" % (new_tag(), new_tag(), new_tag())
        token_file = os.path.join(self.work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        agent = self.agent(["--db", self.db(), "--listen", "%s:0" % self.ADDRESS, "--token-file", token_file]
                           + printer_args([sim]))
        self.assertEqual(agent.host, self.ADDRESS)
        tag = new_tag()
        # (Authorization header, expected answer to the post)
        cases = [(None, 401), ("Bearer", 401), ("Bearer wrong", 401), ("Bearer " + token + "x", 401),
                 ("Bearer " + token[:-1], 401), ("Basic " + token, 401), ("bearer" + token, 401),
                 ("Bearer " + token, 201)]
        for n, (auth, want) in enumerate(cases):
            with self.subTest(auth=auth):
                h = {} if auth is None else {"Authorization": auth}
                s, doc, _ = agent.post_job("bar", job_bytes(tag, n), headers=h)
                self.assertEqual(s, want, doc)
                if want == 401:
                    self.assertIn("error", doc)
                    s, doc, _ = agent.json("GET", "/v1/jobs", headers=h)
                    self.assertEqual(s, 401, doc)
        good = {"Authorization": "Bearer " + token}
        s, doc, _ = agent.json("GET", "/v1/jobs", headers=good)
        self.assertEqual((s, len(doc["jobs"])), (200, 1), doc)
        wait_until(lambda: sim.job_files(), "the job printed")
        self.assertEqual([n for n, _ in scan(sim.job_contents(), tag)], [len(cases) - 1])


if __name__ == "__main__":
    harness.main()
