#!/usr/bin/env python3
"""Jobs per second end to end through orvan-agent, against direct orvan_print
calls, to the same four simulated printers from the same number of threads in
the same run.

  agent:  THREADS clients post raw jobs over keep-alive HTTP; the clock stops
          when the agent's printers have no job left to print (every job
          committed, status asked, sent, status asked again, marked printed).
  direct: THREADS threads call orvan_print (OrvanPrint's C interface, through
          ctypes, which lets go of the interpreter lock for the call) for the
          same jobs.

The two take turns, REPEAT rounds each, and the ratio of each round's pair is
reported with the medians. Also the accept latency (from the post sent to its
201 read; p50 and p99 over every post of the agent rounds), the agent's
commits per job (its own counter in /v1/health: one fsync of the log each in
WAL mode with synchronous=FULL), and fsync plus fdatasync calls per job as
strace counts them in a run of its own (strace slows what it traces, so that
run is not timed).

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
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The agent's start is read as its end-to-end tests read it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "agent", "e2e"))
import harness  # noqa: E402

PRINTERS = 4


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


class Sims:
    def __init__(self, sim, work):
        self.procs = []
        self.addresses = []
        for i in range(PRINTERS):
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


def post_all(agent, names, jobs, threads, latencies, fresh=False):
    """THREADS clients post JOBS over the printers in turn; the seconds from
    the first post until no printer has a job left."""
    counts = split(len(jobs), threads)
    starts = [sum(counts[:i]) for i in range(threads)]
    errors = []
    lock = threading.Lock()

    def client(t, gate):
        mine = []
        c = http.client.HTTPConnection(agent.host, agent.port, timeout=60)
        try:
            gate.wait()
            for k in range(starts[t], starts[t] + counts[t]):
                t0 = time.perf_counter()
                if fresh:
                    c.close()
                c.request("POST", "/v1/printers/%s/jobs" % names[k % len(names)], body=jobs[k],
                          headers={"Content-Type": "application/octet-stream"})
                r = c.getresponse()
                r.read()
                mine.append(time.perf_counter() - t0)
                if r.status != 201:
                    errors.append(r.status)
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
        post_all(agent, ["p%d" % i for i in range(PRINTERS)], jobs, args.threads, [])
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


def run(args):
    lib = ctypes.CDLL(args.orvanprint)
    lib.orvan_print.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    lib.orvan_print.restype = ctypes.c_int
    lib.orvan_error_text.argtypes = [ctypes.c_int]
    lib.orvan_error_text.restype = ctypes.c_char_p
    work = tempfile.mkdtemp(prefix="orvan-agent-bench-")
    sims = Sims(args.sim, work)
    try:
        names = ["p%d" % i for i in range(PRINTERS)]
        cmd = [args.agent, "--db", os.path.join(work, "agent.db"), "--listen", "127.0.0.1:0", "--log-level", "quiet"]
        cmd += sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(names, sims.addresses)), [])
        agent = Agent(cmd, work, "agent.log")
        rounds = []
        latencies = []
        commits = 0
        jobs_through_agent = 0
        try:
            # One round each first, unmeasured: caches, the database's first pages.
            warm = [job(n, args.size) for n in range(min(200, args.jobs))]
            post_all(agent, names, warm, args.threads, [])
            print_direct(lib, sims.addresses, warm, args.threads)
            for r in range(args.repeat):
                jobs = [job(r * args.jobs + n, args.size) for n in range(args.jobs)]
                before = agent.get("/v1/health").get("commits")
                agent_s = post_all(agent, names, jobs, args.threads, latencies, args.connection_per_post)
                after = agent.get("/v1/health").get("commits")
                if before is not None and after is not None:
                    commits += after - before
                    jobs_through_agent += len(jobs)
                direct_s = print_direct(lib, sims.addresses, jobs, args.threads)
                rounds.append({"agent_jobs_per_s": len(jobs) / agent_s, "direct_jobs_per_s": len(jobs) / direct_s,
                               "ratio": direct_s / agent_s})
                print("round %d: agent %8.0f jobs/s   direct %8.0f jobs/s   ratio %.2f"
                      % (r + 1, rounds[-1]["agent_jobs_per_s"], rounds[-1]["direct_jobs_per_s"], rounds[-1]["ratio"]),
                      flush=True)
        finally:
            agent.stop()
        fsyncs, why = fsyncs_per_job(args, work, sims, [job(n, args.size) for n in range(args.jobs)])
    finally:
        sims.stop()
        shutil.rmtree(work, ignore_errors=True)

    result = {
        "connection_per_post": args.connection_per_post, "printers": PRINTERS, "threads": args.threads, "jobs_per_round": args.jobs, "job_bytes": args.size,
        "rounds": rounds,
        "agent_jobs_per_s": statistics.median(r["agent_jobs_per_s"] for r in rounds),
        "direct_jobs_per_s": statistics.median(r["direct_jobs_per_s"] for r in rounds),
        "ratio": statistics.median(r["ratio"] for r in rounds),
        "accept_p50_ms": percentile(latencies, 50) * 1000, "accept_p99_ms": percentile(latencies, 99) * 1000,
        "commits_per_job": commits / jobs_through_agent if jobs_through_agent else None,
        "fsyncs_per_job_strace": fsyncs, "strace_skipped": why,
    }
    print("agent_bench: %d printers, %d threads, %d jobs of %d bytes a round, %d rounds, %s%s"
          % (PRINTERS, args.threads, args.jobs, args.size, args.repeat,
             "a connection a post" if args.connection_per_post else "keep-alive",
             " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  agent   %8.0f jobs/s (median)" % result["agent_jobs_per_s"])
    print("  direct  %8.0f jobs/s (median)" % result["direct_jobs_per_s"])
    print("  ratio   %8.2f  (agent / direct, median of the rounds' ratios; target >= 0.5)" % result["ratio"])
    print("  accept  p50 %.2f ms, p99 %.2f ms" % (result["accept_p50_ms"], result["accept_p99_ms"]))
    if result["commits_per_job"] is not None:
        print("  commits per job (the agent's counter): %.3f" % result["commits_per_job"])
    if fsyncs is not None:
        print("  fsync + fdatasync per job (strace -f, untimed run): %.3f" % fsyncs)
    else:
        print("  fsyncs per job not counted: %s" % why)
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
    sims = Sims(args.sim, work)
    try:
        os.makedirs(prefix, exist_ok=True)
        # A prefix whose server runs here, in this namespace: Wine's sockets
        # are made by its server.
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        names = ["p%d" % i for i in range(PRINTERS)]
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
        "printers": PRINTERS, "threads": args.threads, "jobs_per_round": args.jobs, "job_bytes": args.size,
        "rounds": rounds,
        "linux_jobs_per_s": statistics.median(r["linux_jobs_per_s"] for r in rounds),
        "wine_jobs_per_s": statistics.median(r["wine_jobs_per_s"] for r in rounds),
        "ratio": statistics.median(r["ratio"] for r in rounds),
    }
    print("agent_bench --wine-agent: %d printers, %d threads, %d jobs of %d bytes a round, %d rounds%s"
          % (PRINTERS, args.threads, args.jobs, args.size, args.repeat,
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
    ap.add_argument("--orvanprint", help="libOrvanPrint.so (for the direct side)")
    ap.add_argument("--wine-agent", help="orvan-agent.exe: measure it under Wine against --agent instead")
    ap.add_argument("--wine-prefix", help="the Wine prefix to make for --wine-agent (default: in the work folder)")
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--jobs", type=int, default=4000, help="jobs a round")
    ap.add_argument("--size", type=int, default=2048, help="bytes a job")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--connection-per-post", action="store_true",
                    help="a new connection for every post instead of keep-alive")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.smoke:
        args.jobs, args.repeat = 40, 1
    if not args.wine_agent and not args.orvanprint:
        ap.error("--orvanprint is needed for the direct side (or --wine-agent)")
    if not args.host_net and not os.environ.get("ORVAN_AGENT_BENCH_NETNS"):
        sys.exit(enter_namespace())
    if args.wine_agent:
        run_wine(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
