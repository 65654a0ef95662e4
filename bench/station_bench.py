#!/usr/bin/env python3
"""Stations: how soon a printer's jobs come out on its backup, and what a
station of printers prints against one printer.

failover: a station of two simulated printers (ordered), the agent polling
every POLL; a job is posted to the station every 100 ms throughout. At a
random moment the first printer's paper runs out (its state file); the
clock stops when the backup has printed its first job since (its job
folder, looked at every 5 ms): a job that waited on the first printer and
moved, or, with failover_after 0, the first posted after the fault was
seen. Then the paper is put back
and the station drains before the next round. Once with failover_after 0,
once with 5 s. Target: p95 <= failover_after + 1 poll + 1 s.

throughput: the same N jobs posted from 8 threads at once to printers that
answer each status 20 ms late (some 40 ms a receipt, as a real printer
takes), timed from the first post to the last job printed: to one printer; to a station of three
in order (the first prints, the others only back it up); to a station of
three in spread mode.

Runs inside a network namespace of its own (unshare -rn) unless --host-net.
--smoke: a round or two of each with a short failover, only to show that it
runs; its figures mean nothing. --out FILE writes them as JSON.

  bench/station_bench.py --agent build/tools/agent/orvan-agent --sim build/tools/orvan-printer-sim
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "agent", "e2e"))
import harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hold_bench  # noqa: E402


def percentile(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def start(work, name, sims, stations, poll_ms):
    config = os.path.join(work, name + ".json")
    with open(config, "w") as f:
        json.dump({"printers": {s.name: s.address for s in sims}, "stations": stations}, f)
    return harness.Agent(work, ["--db", os.path.join(work, name + ".db"), "--log-level", "quiet",
                                "--poll", "%dms" % poll_ms, "--config", config], name=name)


def post(agent, path, body):
    status, job, _ = agent.json("POST", path, body, {"Content-Type": "application/octet-stream"}, timeout=30)
    if status != 201:
        raise AssertionError("POST %s answered %d %r" % (path, status, job))
    return job


def wait_drained(agent, seconds=harness.WAIT):
    def drained():
        status, doc, _ = agent.json("GET", "/v1/stations", timeout=10)
        return status == 200 and all(s["waiting"] == 0 for s in doc["stations"])
    harness.wait_until(drained, "the station drained", seconds, 0.02)


def failover_rounds(work, failover_ms, rounds, poll_ms, rng):
    tag = "fo%d" % failover_ms
    sims = [harness.Sim(work, "%s-%d" % (tag, i)) for i in range(2)]
    agent = None
    times = []
    try:
        agent = start(work, tag, sims, {"line": {"printers": [s.name for s in sims],
                                                 "failover_after": failover_ms}}, poll_ms)
        for r in range(rounds):
            wait_drained(agent)
            stop = threading.Event()
            errors = []

            def stream():
                n = 0
                while not stop.is_set():
                    try:
                        post(agent, "/v1/stations/line/jobs", b"\x1b@round %d job %d\n\x1dV\x01" % (r, n))
                    except (OSError, AssertionError) as e:
                        errors.append(str(e))
                        return
                    n += 1
                    stop.wait(0.1)
            t = threading.Thread(target=stream)
            t.start()
            try:
                time.sleep(0.3 + rng.uniform(0, poll_ms / 1000.0))
                before = len(sims[1].job_files())
                t0 = time.monotonic()
                sims[0].set_state("paper-end")
                d = harness.Deadline(failover_ms / 1000.0 + harness.WAIT)
                while True:
                    # In order, the backup prints nothing while the first
                    # can: its first job since the fault is the kitchen's
                    # first ticket again.
                    if len(sims[1].job_files()) > before:
                        times.append((time.monotonic() - t0) * 1000.0)
                        break
                    if d.expired():
                        raise AssertionError("round %d: nothing printed on the backup" % r)
                    time.sleep(0.005)
            finally:
                stop.set()
                t.join()
                sims[0].set_state("fine")
            if errors:
                raise AssertionError(errors[0])
        wait_drained(agent)
        return times
    finally:
        if agent:
            agent.stop()
        for s in sims:
            s.stop()


def throughput(work, label, printers, stations, path, jobs, poll_ms):
    # Each status answer 20 ms late: a printer that takes some 40 ms a
    # receipt, as a real one does, rather than a loopback that takes none.
    sims = [harness.Sim(work, "%s-%d" % (label, i), extra=["--status-delay", "20"]) for i in range(printers)]
    agent = None
    try:
        agent = start(work, label, sims, stations, poll_ms)
        for s in sims:
            harness.wait_until(lambda: any(p["name"] == s.name and p["state"] == "ready"
                                           for p in agent.json("GET", "/v1/printers")[1]["printers"]),
                               "%s ready" % s.name)
        body = b"\x1b@" + b"throughput line ..............................\n" * 20 + b"\x1dV\x01"
        ids = []
        lock = threading.Lock()

        def poster(k):
            for n in range(k, jobs, 8):
                job = post(agent, path, body)
                with lock:
                    ids.append(job["id"])
        t0 = time.monotonic()
        threads = [threading.Thread(target=poster, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        def all_printed():
            status, doc, _ = agent.json("GET", "/v1/printers", timeout=10)
            return status == 200 and sum(p["queued"] for p in doc["printers"]) == 0
        harness.wait_until(all_printed, "%s: every job printed" % label, harness.WAIT * 4, 0.01)
        seconds = time.monotonic() - t0
        per_printer = {}
        for s in sims:
            per_printer[s.name] = len(s.job_files())
        return {"case": label, "printers": printers, "jobs": jobs, "seconds": seconds,
                "jobs_per_s": jobs / seconds, "per_printer": per_printer}
    finally:
        if agent:
            agent.stop()
        for s in sims:
            s.stop()


def run(args):
    harness.AGENT = args.agent
    harness.AGENT_COMMAND = [args.agent]
    harness.SIM = args.sim
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="orvan-station-bench-")
    out = {"poll_ms": args.poll_ms, "failover": [], "throughput": []}
    try:
        for failover_ms, rounds in args.failovers:
            times = failover_rounds(work, failover_ms, rounds, args.poll_ms, rng)
            target = failover_ms + args.poll_ms + 1000
            out["failover"].append({"failover_after_ms": failover_ms, "rounds_ms": times,
                                    "p50_ms": statistics.median(times), "p95_ms": percentile(times, 95),
                                    "target_p95_ms": target})
        cases = [("one printer", "one", 1, None), ("station, in order", "ordered", 3, "ordered"),
                 ("station, spread", "spread", 3, "spread")]
        for label, name, printers, mode in cases:
            if mode:
                stations = {"line": {"printers": ["%s-%d" % (name, i) for i in range(printers)], "mode": mode}}
                path = "/v1/stations/line/jobs"
            else:
                stations, path = {}, "/v1/printers/%s-0/jobs" % name
            result = throughput(work, name, printers, stations, path, args.jobs, args.poll_ms)
            result["case"] = label
            out["throughput"].append(result)
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    print("station_bench: --poll %d ms%s" % (args.poll_ms, " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  fault to the first of its jobs printed on the backup:")
    for f in out["failover"]:
        met = f["p95_ms"] <= f["target_p95_ms"]
        print("    failover_after %5d ms: p50 %7.1f ms, p95 %7.1f ms (%d rounds; target p95 <= %d ms: %s)"
              % (f["failover_after_ms"], f["p50_ms"], f["p95_ms"], len(f["rounds_ms"]), f["target_p95_ms"],
                 "met" if met else "MISSED"))
    print("  throughput, %d jobs posted from 8 threads:" % args.jobs)
    for t in out["throughput"]:
        print("    %-18s %d printer(s): %6.2f s, %7.1f jobs/s  %s" % (t["case"], t["printers"], t["seconds"],
                                                                    t["jobs_per_s"], t["per_printer"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(out, f, indent=2)
    # A time missed is reported, not failed: the run did its work.
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--poll-ms", type=int, default=500, help="the agent's --poll")
    ap.add_argument("--rounds", type=int, default=20, help="rounds with failover_after 0 (half as many with 5 s)")
    ap.add_argument("--jobs", type=int, default=600, help="jobs of each throughput case")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    args.failovers = [(0, args.rounds), (5000, max(1, args.rounds // 2))]
    if args.smoke:
        args.failovers, args.jobs, args.poll_ms = [(0, 1), (500, 1)], 40, 100
    if not args.host_net and not os.environ.get("ORVAN_STATION_BENCH_NETNS"):
        sys.exit(hold_bench.enter_namespace("ORVAN_STATION_BENCH_NETNS"))
    sys.exit(run(args))


if __name__ == "__main__":
    main()
