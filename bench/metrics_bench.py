#!/usr/bin/env python3
"""How fast a printer's fault becomes a firing alert in a real Prometheus,
and what /metrics costs the agent.

  alert:      PRINTERS simulated printers (half of them idle, the others
              given a job every second) behind one orvan-agent at its default
              2 s poll; Debian's Prometheus scrapes it and evaluates the
              shipped rules as they are (res/prometheus/orvan-alerts.yml,
              OrvanPrinterPaperOut: for 30s) every 15 s. Each printer's paper
              runs out once, at a random moment within WINDOW seconds.
              Reported: p50, p95 and the worst of the time from the fault to
              the alert's firing, and what each part adds:
                poll     fault -> the agent's /metrics shows it (read here
                         every 100 ms);
                scrape   -> the first sample of 1 in Prometheus (its
                         timestamp: the scrape that took it);
                eval     -> the alert pending (its activeAt: the evaluation
                         that saw it);
                for      -> the first firing ALERTS sample.
              The worst case is 2 + 15 + 15 + 30 = 62 s; the target p95 <= 60.
  throughput: jobs per second through the agent with /metrics scraped every
              second against the same rounds unscraped, in alternating
              random order; the median of the pairs' ratios (target >= 0.97).

Runs inside a network namespace of its own (unshare -rn) unless --host-net.
--smoke: a token run with shortened waits that shows everything runs; its
figures mean nothing. Writes the figures as JSON with --out.

  bench/metrics_bench.py --agent build/tools/agent/orvan-agent \\
      --sim build/tools/orvan-printer-sim --prometheus /usr/bin/prometheus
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "agent", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "prometheus"))
import agent_bench  # noqa: E402
import harness  # noqa: E402
from metrics_scrape import fetch, parse  # noqa: E402
import prometheus_harness as ph  # noqa: E402


def percentile(values, p):
    return agent_bench.percentile(values, p)


def post(agent, printer, body):
    c = agent_bench.Poster(agent.host, agent.port)
    try:
        return c.post("/v1/printers/%s/jobs" % printer, body)
    finally:
        c.close()


def alert_run(args, work):
    interval = "1s" if args.smoke else "15s"
    sims = [harness.Sim(work, "p%02d" % i) for i in range(args.printers)]
    agent = None
    prom = None
    stop = threading.Event()
    threads = []
    try:
        cmd = [args.agent, "--db", os.path.join(work, "alert.db"), "--listen", "127.0.0.1:0", "--log-level", "quiet",
               *harness.printer_args(sims)]
        agent = agent_bench.Agent(cmd, work, "alert-agent.log")
        rules = open(ph.RULES).read()
        if args.smoke:
            rules = ph.shortened_rules(rules, wait="2s")
        config = ph.scrape_config([("%s:%d" % (agent.host, agent.port), {"shop": "bench"})], [], interval)
        config = config.replace("  - job_name: orvan-dispatch\n    static_configs:\n      - targets: []\n", "")
        prom = ph.Prometheus(work, config, rules)
        harness.wait_until(lambda: [v for _, v in prom.query('up{job="orvan-agent"}')] == [1], "the target up",
                           seconds=120, interval=0.5)
        busy = [s.name for s in sims[: args.printers // 2]]

        def feed(name):
            n = 0
            while not stop.wait(1.0):
                post(agent, name, agent_bench.job(n, 400))
                n += 1
        threads = [threading.Thread(target=feed, args=(name,), daemon=True) for name in busy]
        for t in threads:
            t.start()

        rng = random.Random(args.seed)
        start = time.time()
        plan = sorted((start + rng.uniform(0, args.window), s) for s in sims)
        fault_at, seen_at, active_at = {}, {}, {}
        pending = list(plan)
        deadline = start + args.window + 120
        while time.time() < deadline:
            now = time.time()
            while pending and pending[0][0] <= now:
                _, s = pending.pop(0)
                s.set_state("paper-end")
                fault_at[s.name] = time.time()
            status, _, text = fetch(agent.host, agent.port)
            if status == 200:
                samples = parse(text)
                for name in fault_at:
                    if name not in seen_at and samples.get(
                            ("orvan_agent_printer_condition",
                             (("condition", "paper_end"), ("printer", name)))) == 1:
                        seen_at[name] = time.time()
            for a in prom.alerts():
                if a["labels"].get("alertname") == "OrvanPrinterPaperOut":
                    active_at.setdefault(a["labels"]["printer"], a["activeAt"])
            firing = prom.query('ALERTS{alertname="OrvanPrinterPaperOut",alertstate="firing"}')
            if not pending and len(firing) == len(sims):
                break
            time.sleep(0.1)
        else:
            raise SystemExit("not every alert fired within %d s of the window" % (deadline - start - args.window))
        look = "%ds" % (int(time.time() - start) + 60)
        rows = []
        for s in sims:
            name = s.name
            sample = first_time(prom, 'orvan_agent_printer_condition{printer="%s",condition="paper_end"}[%s]'
                                % (name, look), 1)
            fired = first_time(prom, 'ALERTS{alertname="OrvanPrinterPaperOut",alertstate="firing",printer="%s"}[%s]'
                               % (name, look), 1)
            active = rfc3339_seconds(active_at[name])
            rows.append({"printer": name, "busy": name in busy, "fault": fault_at[name],
                         "poll": seen_at[name] - fault_at[name], "scrape": sample - seen_at[name],
                         "eval": active - sample, "for": fired - active, "total": fired - fault_at[name]})
        return rows
    finally:
        stop.set()
        for t in threads:
            t.join(5)
        if prom:
            prom.stop()
        if agent:
            agent.stop()
        for s in sims:
            s.stop()


def first_time(prom, expr, want):
    """The timestamp of the first raw sample of EXPR's range equal to WANT."""
    result = prom.api("query", query=expr)["result"]
    times = [float(t) for r in result for t, v in r["values"] if float(v) == want]
    if not times:
        raise SystemExit("no sample of %s" % expr)
    return min(times)


