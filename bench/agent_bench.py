#!/usr/bin/env python3
"""Jobs per second end to end through orvan-agent, against the same work done
directly, to the same simulated printers in the same run.

  agent:    THREADS clients post raw jobs over keep-alive HTTP; the clock
            stops when the agent's printers have no job left to print (every
            job committed, status asked, sent, status asked again, marked
            printed). The store syncs every commit (synchronous=FULL).
  ceiling:  what the agent must do for each job, through OrvanPrint (ctypes,
            which lets go of the interpreter lock for the call), with no
            disk: one thread per printer, the printer's jobs in order, and for
            each job orvan_status, orvan_print, orvan_status.
  direct:   THREADS threads call orvan_print for the same jobs: one connection
            a job, no status, no order, no disk.

Each round runs the three sides once, in a fresh random order. The listener
drop counters of the namespace (TcpExtListenDrops and ListenOverflows) are
read across each side: a round in which they rose is reported and run again,
never counted. Reported: agent / ceiling (the target, >= 0.5) and agent /
direct, each the median of the rounds' own ratios; where the agent's time per
job goes (its own counters in /v1/health: commits' writes and syncs, status
queries, sends, the wait for the move to sending, reads of the queue, the
post handler), the accept latency (p50 and p99 of every post), commits per
job, and fsync plus fdatasync calls per job as strace counts them in a run of
its own (strace slows what it traces, so that run is not timed).

Runs inside a network namespace of its own (unshare -rn) unless --host-net:
every connection starts from an empty port range with nothing else on the
loopback. Writes the figures as JSON with --out. --smoke: a token amount of
work that only shows that everything runs; its figures mean nothing.

  bench/agent_bench.py --agent build/tools/agent/orvan-agent \\
      --sim build/tools/orvan-printer-sim --orvanprint build/libOrvanPrint.so

--wine-agent build-win/orvan-agent.exe measures instead the Windows build's
agent under Wine against the Linux agent (run_wine below).
"""

import argparse
import ctypes
import http.client
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The agent's start is read as its end-to-end tests read it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "agent", "e2e"))
import harness  # noqa: E402



