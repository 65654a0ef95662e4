#!/usr/bin/env python3
"""The cloud path's throughput with signing against without, in one run:
two chains of the same size side by side (bench/cloud_bench.py's: a
mosquitto, SHOPS agents with PRINTERS simulators each, one orvan-dispatch),
one with the dispatcher signing every job (--sign-key) and its agents
requiring the signature (--trust-key), one without. Rounds of JOBS raw jobs
of SIZE bytes go through each in a fresh random order, the other chain idle
meanwhile; the clock stops when the dispatcher's record says every job
printed. Reported: signed / unsigned jobs a second, the median of the
rounds' own ratios (target >= 0.95).

Runs inside a network namespace of its own (unshare -rn) unless --host-net.
--smoke: a token amount, only to show that it runs.

  bench/signing_bench.py --agent build/tools/agent/orvan-agent \\
      --sim build/tools/orvan-printer-sim --dispatch build/tools/dispatch/orvan-dispatch
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cloud_bench  # noqa: E402
from agent_bench import job  # noqa: E402


def run(args):
    work = tempfile.mkdtemp(prefix="orvan-signing-bench-")
    rng = random.Random(args.seed)
    chains = {}
    try:
        key = os.path.join(work, "sign.key")
        subprocess.run([args.dispatch, "keygen", "--out", key, "--id", "bench"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30)
        for side in ("signed", "unsigned"):
            folder = os.path.join(work, side)
            os.makedirs(folder)
            chains[side] = cloud_bench.Chain(args, folder, folder, sign_key=key if side == "signed" else None)
        warm = [job(n, args.size) for n in range(min(200, args.jobs))]
        for side, chain in chains.items():
            chain.run_cloud("warm-" + side[0], warm)
        rounds = []
        for r in range(args.repeat):
            jobs = [job(r * args.jobs + n, args.size) for n in range(args.jobs)]
            order = ["signed", "unsigned"]
            rng.shuffle(order)
            seconds = {side: chains[side].run_cloud("r%d-%s" % (r, side[0]), jobs) for side in order}
            rates = {side: len(jobs) / s for side, s in seconds.items()}
            rounds.append({"order": order, "jobs_per_s": rates, "signed_to_unsigned": seconds["unsigned"] / seconds["signed"]})
            print("round %d (%s): signed %6.0f  unsigned %6.0f jobs/s   signed/unsigned %.3f"
                  % (r + 1, " ".join(order), rates["signed"], rates["unsigned"], rounds[-1]["signed_to_unsigned"]),
                  flush=True)
    finally:
        for chain in chains.values():
            chain.stop()
        if not os.environ.get("ORVAN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    result = {"shops": args.shops, "printers_per_shop": args.printers, "threads": args.threads,
              "jobs_per_round": args.jobs, "job_bytes": args.size, "rounds": rounds,
              "signed_jobs_per_s": statistics.median(r["jobs_per_s"]["signed"] for r in rounds),
              "unsigned_jobs_per_s": statistics.median(r["jobs_per_s"]["unsigned"] for r in rounds),
              "signed_to_unsigned": statistics.median(r["signed_to_unsigned"] for r in rounds)}
    print("signing_bench: %d shops x %d printers, %d threads, %d jobs of %d bytes a round, %d rounds%s"
          % (args.shops, args.printers, args.threads, args.jobs, args.size, args.repeat,
             " (smoke: figures mean nothing)" if args.smoke else ""))
    print("  signed %8.0f jobs/s, unsigned %8.0f jobs/s (medians); signed / unsigned %.3f"
          "  (median of the rounds' ratios; target >= 0.95)"
          % (result["signed_jobs_per_s"], result["unsigned_jobs_per_s"], result["signed_to_unsigned"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    cloud_bench.chain_arguments(ap)
    ap.add_argument("--repeat", type=int, default=7, help="rounds")
    args = ap.parse_args()
    if args.smoke:
        args.jobs, args.repeat = 50, 1
    if not args.host_net and not os.environ.get("ORVAN_CLOUD_BENCH_NETNS"):
        return cloud_bench.enter_namespace()
    run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
