#!/usr/bin/env python3
"""The time from a printer's state change to orvan-agent's hold, for each
status source.

For each case a simulated printer and an idle agent (no job waiting) with
--poll POLL: the printer's state file is set to paper-end at a random moment
of the poll's cycle, and the clock stops when GET /v1/printers first shows
the printer `held` with reason paper-end (asked every 2 ms). Then the state
goes back to fine and the agent is waited for to show the printer ready
again before the next round. The cases:

  port4000           a printer with the port-4000 service, --status-of port4000
  print-port         a printer with only its print port, --status-of print-port
  auto (port 4000)   the first printer, --status-of auto (it finds port 4000)
  auto (print port)  the second printer, --status-of auto (it finds the print port)

Reported per case: the median, the lowest and the highest of the rounds, in
milliseconds. What is measured is mostly the poll's wait, half a poll on
average whatever the source; what the source adds is its query (a connect
and four bytes each way on loopback) and the simulator's own look at its
state file. No target: a figure to compare the sources by, and to see that
none adds more than a query's time.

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
        times = []
        for _ in range(args.rounds):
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
        return times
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
            times = measure(work, label, kind, source, args, rng)
            results.append({"case": label, "status_of": source, "printer": kind, "rounds_ms": times,
                            "median_ms": statistics.median(times), "min_ms": min(times), "max_ms": max(times)})
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    print("hold_bench: state file to the agent's hold, --poll %d ms, %d rounds a case%s"
          % (args.poll_ms, args.rounds, " (smoke: figures mean nothing)" if args.smoke else ""))
    for r in results:
        print("  %-18s median %7.1f ms   min %7.1f   max %7.1f" % (r["case"], r["median_ms"], r["min_ms"], r["max_ms"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"poll_ms": args.poll_ms, "rounds": args.rounds, "cases": results}, f, indent=2)


def enter_namespace():
    """Runs this script again inside a network namespace of its own."""
    env = dict(os.environ, ORVAN_HOLD_BENCH_NETNS="1")
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.call(["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv], env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--poll-ms", type=int, default=500, help="the agent's --poll")
    ap.add_argument("--rounds", type=int, default=7)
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
