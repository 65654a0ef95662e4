"""Debian's Prometheus as a plain process for the tests and the benchmark:
its own configuration, data folder and log in a work folder, listening on a
loopback address of its own; the shipped alert rules, or a copy with
shorter waits; and its HTTP API read through http.client."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent", "e2e"))

from harness import private_address, wait_until  # noqa: E402

PROMETHEUS = os.environ.get("ORVAN_PROMETHEUS") or shutil.which("prometheus") or "/usr/bin/prometheus"
RULES = os.environ.get("ORVAN_RULES") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                       "res", "prometheus", "orvan-alerts.yml")


def shortened_rules(text, wait="3s", stuck_seconds=4, backlog_seconds=4):
    """The shipped rules with every `for` set to WAIT and the five-minute
    ages to the given seconds: the same expressions, on a test's clock."""
    text = re.sub(r"^(\s*for:\s*)\S+\s*$", lambda m: m.group(1) + wait, text, flags=re.M)
    text = text.replace("orvan_agent_oldest_waiting_job_age_seconds{job=\"orvan-agent\"} > 300",
                        "orvan_agent_oldest_waiting_job_age_seconds{job=\"orvan-agent\"} > %d" % stuck_seconds)
    text = text.replace("orvan_dispatch_oldest_pending_job_age_seconds{job=\"orvan-dispatch\"} > 300",
                        "orvan_dispatch_oldest_pending_job_age_seconds{job=\"orvan-dispatch\"} > %d" % backlog_seconds)
    return text


def scrape_config(agents, dispatchers, interval="1s"):
    """A prometheus.yml: AGENTS as [(host:port, {target labels})] under the
    job orvan-agent, DISPATCHERS as [host:port] under orvan-dispatch."""
    lines = ["global:", "  scrape_interval: %s" % interval, "  evaluation_interval: %s" % interval,
             "  scrape_timeout: %s" % interval, "rule_files:", "  - rules.yml", "scrape_configs:",
             "  - job_name: orvan-agent", "    static_configs:"]
    for target, labels in agents:
        lines.append("      - targets: [%s]" % json.dumps(target))
        if labels:
            lines.append("        labels:")
            lines += ["          %s: %s" % (k, json.dumps(v)) for k, v in labels.items()]
    lines += ["  - job_name: orvan-dispatch", "    static_configs:",
              "      - targets: [%s]" % ", ".join(json.dumps(t) for t in dispatchers)]
    return "\n".join(lines) + "\n"


class Prometheus:
    def __init__(self, workdir, config, rules):
        self.dir = os.path.join(workdir, "prometheus")
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(config)
        with open(os.path.join(self.dir, "rules.yml"), "w") as f:
            f.write(rules)
        # A port of its own beside any Prometheus the machine runs (Debian's
        # package starts one on 9090 where it can).
        self.host = private_address()
        with socket.socket() as probe:
            probe.bind((self.host, 0))
            self.port = probe.getsockname()[1]
        self.log_path = os.path.join(self.dir, "log")
        self._log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                [PROMETHEUS, "--config.file", os.path.join(self.dir, "prometheus.yml"),
                 "--storage.tsdb.path", os.path.join(self.dir, "data"), "--storage.tsdb.retention.time", "1h",
                 "--web.listen-address", "%s:%d" % (self.host, self.port)],
                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        except BaseException:
            self._log.close()
            raise
        try:
            wait_until(self._ready, "Prometheus to be ready", interval=0.2)
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("prometheus exited with %s:\n%s" % (self.proc.returncode, self.log()))
        try:
            status, _ = self._get("/-/ready")
            return status == 200
        except OSError:
            return False

    def _get(self, path):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def api(self, path, **params):
        status, body = self._get("/api/v1/" + path + ("?" + urllib.parse.urlencode(params) if params else ""))
        doc = json.loads(body)
        if status != 200 or doc.get("status") != "success":
            raise AssertionError("GET /api/v1/%s: %d %s" % (path, status, body[:300]))
        return doc["data"]

    def query(self, expr):
        """[(labels, value)] of an instant query."""
        return [(r["metric"], float(r["value"][1])) for r in self.api("query", query=expr)["result"]]

    def alerts(self):
        """The alerts as Prometheus holds them now: pending and firing, with
        their labels and annotations."""
        return self.api("alerts")["alerts"]

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return ""

    def stop(self):
        try:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(10)
        finally:
            self._log.close()