def job(n, size):
    head = b"\x1b@BENCH-%08d\n" % n
    line = b"Item %06d ........................ 1 x 3.40\n" % n
    body = (line * (size // len(line) + 1))[:max(0, size - len(head) - 4)]
    return head + body + b"\x1dV\x01\n"


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def listen_drops():
    """TcpExtListenDrops + TcpExtListenOverflows of this namespace (the
    listeners' accept queues overflowing); None when unreadable."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            row = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return row.get("ListenDrops", 0) + row.get("ListenOverflows", 0)
    return None


class Sims:
    def __init__(self, sim, work, printers):
        self.procs = []
        self.addresses = []
        for i in range(printers):
            ready = os.path.join(work, "sim%d.ready" % i)
            p = subprocess.Popen([sim, "--address", "auto", "--ready-file", ready, "--print-output", "/dev/null",
                                  "--no-info", "--quiet"], stdin=subprocess.DEVNULL)
            self.procs.append(p)
            end = time.monotonic() + 30
            while not os.path.exists(ready):
                if p.poll() is not None or time.monotonic() > end:
                    self.stop()
                    raise SystemExit("simulator %d did not start" % i)
                time.sleep(0.01)
            with open(ready) as f:
                self.addresses.append(f.read().strip())

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Agent:
    def __init__(self, command, work, log_name, env=None, stop_signal=signal.SIGTERM):
        self.log = open(os.path.join(work, log_name), "ab")
        self.stop_signal = stop_signal
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
                                     env=env)
        self.host, self.port, buf = harness.read_listen_line(self.proc, 30)
        if self.host:
            self.drain = threading.Thread(target=self.proc.stdout.read, daemon=True)
            self.drain.start()
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        raise SystemExit("the agent did not start: %r" % buf)

    def get(self, path):
        c = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return json.loads(r.read())
        finally:
            c.close()

    def traced_pid(self):
        """The agent's own pid when it runs under strace: strace's child."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def stop(self, pid=None):
        """SIGTERM to PID (the agent's, when it runs under strace, so that
        strace sees it exit and writes its count) and waits."""
        if self.proc.poll() is None:
            os.kill(pid or self.proc.pid, signal.SIGTERM if pid else self.stop_signal)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Once the process is gone its stdout ends, and the reader with it.
        self.drain.join(10)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def run_together(body, threads):
    """Runs BODY(t, gate) on THREADS threads, each waiting at GATE once it is
    ready; lets them all go at once and joins them. Returns the
    time.perf_counter() at which they were let go."""
    gate = threading.Barrier(threads + 1)
    ts = [threading.Thread(target=body, args=(t, gate)) for t in range(threads)]
    for t in ts:
        t.start()
    gate.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return t0


class Poster:
    """A keep-alive HTTP/1.1 client of the agent's job posts, lean enough
    that sixteen of them in one interpreter measure the agent, not
    http.client: each request goes out in one write (http.client writes the
    head and the body apart, and the agent then waits for the second), and
    the answer is read by its Content-Length."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def post(self, path, body):
        if self.sock is None:
            self.sock = socket.create_connection((self.host, self.port), timeout=60)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n" % (path, self.host, self.port, len(body))).encode()
        self.sock.sendall(head + body)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the agent closed the connection")
            self.buf += chunk
        end = self.buf.index(b"\r\n\r\n") + 4
        lines = self.buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        closing = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
            elif name.lower() == "connection" and value.strip().lower() == "close":
                closing = True
        while len(self.buf) < end + length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the agent closed the connection")
            self.buf += chunk
        self.buf = self.buf[end + length:]
        if closing:
            self.close()
        return status


def post_all(agent, names, jobs, threads, latencies, fresh=False):
    """THREADS clients post JOBS over the printers in turn; the seconds from
    the first post until no printer has a job left."""
    counts = split(len(jobs), threads)
    starts = [sum(counts[:i]) for i in range(threads)]
    errors = []
    lock = threading.Lock()

    def client(t, gate):
        mine = []
        c = Poster(agent.host, agent.port)
        try:
            gate.wait()
            for k in range(starts[t], starts[t] + counts[t]):
                t0 = time.perf_counter()
                if fresh:
                    c.close()
                status = c.post("/v1/printers/%s/jobs" % names[k % len(names)], jobs[k])
                mine.append(time.perf_counter() - t0)
                if status != 201:
                    errors.append(status)
                    return
        except OSError as e:
            errors.append(str(e))
        finally:
            c.close()
            with lock:
                latencies.extend(mine)

    t0 = run_together(client, threads)
    if errors:
        raise SystemExit("posts failed: %s" % errors[:5])
    end = time.monotonic() + 300
    while True:
        printers = agent.get("/v1/printers")["printers"]
        if all(p["queued"] == 0 for p in printers):
            break
        if time.monotonic() > end:
            raise SystemExit("jobs left after 300 s: %s" % printers)
        time.sleep(0.002)
    return time.perf_counter() - t0


def print_direct(lib, addresses, jobs, threads):
    counts = split(len(jobs), threads)
    starts = [sum(counts[:i]) for i in range(threads)]
    errors = []
    encoded = [a.encode() for a in addresses]

    def worker(t, gate):
        gate.wait()
        for k in range(starts[t], starts[t] + counts[t]):
            rc = lib.orvan_print(encoded[k % len(encoded)], jobs[k], len(jobs[k]), 3000, 10000)
            if rc != 0:
                errors.append(lib.orvan_error_text(rc))
                return

    t0 = run_together(worker, threads)
    if errors:
        raise SystemExit("orvan_print failed: %s" % errors[:5])
    return time.perf_counter() - t0


# The faults that hold a job (the agent's HoldReason): paper end, cover open,
# cutter error, recoverable and auto-recoverable errors.
HOLDING_FLAGS = (1 << 1) | (1 << 3) | (1 << 5) | (1 << 8) | (1 << 9)


class OrvanStatus(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint), ("reply", ctypes.c_ubyte * 1024), ("reply_size", ctypes.c_int),
                ("hex", ctypes.c_char * 2049)]


def print_same_work(lib, addresses, jobs):
    """The agent's work for each job, with no disk: a thread per printer,
    its jobs in order, each asked about before and after its send, a fault
    before or after failing the run (the printers here have none)."""
    printers = len(addresses)
    print_at = [a.encode() for a in addresses]
    status_at = [(a.rsplit(":", 1)[0] + ":4000").encode() for a in addresses]
    errors = []

    def worker(p, gate):
        status = OrvanStatus()
        mine = jobs[p::printers]
        gate.wait()
        for data in mine:
            for step in ("status before", "print", "status after"):
                if step == "print":
                    rc = lib.orvan_print(print_at[p], data, len(data), 3000, 10000)
                else:
                    rc = lib.orvan_status(status_at[p], 1500, 1500, ctypes.byref(status))
                    if rc == 0 and status.flags & HOLDING_FLAGS:
                        errors.append("%s: a fault, flags %#x" % (step, status.flags))
                        return
                if rc != 0:
                    errors.append("%s: %s" % (step, lib.orvan_error_text(rc)))
                    return

    t0 = run_together(worker, printers)
    if errors:
        raise SystemExit("the same work failed: %s" % errors[:5])
    return time.perf_counter() - t0


def fsyncs_per_job(args, work, sims, jobs):
    """fsync and fdatasync calls of the agent and all its threads, per job,
    for one run of JOBS through a fresh database."""
    strace = shutil.which("strace")
    if not strace:
        return None, "strace not found"
    out = os.path.join(work, "strace.txt")
    db = os.path.join(work, "strace.db")
    cmd = [strace, "-f", "--seccomp-bpf", "-c", "-e", "trace=fsync,fdatasync", "-o", out,
           args.agent, "--db", db, "--listen", "127.0.0.1:0", "--log-level", "quiet"]
    cmd += sum((["--printer", "p%d=%s" % (i, a)] for i, a in enumerate(sims.addresses)), [])
    agent = Agent(cmd, work, "agent-strace.log")
    pid = agent.traced_pid()
    try:
        post_all(agent, ["p%d" % i for i in range(len(sims.addresses))], jobs, args.threads, [])
    finally:
        agent.stop(pid)
    calls = 0
    with open(out) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] in ("fsync", "fdatasync"):
                # % time, seconds, usecs/call, calls, [errors,] syscall
                calls += int(parts[3])
    return calls / len(jobs), ""


# The agent's counters of /v1/health "timing_us", in the order of a job's way.
PARTS = [("post_handler", "post handler (HTTP: read, store, answer)"),
         ("post_store", "  of it, the store's Add (its commit waited for)"),
         ("queue_reads", "worker: next job and its bytes (reads)"),
         ("status_queries", "worker: status queries (two a job)"),
         ("begin_send", "worker: move to sending, until committed"),
         ("sends", "worker: connect, send, close"),
         ("commit_writes", "committer: the batches' writes"),
         ("commit_syncs", "committer: COMMIT, the sync of the log")]


def health(agent):
    h = agent.get("/v1/health")
    return {"commits": h.get("commits", 0), "sends": h.get("sends_begun", 0), "timing": h.get("timing_us", {})}


def run(args):
    lib = ctypes.CDLL(args.orvanprint)
    lib.orvan_print.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    lib.orvan_print.restype = ctypes.c_int
    lib.orvan_status.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(OrvanStatus)]
    lib.orvan_status.restype = ctypes.c_int
    lib.orvan_error_text.argtypes = [ctypes.c_int]
    lib.orvan_error_text.restype = ctypes.c_char_p
    work = tempfile.mkdtemp(prefix="orvan-agent-bench-")
    sims = Sims(args.sim, work, args.printers)
    rng = random.Random(args.seed)
    try:
        names = ["p%d" % i for i in range(args.printers)]
        cmd = [args.agent, "--db", os.path.join(work, "agent.db"), "--listen", "127.0.0.1:0", "--log-level", "quiet"]
        cmd += sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(names, sims.addresses)), [])
        agent = Agent(cmd, work, "agent.log")
        rounds, dirty = [], []
        latencies = []
        parts = {key: 0 for key, _ in PARTS}
        commits = jobs_through_agent = 0
        try:
            # One round of each first, unmeasured: caches, the database's
            # first pages, the simulators' workers.
            warm = [job(n, args.size) for n in range(min(200, args.jobs))]
            post_all(agent, names, warm, args.threads, [])
            print_same_work(lib, sims.addresses, warm)
            print_direct(lib, sims.addresses, warm, args.threads)
            number = 0
            attempts = 0
            while len(rounds) < args.repeat:
                attempts += 1
                if attempts > args.repeat + args.reruns:
                    raise SystemExit("more than %d rounds had listener drops: %s" % (args.reruns, dirty))
                jobs = [job(number * args.jobs + n, args.size) for n in range(args.jobs)]
                number += 1
                order = ["agent", "ceiling", "direct"]
                rng.shuffle(order)
                seconds, drops = {}, {}
                mine_latencies = []
                before = after = None
                for side in order:
                    d0 = listen_drops()
                    if side == "agent":
                        before = health(agent)
                        seconds[side] = post_all(agent, names, jobs, args.threads, mine_latencies,
                                                 args.connection_per_post)
                        after = health(agent)
                    elif side == "ceiling":
                        seconds[side] = print_same_work(lib, sims.addresses, jobs)
                    else:
                        seconds[side] = print_direct(lib, sims.addresses, jobs, args.threads)
                    d1 = listen_drops()
                    drops[side] = None if d0 is None or d1 is None else d1 - d0
                rates = {side: len(jobs) / s for side, s in seconds.items()}
                record = {"order": order, "jobs_per_s": rates, "listen_drops": drops,
                          "agent_to_ceiling": seconds["ceiling"] / seconds["agent"],
                          "agent_to_direct": seconds["direct"] / seconds["agent"]}
                line = "agent %6.0f  ceiling %6.0f  direct %6.0f jobs/s   agent/ceiling %.2f  agent/direct %.2f" % (
                    rates["agent"], rates["ceiling"], rates["direct"], record["agent_to_ceiling"],
                    record["agent_to_direct"])
                if any(v for v in drops.values()):
                    dirty.append(record)
                    print("round run again, the listeners dropped handshakes %s: %s" % (drops, line), flush=True)
                    continue
                rounds.append(record)
                latencies.extend(mine_latencies)
                commits += after["commits"] - before["commits"]
                jobs_through_agent += len(jobs)
                for key in parts:
                    parts[key] += after["timing"].get(key, 0) - before["timing"].get(key, 0)
                print("round %d (%s): %s" % (len(rounds), " ".join(order), line), flush=True)
        finally:
            agent.stop()
        fsyncs, why = fsyncs_per_job(args, work, sims, [job(n, args.size) for n in range(args.jobs)])
    finally:
        sims.stop()
        shutil.rmtree(work, ignore_errors=True)

    def median(key, side=None):
        return statistics.median(r[key][side] if side else r[key] for r in rounds)

    per_job = {key: parts[key] / jobs_through_agent for key in parts}
    result = {
        "connection_per_post": args.connection_per_post, "printers": args.printers, "threads": args.threads,
        "jobs_per_round": args.jobs, "job_bytes": args.size, "rounds": rounds, "rounds_run_again": dirty,
        "agent_jobs_per_s": median("jobs_per_s", "agent"), "ceiling_jobs_per_s": median("jobs_per_s", "ceiling"),
        "direct_jobs_per_s": median("jobs_per_s", "direct"),
        "agent_to_ceiling": median("agent_to_ceiling"), "agent_to_direct": median("agent_to_direct"),
        "accept_p50_ms": percentile(latencies, 50) * 1000, "accept_p99_ms": percentile(latencies, 99) * 1000,
        "commits_per_job": commits / jobs_through_agent, "agent_us_per_job": per_job,
        "fsyncs_per_job_strace": fsyncs, "strace_skipped": why,
    }
    print("agent_bench: %d printers, %d threads, %d jobs of %d bytes a round, %d clean rounds (%d run again), %s%s"
          % (args.printers, args.threads, args.jobs, args.size, len(rounds), len(dirty),
             "a connection a post" if args.connection_per_post else "keep-alive",
             " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  agent    %8.0f jobs/s (median)" % result["agent_jobs_per_s"])
    print("  ceiling  %8.0f jobs/s (median): status, print, status a job, a thread a printer, no disk"
          % result["ceiling_jobs_per_s"])
    print("  direct   %8.0f jobs/s (median): orvan_print from %d threads" % (result["direct_jobs_per_s"], args.threads))
    print("  agent / ceiling %.2f  (median of the rounds' ratios; target >= 0.5)" % result["agent_to_ceiling"])
    print("  agent / direct  %.2f  (median of the rounds' ratios; reported only)" % result["agent_to_direct"])
    print("  accept  p50 %.2f ms, p99 %.2f ms" % (result["accept_p50_ms"], result["accept_p99_ms"]))
    print("  commits per job (the agent's counter): %.3f" % result["commits_per_job"])
    if fsyncs is not None:
        print("  fsync + fdatasync per job (strace -f, untimed run): %.3f" % fsyncs)
    else:
        print("  fsyncs per job not counted: %s" % why)
    print("  the agent's time per job, microseconds (summed over its threads):")
    for key, words in PARTS:
        print("    %-48s %8.1f" % (words, per_job[key]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)


def run_wine(args):
    """The Windows build's orvan-agent.exe --console under Wine against the
    Linux agent: the same jobs to the same simulators from as many threads,
    the two taking turns; the ratio is the Wine agent's rate over the Linux
    agent's. Reported only."""
    work = tempfile.mkdtemp(prefix="orvan-agent-bench-wine-")
    prefix = os.path.abspath(args.wine_prefix or os.path.join(work, "wine-prefix"))
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win32", WINEDLLOVERRIDES="mscoree,mshtml=")
    sims = Sims(args.sim, work, args.printers)
    try:
        os.makedirs(prefix, exist_ok=True)
        # A prefix whose server runs here, in this namespace: Wine's sockets
        # are made by its server.
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        names = ["p%d" % i for i in range(args.printers)]
        printers = sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(names, sims.addresses)), [])
        common = ["--listen", "127.0.0.1:0", "--log-level", "quiet"] + printers
        linux = Agent([args.agent, "--db", os.path.join(work, "linux.db")] + common, work, "linux.log")
        try:
            wine = Agent(["wine", args.wine_agent, "--console", "--db", os.path.join(work, "wine.db")] + common,
                         work, "wine.log", env=env, stop_signal=signal.SIGINT)
            rounds = []
            try:
                warm = [job(n, args.size) for n in range(min(200, args.jobs))]
                post_all(linux, names, warm, args.threads, [])
                post_all(wine, names, warm, args.threads, [])
                for r in range(args.repeat):
                    jobs = [job(r * args.jobs + n, args.size) for n in range(args.jobs)]
                    linux_s = post_all(linux, names, jobs, args.threads, [], args.connection_per_post)
                    wine_s = post_all(wine, names, jobs, args.threads, [], args.connection_per_post)
                    rounds.append({"linux_jobs_per_s": len(jobs) / linux_s, "wine_jobs_per_s": len(jobs) / wine_s,
                                   "ratio": linux_s / wine_s})
                    print("round %d: Linux agent %8.0f jobs/s   Wine agent %8.0f jobs/s   ratio %.2f"
                          % (r + 1, rounds[-1]["linux_jobs_per_s"], rounds[-1]["wine_jobs_per_s"],
                             rounds[-1]["ratio"]), flush=True)
            finally:
                wine.stop()
        finally:
            linux.stop()
    finally:
        sims.stop()
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(work, ignore_errors=True)
    result = {
        "printers": args.printers, "threads": args.threads, "jobs_per_round": args.jobs, "job_bytes": args.size,
        "rounds": rounds,
        "linux_jobs_per_s": statistics.median(r["linux_jobs_per_s"] for r in rounds),
        "wine_jobs_per_s": statistics.median(r["wine_jobs_per_s"] for r in rounds),
        "ratio": statistics.median(r["ratio"] for r in rounds),
    }
    print("agent_bench --wine-agent: %d printers, %d threads, %d jobs of %d bytes a round, %d rounds%s"
          % (args.printers, args.threads, args.jobs, args.size, args.repeat,
             " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  Linux agent  %8.0f jobs/s (median)" % result["linux_jobs_per_s"])
    print("  Wine agent   %8.0f jobs/s (median)" % result["wine_jobs_per_s"])
    print("  ratio        %8.2f  (Wine / Linux, median of the rounds' ratios; reported only)" % result["ratio"])
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)


