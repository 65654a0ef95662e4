"""Previews: GET /v1/jobs/{id}/preview.png draws the job's stored bytes as
the printer would print them, and the picture is, byte for byte, the one
that the Linux `orvanprn render` draws of the same bytes (ORVAN_RENDER_TOOL)
at the same 576 dots, whichever build the agent is. A raw job, a composed
receipt (its QR code and picture too) and a job cut short are drawn; a job
that is not there is a 404."""

import json
import os
import subprocess

import harness
from harness import AgentTestCase, job_bytes, new_tag, printer_args

RENDER_TOOL = os.environ.get("ORVAN_RENDER_TOOL", "")

RECEIPT = {
    "paper": 576,
    "elements": [
        {"text": "THE CORNER CAFE", "align": "center", "bold": True, "size": [2, 2]},
        {"line": ["Flat white", "3.40"]},
        {"line": ["Almond croissant x2", "5.80"]},
        {"rule": "-"},
        {"barcode": "400638133393", "type": "ean13", "height": 60, "text": "below", "align": "center"},
        {"qr": "https://example.com/r/1042", "module": 5, "level": "m", "align": "center"},
        {"text": "Thank you", "font": "b", "underline": True},
        {"feed": 2},
        {"cut": "partial"},
    ],
}


class Preview(AgentTestCase):
    def linux_render(self, data, name):
        if not RENDER_TOOL or not os.access(RENDER_TOOL, os.X_OK):
            self.fail("ORVAN_RENDER_TOOL does not name orvanprn (%r): run through ctest" % RENDER_TOOL)
        job = os.path.join(self.work, name + ".bin")
        with open(job, "wb") as f:
            f.write(data)
        png = os.path.join(self.work, name + ".png")
        r = subprocess.run([RENDER_TOOL, "render", job, "--paper", "576", "-o", png], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            return f.read()

    def test_previews_draw_what_the_renderer_draws(self):
        front = self.sim("front")
        agent = self.agent(["--db", self.db()] + printer_args([front]))
        tag = new_tag()

        cases = [
            ("raw", job_bytes(tag, 1), "application/octet-stream"),
            # Composed by the agent: the preview draws the composed bytes,
            # which the printer received, so those go to orvanprn render.
            ("receipt", json.dumps(RECEIPT).encode(), "application/json"),
            # A raster image whose data stops short of its size.
            ("cut-short", b"\x1b@before the picture\n\x1dv0\x00\x10\x00\x40\x00" + b"\xff" * 100,
             "application/octet-stream"),
        ]
        ids = {}
        for name, body, content_type in cases:
            s, job, _ = agent.post_job("front", body, content_type=content_type)
            self.assertEqual(s, 201, job)
            ids[name] = job["id"]
            # One at a time, so the printer's files come in this order.
            agent.wait_job(job["id"], lambda j: j["state"] == "printed", "job %s printed" % name)
        printed = front.job_contents()
        self.assertEqual(len(printed), len(cases))

        for (name, body, content_type), sent in zip(cases, printed):
            with self.subTest(job=name):
                if content_type != "application/json":
                    self.assertEqual(sent, body)
                status, headers, png = agent.request("GET", "/v1/jobs/%d/preview.png" % ids[name])
                self.assertEqual(status, 200, png[:200])
                self.assertEqual(headers.get("content-type"), "image/png")
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                # The page is the paper's width: 576 dots.
                self.assertEqual(int.from_bytes(png[16:20], "big"), 576)
                want = self.linux_render(sent, name)
                self.assertTrue(png == want, "%s: the preview (%d bytes) differs from orvanprn render (%d bytes)"
                                % (name, len(png), len(want)))

        status, _, body = agent.request("GET", "/v1/jobs/%d/preview.png" % (max(ids.values()) + 100))
        self.assertEqual(status, 404, body)


if __name__ == "__main__":
    harness.main()
