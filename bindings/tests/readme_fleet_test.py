"""The README's Python realtime_status line, run as it stands against the
front counter of the README's own fleet, started as the README starts it:
the fleet's printer answers the real-time status request on its print
port, so the line works on it (the address is the fleet's in place of the
example's, which is no printer's).

Runs inside a network namespace of its own (unshare -rn), where the
fleet's loopback addresses are nobody else's.

    readme_fleet_test.py README SIMULATOR PYTHON_PACKAGE_DIR
(with ORVANPRINT_LIBRARY naming libOrvanPrint.so)"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

EXAMPLE_ADDRESS = "192.0.2.10"


def blocks(text, info):
    return [m.group(1) for m in re.finditer(r"^```" + info + r"\n(.*?)^```\s*$", text, re.S | re.M)]


def fail(why):
    print("readme fleet test: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    readme_path, sim, package = sys.argv[1:4]
    if not os.environ.get("ORVAN_IN_NETNS"):
        if subprocess.run(["unshare", "-rn", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: no network namespace (unshare -rn failed)", file=sys.stderr)
            sys.exit(77)
        env = dict(os.environ, ORVAN_IN_NETNS="1")
        sys.exit(subprocess.run(["unshare", "-rn", sys.executable, *sys.argv], env=env).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    fleet = [b for b in blocks(readme, "sh") if b.startswith("sim=build/tools/orvan-printer-sim\n")]
    if len(fleet) != 1:
        fail("the README has %d fleet blocks, not one" % len(fleet))
    lines = fleet[0].replace("\\\n", " ").splitlines()
    front = [l for l in lines if l.startswith("$sim --address 127.77.0.1 ")]
    if len(front) != 1:
        fail("no front counter in the README's fleet:\n" + fleet[0])
    python_lines = [l for b in blocks(readme, "python") for l in b.splitlines() if "op.realtime_status(" in l]
    if not python_lines:
        fail("the README has no realtime_status line in Python")
    call = python_lines[0].split("#")[0].strip()
    with tempfile.TemporaryDirectory(prefix="orvan-readme-fleet-") as work:
        # The README's line with its own folder and simulator, as a shell
        # would run it; backgrounding and the log redirect are ours.
        words = shlex.split(front[0].replace("/tmp/fleet", work))
        words = [w for w in words if w not in ("&",) and not w.startswith("2>")]
        with open(os.path.join(work, "front.state"), "w") as f:
            f.write("fine\n")
        ready = os.path.join(work, "ready")
        log = open(os.path.join(work, "front.log"), "wb")
        proc = subprocess.Popen([sim, *words[1:], "--ready-file", ready], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if os.path.exists(ready) and os.path.getsize(ready):
                    break
                if proc.poll() is not None:
                    fail("the front counter exited: " + open(log.name).read())
                time.sleep(0.05)
            else:
                fail("the front counter did not start")
            program = "import orvannetprn as op\n%s\nprint(s.hex, s.paper_end)\n" % call.replace(
                EXAMPLE_ADDRESS, "127.77.0.1")
            r = subprocess.run([sys.executable, "-c", program], env=dict(os.environ, PYTHONPATH=package),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            out = r.stdout.decode("utf-8", "replace")
            if r.returncode != 0:
                fail("the README's line failed on the README's fleet:\n%s\n%s" % (program, out))
            words = out.split()
            if len(words) != 2 or not re.fullmatch(r"[0-9A-F]{8}", words[0]) or words[1] != "False":
                fail("four status bytes and no paper end expected, got: " + out)
            print("the README's realtime_status on its fleet's front counter: " + out.strip())
        finally:
            proc.terminate()
            proc.wait(10)
            log.close()


if __name__ == "__main__":
    main()