def enter_namespace():
    """Runs this script again inside a network namespace of its own."""
    env = dict(os.environ, ORVAN_AGENT_BENCH_NETNS="1")
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.call(["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv], env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--orvanprint", help="libOrvanPrint.so (for the ceiling and direct sides)")
    ap.add_argument("--wine-agent", help="orvan-agent.exe: measure it under Wine against --agent instead")
    ap.add_argument("--wine-prefix", help="the Wine prefix to make for --wine-agent (default: in the work folder)")
    ap.add_argument("--printers", type=int, default=4)
    ap.add_argument("--threads", type=int, default=16, help="HTTP clients of the agent, and direct printers")
    ap.add_argument("--jobs", type=int, default=4000, help="jobs a round")
    ap.add_argument("--size", type=int, default=2048, help="bytes a job")
    ap.add_argument("--repeat", type=int, default=3, help="clean rounds")
    ap.add_argument("--reruns", type=int, default=5, help="rounds with listener drops that may be run again")
    ap.add_argument("--seed", type=int, default=None, help="of the sides' order")
    ap.add_argument("--connection-per-post", action="store_true",
                    help="a new connection for every post instead of keep-alive")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.smoke:
        args.jobs, args.repeat = 40, 1
    if not args.wine_agent and not args.orvanprint:
        ap.error("--orvanprint is needed for the ceiling and direct sides (or --wine-agent)")
    if not args.host_net and not os.environ.get("ORVAN_AGENT_BENCH_NETNS"):
        sys.exit(enter_namespace())
    if args.wine_agent:
        run_wine(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
