#!/usr/bin/env python3
"""The time from a printer's state change to orvan-agent's hold, for each
status source.

For each case a simulated printer and an idle agent (no job waiting) with
--poll POLL, and two measures a round:

  idle:  the printer's state file is set to paper-end at a random moment of
         the poll's cycle; the clock stops when GET /v1/printers first shows
         the printer `held` with reason paper-end (asked every 2 ms).
  job:   the state file is set to paper-end and a job posted at once; the
         clock stops when GET /v1/jobs/ID first shows the job `held` with
         reason paper-end. The post wakes the printer's worker, which asks
         the status before the job then and there: no poll's wait, only the
         source's query and the store's commit.

After each, the state goes back to fine and the agent is waited for to show
the printer ready again (and the job printed). The cases:

  port4000           a printer with the port-4000 service, --status-of port4000
  print-port         a printer with only its print port, --status-of print-port
  auto (port 4000)   the first printer, --status-of auto (it finds port 4000)
  auto (print port)  the second printer, --status-of auto (it finds the print port)

Reported per case and measure: the median, the lowest and the highest of
the rounds, in milliseconds. The idle figure is mostly the poll's wait, half
a poll on average whatever the source; the job figure is what the source
itself costs. No target: figures to compare the sources by.

Runs inside a network namespace of its own (unshare -rn) unless --host-net.
--smoke: one round a case with a short poll, only to show that it runs; its
figures mean nothing. --out FILE writes them as JSON.

  bench/hold_bench.py --agent build/tools/agent/orvan-agent --sim build/tools/orvan-printer-sim
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "agent", "e2e"))
import harness  # noqa: E402

CASES = [
    ("port4000", "full", "port4000"),
    ("print-port", "print-only", "print-port"),
    ("auto (port 4000)", "full", "auto"),
    ("auto (print port)", "print-only", "auto"),
]


def printer(agent, name):
    status, doc, _ = agent.json("GET", "/v1/printers", timeout=10)
    if status != 200:
        raise AssertionError("GET /v1/printers answered %d" % status)
    for p in doc["printers"]:
        if p["name"] == name:
            return p
    raise AssertionError("no printer %s" % name)


def wait_printer(agent, name, predicate, what, seconds):
    d = harness.Deadline(seconds)
    while True:
        p = printer(agent, name)
        if predicate(p):
            return p
        if d.expired():
            raise AssertionError("timed out waiting for %s: last %s" % (what, p))
        time.sleep(0.002)


def measure(work, label, kind, source, args, rng):
    extra = ["--no-status"] if kind == "print-only" else []
    sim = harness.Sim(work, "p%d" % rng.randrange(1 << 30), extra=extra)
    agent = None
    try:
        agent = harness.Agent(work, ["--db", os.path.join(work, "%s.db" % sim.name), "--log-level", "quiet",
                                     "--poll", "%dms" % args.poll_ms,
                                     "--printer", "%s=%s" % (sim.name, sim.address),
                                     "--status-of", "%s=%s" % (sim.name, source)], name="agent-" + sim.name)
        wanted = "port4000" if kind == "full" else "print-port"
        ready = lambda p: p["state"] == "ready" and p["status_source"] == wanted  # noqa: E731
        wait_printer(agent, sim.name, ready, "%s ready" % label, harness.WAIT)
        times, job_times = [], []
        for n in range(args.rounds):
            # A random moment of the poll's cycle, so that the rounds do not
            # all fall at one phase of it.
            time.sleep(rng.uniform(0, args.poll_ms / 1000.0))
            start = time.monotonic()
            sim.set_state("paper-end")
            wait_printer(agent, sim.name, lambda p: p["state"] == "held" and p["reason"] == "paper-end",
                         "%s held" % label, harness.WAIT)
            times.append((time.monotonic() - start) * 1000.0)
            sim.set_state("fine")
            wait_printer(agent, sim.name, ready, "%s ready again" % label, harness.WAIT)
            start = time.monotonic()
            sim.set_state("paper-end")
            status, job, _ = agent.post_job(sim.name, b"\x1b@hold bench %d\n\x1dV\x01" % n)
            if status != 201:
                raise AssertionError("the post answered %d %r" % (status, job))
            d = harness.Deadline(harness.WAIT)
            while True:
                j = agent.job(job["id"])
                if j["state"] == "held" and j["reason"] == "paper-end":
                    break
                if d.expired() or j["state"] == "printed":
                    raise AssertionError("%s: the job was not held: %s" % (label, j))
                time.sleep(0.002)
            job_times.append((time.monotonic() - start) * 1000.0)
            sim.set_state("fine")
            agent.wait_job(job["id"], lambda j: j["state"] == "printed", "%s printed" % label)
            wait_printer(agent, sim.name, ready, "%s ready again" % label, harness.WAIT)
        return times, job_times
    finally:
        if agent:
            agent.stop()
        sim.stop()


def run(args):
    harness.AGENT = args.agent
    harness.AGENT_COMMAND = [args.agent]
    harness.SIM = args.sim
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="orvan-hold-bench-")
    results = []
    try:
        for label, kind, source in CASES:
            times, job_times = measure(work, label, kind, source, args, rng)
            results.append({"case": label, "status_of": source, "printer": kind,
                            "idle": {"rounds_ms": times, "median_ms": statistics.median(times),
                                     "min_ms": min(times), "max_ms": max(times)},
                            "job": {"rounds_ms": job_times, "median_ms": statistics.median(job_times),
                                    "min_ms": min(job_times), "max_ms": max(job_times)}})
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    print("hold_bench: state file to the agent's hold, --poll %d ms, %d rounds a case%s"
          % (args.poll_ms, args.rounds, " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  %-18s %-32s %s" % ("", "idle printer (ms)", "job posted at the change (ms)"))
    for r in results:
        i, j = r["idle"], r["job"]
        print("  %-18s median %6.1f (%6.1f-%6.1f)   median %6.1f (%6.1f-%6.1f)"
              % (r["case"], i["median_ms"], i["min_ms"], i["max_ms"], j["median_ms"], j["min_ms"], j["max_ms"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"poll_ms": args.poll_ms, "rounds": args.rounds, "cases": results}, f, indent=2)


def enter_namespace(flag="ORVAN_HOLD_BENCH_NETNS"):
    """Runs this script again inside a network namespace of its own, with
    FLAG set in its environment."""
    env = dict(os.environ, **{flag: "1"})
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.call(["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv], env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--poll-ms", type=int, default=500, help="the agent's --poll")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--seed", type=int, default=None, help="of the rounds' moments")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.poll_ms = 1, 100
    if not args.host_net and not os.environ.get("ORVAN_HOLD_BENCH_NETNS"):
        sys.exit(enter_namespace())
    run(args)


if __name__ == "__main__":
    main()