def rfc3339_seconds(text):
    # 2027-01-04T08:10:15.123456789Z
    import calendar
    date, _, frac = text.rstrip("Z").partition(".")
    whole = calendar.timegm(time.strptime(date, "%Y-%m-%dT%H:%M:%S"))
    return whole + (float("0." + frac) if frac else 0.0)


def cpu_seconds(pid):
    """User and system CPU seconds of PID so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def throughput_run(args, work):
    sims = agent_bench.Sims(args.sim, work, 4)
    names = ["p%d" % i for i in range(4)]
    cmd = [args.agent, "--db", os.path.join(work, "throughput.db"), "--listen", "127.0.0.1:0", "--log-level", "quiet"]
    cmd += sum((["--printer", "%s=%s" % (n, a)] for n, a in zip(names, sims.addresses)), [])
    agent = agent_bench.Agent(cmd, work, "throughput-agent.log")
    rng = random.Random(args.seed)
    pairs = []
    scrapes = []
    busy_cores = []
    scrape_cpu = []
    try:
        jobs = [agent_bench.job(n, 2048) for n in range(args.jobs)]
        agent_bench.post_all(agent, names, jobs[:200], 16, [])
        for _ in range(args.repeat):
            got = {}
            for scraped in rng.sample([False, True], 2):
                stop = threading.Event()

                def scrape():
                    while not stop.wait(1.0):
                        t0 = time.perf_counter()
                        status, _, _ = fetch(agent.host, agent.port)
                        scrapes.append(time.perf_counter() - t0)
                        if status != 200:
                            raise SystemExit("a scrape answered %d" % status)
                t = threading.Thread(target=scrape, daemon=True) if scraped else None
                if t:
                    t.start()
                cpu0 = cpu_seconds(agent.proc.pid)
                seconds = agent_bench.post_all(agent, names, jobs, 16, [])
                if not scraped:
                    busy_cores.append((cpu_seconds(agent.proc.pid) - cpu0) / seconds)
                stop.set()
                if t:
                    t.join(5)
                got[scraped] = len(jobs) / seconds
            pairs.append({"unscraped": got[False], "scraped": got[True], "ratio": got[True] / got[False]})
        # What one scrape costs the agent, measured on its own: the CPU of
        # back-to-back scrapes of the idle agent (its store now holds every
        # round's jobs), less what it spends idle over as long.
        n = 20 if args.smoke else 200
        cpu0, t0 = cpu_seconds(agent.proc.pid), time.perf_counter()
        for _ in range(n):
            fetch(agent.host, agent.port)
        spent, took = cpu_seconds(agent.proc.pid) - cpu0, time.perf_counter() - t0
        time.sleep(min(took, 10))
        idle = cpu_seconds(agent.proc.pid) - cpu0 - spent
        scrape_cpu.append(max(0.0, spent - idle * took / min(took, 10)) / n)
    finally:
        agent.stop()
        sims.stop()
    return pairs, scrapes, statistics.median(busy_cores), scrape_cpu[0] if scrape_cpu else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--prometheus", default=ph.PROMETHEUS)
    ap.add_argument("--printers", type=int, default=20)
    ap.add_argument("--window", type=float, default=120, help="seconds within which each printer is faulted")
    ap.add_argument("--jobs", type=int, default=40000, help="jobs a throughput round")
    ap.add_argument("--repeat", type=int, default=5, help="throughput pairs")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--skip-alert", action="store_true")
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--host-net", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    ph.PROMETHEUS = args.prometheus
    agent_bench.harness.SIM = harness.SIM = args.sim
    if args.smoke:
        args.printers, args.window, args.jobs, args.repeat = 2, 3, 200, 1
    if not args.host_net and not os.environ.get("ORVAN_AGENT_BENCH_NETNS"):
        sys.exit(agent_bench.enter_namespace())
    work = tempfile.mkdtemp(prefix="orvan-metrics-bench-")
    out = {"smoke": args.smoke}
    if not args.skip_alert:
        rows = alert_run(args, work)
        totals = [r["total"] for r in rows]
        out["alert"] = {"rows": rows, "p50": percentile(totals, 50), "p95": percentile(totals, 95),
                        "max": max(totals),
                        "parts_mean": {k: statistics.mean(r[k] for r in rows) for k in ("poll", "scrape", "eval", "for")},
                        "parts_max": {k: max(r[k] for r in rows) for k in ("poll", "scrape", "eval", "for")}}
        a = out["alert"]
        print("metrics alert: fault -> OrvanPrinterPaperOut firing, %d printers (half busy), 15 s scrape and "
              "evaluation, the shipped rules%s" % (len(rows), " (smoke: 1 s, shortened)" if args.smoke else ""))
        print("  p50 %.1f s  p95 %.1f s  max %.1f s  (target p95 <= 60 s)" % (a["p50"], a["p95"], a["max"]))
        print("  each part, mean (max): " + ", ".join("%s %.1f (%.1f)" % (k, a["parts_mean"][k], a["parts_max"][k])
                                                    for k in ("poll", "scrape", "eval", "for")))
        for busy in (True, False):
            t = [r["total"] for r in rows if r["busy"] == busy]
            print("  %s printers: p50 %.1f s, max %.1f s" % ("busy" if busy else "idle", percentile(t, 50), max(t)))
    if not args.skip_throughput:
        pairs, scrapes, cores, scrape_cpu = throughput_run(args, work)
        ratio = statistics.median(p["ratio"] for p in pairs)
        out["throughput"] = {"pairs": pairs, "ratio": ratio, "scrape_p50_s": percentile(scrapes, 50),
                             "scrapes": len(scrapes), "agent_cores_unscraped": cores, "scrape_cpu_s": scrape_cpu,
                             "scrape_share": scrape_cpu / cores}
        print("metrics throughput: jobs/s scraped every second / unscraped, median of %d pairs: %.3f "
              "(target >= 0.97)" % (len(pairs), ratio))
        print("  " + "; ".join("%.0f / %.0f" % (p["scraped"], p["unscraped"]) for p in pairs) +
              "; a scrape took %.1f ms (p50 of %d)" % (1000 * percentile(scrapes, 50) if scrapes else 0, len(scrapes)))
        print("  one scrape costs the agent %.2f ms of CPU; unscraped it used %.2f cores at full load: a scrape a "
              "second is %.3f%% of its CPU" % (1000 * scrape_cpu, cores, 100 * scrape_cpu / cores))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(out, f, indent=1)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
