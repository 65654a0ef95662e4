"""A real PostgreSQL for the dispatcher's tests and benchmark: Debian's
server started as a plain process (initdb and pg_ctl) in a temporary folder
of its own, on a loopback port and a Unix socket in that folder. As root it
runs as the user nobody, since the server refuses root. A role and a
database for the dispatchers, with a password, as docs/cloud.md sets them up.
"""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

ROLE, PASSWORD, DATABASE = "orvan", "s3cret-pw-for-tests", "orvan"


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    if not found:
        raise AssertionError("no %s under /usr/lib/postgresql (postgresql; scripts/install-deps.sh)" % name)
    return found[-1]


def free_port():
    # A busy machine may have its ephemeral ports taken for a moment.
    for _ in range(50):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    raise AssertionError("no free port on 127.0.0.1")


class Postgres:
    """One server: start() makes and starts it, restart() is a fast
    shutdown and a start, stop() ends it; the folder goes with close()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvan-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "server.log")
        self.port = free_port()
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.dir, 0o755)
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write("admin-pw\n")
        if self.user:
            os.chown(pwfile, self.user.pw_uid, self.user.pw_gid)
        self.run([pg_bin("initdb"), "-D", self.data, "-U", "postgres", "--pwfile", pwfile, "--auth-local=trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--no-instructions"])

    def run(self, argv, check=True, timeout=120):
        if self.user:
            argv = ["runuser", "-u", self.user.pw_name, "--"] + argv
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout, cwd=self.dir)
        if check and r.returncode != 0:
            raise AssertionError("%s failed (%d): %s" % (argv, r.returncode, r.stdout.decode("utf-8", "replace")))
        return r

    def start(self):
        # The port was free when chosen, but another server started beside
        # this one (tests in parallel) may have taken it since: another.
        for attempt in range(5):
            r = self.run([pg_bin("pg_ctl"), "-D", self.data, "-l", self.log_path, "-w", "-t", "60", "-o",
                          "-k %s -c listen_addresses=127.0.0.1 -p %d -c max_connections=200" % (self.dir, self.port),
                          "start"], check=False)
            if r.returncode == 0:
                return self
            log = self.log()
            if "could not bind" not in log and "already in use" not in log:
                break
            self.port = free_port()
        raise AssertionError("the PostgreSQL server did not start: %s\n%s"
                             % (r.stdout.decode("utf-8", "replace"), self.log()))

    def setup(self):
        """The dispatchers' role and database, as docs/cloud.md makes them."""
        self.sql("CREATE ROLE %s LOGIN PASSWORD '%s'" % (ROLE, PASSWORD))
        self.sql("CREATE DATABASE %s OWNER %s" % (DATABASE, ROLE))
        return self

    def sql(self, statement, database="postgres"):
        r = self.run([pg_bin("psql"), "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-d", database,
                      "-v", "ON_ERROR_STOP=1", "-At", "-c", statement])
        return r.stdout.decode("utf-8", "replace").strip()

    def url(self, user=ROLE, password=PASSWORD, database=DATABASE):
        return "postgresql://%s:%s@127.0.0.1:%d/%s" % (user, password, self.port, database)

    def stop(self, mode="fast"):
        self.run([pg_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"], check=False)

    def restart(self):
        self.run([pg_bin("pg_ctl"), "-D", self.data, "-m", "fast", "-w", "-t", "60", "-l", self.log_path, "-o",
                  "-k %s -c listen_addresses=127.0.0.1 -p %d -c max_connections=200" % (self.dir, self.port),
                  "restart"])

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return ""

    def close(self):
        self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
