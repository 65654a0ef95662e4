"""A database left by the previous release is migrated when the agent starts:
its jobs are kept with their states, the ones still to print are printed,
and new posts carry on after the old ids. A database from a newer release is
refused and left as it was. A clean stop (SIGTERM) and a start on the same
file keep every job too."""

import datetime
import os
import sqlite3
import subprocess
import time

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args, scan, wait_until

# The first release's schema (version 1), as that release wrote it: times in
# whole seconds, no size, key or sent mark.
SCHEMA_V1 = """
CREATE TABLE jobs (
 id INTEGER PRIMARY KEY AUTOINCREMENT,
 printer TEXT NOT NULL,
 state TEXT NOT NULL,
 reason TEXT NOT NULL DEFAULT '',
 attempts INTEGER NOT NULL DEFAULT 0,
 data BLOB NOT NULL,
 created INTEGER NOT NULL,
 updated INTEGER NOT NULL);
CREATE INDEX jobs_by_printer ON jobs(printer, state, id);
PRAGMA user_version = 1;
"""

def parse_rfc3339(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()

def contents(path):
    """The file's schema version, schema and rows: what "left as it was"
    means to the release that wrote it (the agent may switch the journal
    mode, which changes header bytes and nothing else)."""
    c = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return c.execute("PRAGMA user_version").fetchone()[0], list(c.iterdump())
    finally:
        c.close()

class Restart(AgentTestCase):
    def test_previous_schema_is_migrated(self):
        sims = [self.sim("bar"), self.sim("kitchen")]
        tag = new_tag()
        now = int(time.time()) - 3600
        # (id, printer, state, reason, attempts, job number, state after the start, attempts after)
        rows = [(3, "bar", "queued", "", 0, 1, "printed", 1),
                (5, "bar", "held", "paper-end", 0, 2, "printed", 1),
                (8, "kitchen", "sending", "", 1, 3, "printed", 2),
                (9, "kitchen", "printed", "", 1, 4, "printed", 1),
                (11, "bar", "failed", "max-attempts: connection refused", 3, 5, "failed", 3),
                (12, "kitchen", "canceled", "", 0, 6, "canceled", 0),
                (14, "kitchen", "queued", "", 0, 7, "printed", 1)]
        db = self.db("v1.db")
        c = sqlite3.connect(db)
        try:
            c.executescript(SCHEMA_V1)
            for i, (job_id, printer, state, reason, attempts, n, _, _) in enumerate(rows):
                c.execute("INSERT INTO jobs (id, printer, state, reason, attempts, data, created, updated)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          (job_id, printer, state, reason, attempts, job_bytes(tag, n), now + i, now + i + 1))
            c.commit()
        finally:
            c.close()

        agent = self.agent(["--db", db, "--poll", "100"] + printer_args(sims))
        for job_id, printer, _, _, _, n, final, attempts in rows:
            with self.subTest(job=job_id):
                done = agent.wait_job(job_id, lambda j: j["state"] not in ("queued", "held", "sending"), "an end")
                self.assertEqual((done["printer"], done["state"], done["attempts"]), (printer, final, attempts), done)
                self.assertEqual(done["bytes"], len(job_bytes(tag, n)), done)
                self.assertIsNone(done["idempotency_key"], done)
                # The old seconds, read as seconds.
                i = [r[0] for r in rows].index(job_id)
                self.assertEqual(int(parse_rfc3339(done["created"])), now + i, done)
                if final in ("failed", "canceled"):
                    self.assertEqual(done["reason"], rows[i][3], done)
                # The one found half-sent goes out again, and says so.
                self.assertEqual(done["sent_once"], rows[i][2] == "sending", done)
        for sim in sims:
            want = sorted(r[5] for r in rows if r[1] == sim.name and r[2] in ("queued", "held", "sending"))
            wait_until(lambda: len(sim.job_files()) >= len(want), "the old jobs printed on %s" % sim.name)
            got = [n for n, whole in scan(sim.job_contents(), tag) if whole]
            # In the order the old file accepted them.
            self.assertEqual(got, want, sim.name)

        # New jobs come after the old ids, keyed and listed with the old.
        s, job, _ = agent.post_job("bar", job_bytes(tag, 20), key="after-migration")
        self.assertEqual(s, 201, job)
        self.assertGreater(job["id"], max(r[0] for r in rows))
        listed = [j["id"] for j in agent.jobs("limit=1000")]
        self.assertEqual(listed, sorted([r[0] for r in rows] + [job["id"]], reverse=True))

        self.assertEqual(agent.stop(), 0)
        c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            version = c.execute("PRAGMA user_version").fetchone()[0]
        finally:
            c.close()
        self.assertGreater(version, 1)

        # A clean stop and a start on the migrated file keep everything.
        again = self.agent(["--db", db, "--poll", "100"] + printer_args(sims), name="agent-again")
        self.assertEqual([j["id"] for j in again.jobs("limit=1000")], listed)
        s, same, _ = again.post_job("bar", job_bytes(tag, 20), key="after-migration")
        self.assertEqual((s, same["id"]), (200, job["id"]), same)

    def test_newer_schema_is_refused_and_left_alone(self):
        db = self.db("newer.db")
        c = sqlite3.connect(db)
        try:
            c.executescript(SCHEMA_V1.replace("user_version = 1", "user_version = 99"))
            c.execute("INSERT INTO jobs (printer, state, data, created, updated) VALUES ('bar', 'queued', x'00', 1, 1)")
            c.commit()
        finally:
            c.close()
        before = contents(db)
        with open(db, "rb") as f:
            file_before = f.read()
        log_path = os.path.join(self.work, "refused.log")
        with open(log_path, "ab") as err:
            r = subprocess.run([*harness.AGENT_COMMAND, "--db", db, "--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=err, timeout=30)
        with open(log_path, "rb") as f:
            message = f.read().decode("utf-8", "replace")
        self.assertNotEqual(r.returncode, 0, message)
        self.assertNotIn(b"listening on", r.stdout)
        self.assertIn("99", message)
        self.assertEqual(contents(db), before)
        # Not even the journal mode is changed: the newer agent finds its file as it left it.
        with open(db, "rb") as f:
            self.assertEqual(f.read(), file_before)

if __name__ == "__main__":
    harness.main()
