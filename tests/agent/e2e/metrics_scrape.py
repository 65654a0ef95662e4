"""A /metrics scrape as the tests read it: the text checked by
`promtool check metrics` (Debian's prometheus package), then parsed into
{(name, ((label, value), ...)): value}, the labels sorted. Shared by the
agent's, the dispatcher's and the Prometheus tests."""

import http.client
import re
import shutil
import subprocess

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"

_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$)')


def unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            n = value[i + 1]
            out.append({"n": "\n", "\\": "\\", '"': '"'}.get(n, "\\" + n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse(text):
    """The samples of TEXT; raises on a line that is neither a comment nor
    a sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise AssertionError("not a sample line: %r" % line)
        labels = []
        body = m.group(3) or ""
        pos = 0
        while pos < len(body):
            lm = _LABEL.match(body, pos)
            if not lm:
                raise AssertionError("bad labels in %r" % line)
            labels.append((lm.group(1), unescape(lm.group(2))))
            pos = lm.end()
        samples[(m.group(1), tuple(sorted(labels)))] = float(m.group(4))
    return samples


def check(text):
    """promtool's verdict on TEXT: raises with its words unless it passes."""
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if r.returncode != 0:
        raise AssertionError("promtool check metrics refused the scrape: %s\n%s"
                             % (r.stdout.decode("utf-8", "replace"), text[:2000]))


def fetch(host, port, headers=None, timeout=30):
    """(status, content type, body text) of GET /metrics."""
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        c.request("GET", "/metrics", headers=dict(headers or {}))
        r = c.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read().decode("utf-8")
    finally:
        c.close()


def scrape(host, port, headers=None):
    """One checked scrape, parsed."""
    status, ctype, text = fetch(host, port, headers)
    if status != 200:
        raise AssertionError("GET /metrics answered %d: %s" % (status, text[:300]))
    if not ctype.startswith("text/plain; version=0.0.4"):
        raise AssertionError("GET /metrics answered as %r" % ctype)
    check(text)
    return parse(text)


def wait_scrape(host, port, predicate, what, wait_until, headers=None):
    """Scrapes until PREDICATE accepts a scrape, which it returns; fails
    with WHAT and the last scrape (its buckets left out) when the time of
    WAIT_UNTIL (the harness's) runs out."""
    last = {}

    def check():
        last["s"] = scrape(host, port, headers)
        return predicate(last["s"])
    try:
        wait_until(check, what, interval=0.1)
    except AssertionError as e:
        raise AssertionError("%s; last scrape: %s" % (e, sorted(
            (k, v) for k, v in last.get("s", {}).items() if not k[0].endswith("_bucket"))))
    return last["s"]


def value(samples, name, **labels):
    """The value of the sample NAME with exactly LABELS; None when absent."""
    return samples.get((name, tuple(sorted(labels.items()))))


def series(samples, name):
    """Every (labels as a dict, value) of NAME."""
    return [(dict(k[1]), v) for k, v in samples.items() if k[0] == name]
