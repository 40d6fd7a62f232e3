"""Calls that name a job through tarvolin-invoke: progress lines on standard error, and
a cancel byte on DEDERU_CANCEL_FD, for the download, the extraction, the media scan and
the send, against real peers (an HTTP server on loopback) and the scriptable node."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

from peers.fake_scp import FakeScp
from support import INVOKE, invoke
from support.dicom_data import make_image

CANCELLED = "Abgebrochen"


def run_job(command, args, cancel_when=None, cancel_first=False, timeout=60):
    """Runs `command` as job "job-1"; writes the cancel byte once `cancel_when(events)`
    holds (or at once). Returns the answer, the progress events and the seconds from the
    cancel to the answer."""
    reader, writer = os.pipe()
    proc = subprocess.Popen([str(INVOKE), command, json.dumps({**args, "jobId": "job-1"})],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            pass_fds=(reader,), env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
    os.close(reader)
    events, other = [], []
    cancelled_at = []

    def cancel():
        if not cancelled_at:
            cancelled_at.append(time.monotonic())
            os.write(writer, b"c")

    if cancel_first:
        cancel()
    for line in proc.stderr:
        if line.startswith("progress "):
            events.append(json.loads(line[len("progress "):]))
            if cancel_when is not None and cancel_when(events):
                cancel()
        else:
            other.append(line)
    out = proc.communicate(timeout=timeout)[0]
    os.close(writer)
    answer = json.loads(out)
    took = time.monotonic() - cancelled_at[0] if cancelled_at else None
    assert other == [], other
    return answer, events, took


class SlowServer:
    """Serves `size` bytes in 4 KiB pieces with a pause after each, announcing the length
    unless told not to; /busy answers 503 asking for a wait of 30 s."""

    def __init__(self, size, pause, announce=True):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/busy":
                    body = b'{"timeOutInSeconds": 30}'
                    self.send_response(503)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                if announce:
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                sent = 0
                try:
                    while sent < size and not outer.stopping.is_set():
                        piece = min(4096, size - sent)
                        self.wfile.write(b"x" * piece)
                        sent += piece
                        time.sleep(pause)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.stopping = threading.Event()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class JobTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="jobs-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)


class DownloadJob(JobTestCase):
    def download(self, url, **kwargs):
        args = {"url": url, "outputDir": str(self.dir / "out"), "filename": "c.zip"}
        return run_job("dlx_download_to_file", args, **kwargs)

    def test_progress_climbs_to_the_announced_length_and_the_result_is_unchanged(self):
        with SlowServer(400 * 1024, 0.005) as server:
            started = time.monotonic()
            answer, events, _ = self.download(server.url + "/c")
            seconds = time.monotonic() - started
            plain = invoke("dlx_download_to_file", {"url": server.url + "/c",
                                                    "outputDir": str(self.dir / "plain"),
                                                    "filename": "c.zip"})
        self.assertEqual(answer, {"ok": True, "value": str(self.dir / "out" / "c.zip")})
        self.assertTrue(plain["ok"])
        self.assertGreaterEqual(len(events), 3)
        done = [e["done"] for e in events]
        self.assertEqual(done, sorted(done))
        self.assertEqual(events[-1], {"jobId": "job-1", "phase": "download", "done": 400 * 1024,
                                      "total": 400 * 1024, "name": ""})
        # At most about ten a second over the time the download really took (100 chunks
        # would each be an event without the throttle), with the first and last always.
        self.assertLessEqual(len(events), seconds * 10 + 3)

    def test_an_unannounced_length_is_reported_as_unknown(self):
        with SlowServer(64 * 1024, 0, announce=False) as server:
            answer, events, _ = self.download(server.url + "/c")
        self.assertTrue(answer["ok"])
        self.assertEqual({e["total"] for e in events}, {None})
        self.assertEqual(events[-1]["done"], 64 * 1024)

    def test_cancel_in_flight_ends_the_download_at_once_and_leaves_no_file(self):
        with SlowServer(10 * 1024 * 1024, 0.05) as server:
            answer, events, took = self.download(server.url + "/c",
                                                 cancel_when=lambda events: len(events) >= 2)
        self.assertEqual(answer, {"ok": False, "error": CANCELLED})
        self.assertLess(took, 5)
        self.assertEqual(list((self.dir / "out").iterdir()), [])

    def test_cancel_ends_the_wait_for_a_container_that_is_not_ready(self):
        with SlowServer(0, 0) as server:
            started = time.monotonic()
            reader, writer = os.pipe()
            args = {"url": server.url + "/busy", "outputDir": str(self.dir / "out"),
                    "filename": "c.zip", "jobId": "job-1"}
            proc = subprocess.Popen([str(INVOKE), "dlx_download_to_file", json.dumps(args)],
                                    stdout=subprocess.PIPE, text=True, pass_fds=(reader,),
                                    env={**os.environ, "DEDERU_CANCEL_FD": str(reader)})
            os.close(reader)
            time.sleep(1)
            os.write(writer, b"c")
            out = proc.communicate(timeout=20)[0]
            os.close(writer)
        self.assertEqual(json.loads(out), {"ok": False, "error": CANCELLED})
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse((self.dir / "out").exists())


class ExtractAndScanJobs(JobTestCase):
    def test_extraction_reports_files_of_the_container_and_stops_between_entries(self):
        zip_path = self.dir / "c.zip"
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as z:
            z.writestr("DICOM/", b"")
            for i in range(300):
                z.writestr(f"DICOM/F{i:04d}", os.urandom(256 * 1024))
        answer, events, _ = run_job("extract_dicom_zip",
                                    {"zipPath": str(zip_path), "outputDir": str(self.dir / "a")})
        self.assertEqual(answer, {"ok": True, "value": []})
        self.assertEqual(events[-1], {"jobId": "job-1", "phase": "extract", "done": 300,
                                      "total": 300, "name": ""})

        answer, events, _ = run_job("extract_dicom_zip",
                                    {"zipPath": str(zip_path), "outputDir": str(self.dir / "b")},
                                    cancel_when=lambda events: True)
        self.assertEqual(answer, {"ok": False, "error": CANCELLED})
        written = list((self.dir / "b" / "DICOM").iterdir())
        self.assertLess(len(written), 300)
        # Whole entries only: no temporary file is left behind.
        self.assertTrue(all(f.name.startswith("F") and f.stat().st_size == 256 * 1024
                            for f in written), [f.name for f in written])

    def test_a_cancel_that_comes_before_the_call_starts_stops_it_before_any_entry(self):
        zip_path = self.dir / "c.zip"
        with zipfile.ZipFile(zip_path, "w") as z:
            z.writestr("F1", b"x")
        answer, _, _ = run_job("extract_dicom_zip",
                               {"zipPath": str(zip_path), "outputDir": str(self.dir / "a")},
                               cancel_first=True)
        self.assertEqual(answer, {"ok": False, "error": CANCELLED})
        self.assertEqual(list((self.dir / "a").iterdir()), [])

    def test_the_scan_counts_the_files_it_looks_at_and_can_be_stopped(self):
        medium = self.dir / "medium"
        (medium / "sub").mkdir(parents=True)
        make_image(medium / "sub" / "IM1")
        for i in range(40):
            (medium / f"note{i}.txt").write_text("x")
        answer, events, _ = run_job("scan_media_for_dicom", {"path": str(medium)})
        self.assertTrue(answer["ok"])
        self.assertEqual([f["name"] for f in answer["value"]], ["IM1"])
        self.assertEqual(events[-1], {"jobId": "job-1", "phase": "scan", "done": 41,
                                      "total": 41, "name": ""})
        answer, _, _ = run_job("scan_media_for_dicom", {"path": str(medium)}, cancel_first=True)
        self.assertEqual(answer, {"ok": False, "error": CANCELLED})


class SendJob(JobTestCase):
    def test_cancel_lets_the_file_on_the_wire_finish_and_then_releases(self):
        files = []
        for i in range(5):
            files.append(str(self.dir / f"IM{i}"))
            make_image(files[-1], seed=i)
        request = {"files": files, "aet": "PACS", "host": "127.0.0.1"}
        # Each answer comes a second late: the cancel arrives while the second file waits.
        def second_file_waits(events):
            if events[-1]["done"] != 1:
                return False
            deadline = time.monotonic() + 5
            while len(scp.messages) < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            return True

        with FakeScp(responses=[("delay", 1.0, 0)] * 5) as scp:
            answer, events, _ = run_job(
                "dicom_send", {"request": {**request, "port": scp.port}},
                cancel_when=second_file_waits)
        self.assertEqual(answer, {"ok": True, "value": {"sent": 2, "failed": 0, "errors": []}})
        self.assertEqual(len(scp.messages), 2)
        self.assertEqual(scp.endings, ["release"])
        # The first file starts, then ends, named with its outcome in the list.
        self.assertEqual([(e["done"], e["name"]) for e in events[:2]], [(0, files[0]), (1, files[0])])
        self.assertEqual([end for e in events for end in e.get("ended", [])], [
            {"index": 0, "path": files[0], "sent": True, "error": None},
            {"index": 1, "path": files[1], "sent": True, "error": None}])
        self.assertEqual({k: v for k, v in events[-1].items() if k != "ended"},
                         {"jobId": "job-1", "phase": "send", "done": 2, "total": 5, "name": ""})

    def test_a_send_not_cancelled_answers_as_without_a_job(self):
        files = []
        for i in range(3):
            files.append(str(self.dir / f"IM{i}"))
            make_image(files[-1], seed=i)
        with FakeScp() as scp:
            request = {"files": files + [str(self.dir / "missing")], "aet": "PACS",
                       "host": "127.0.0.1", "port": scp.port}
            with_job, events, _ = run_job("dicom_send", {"request": request})
            without = invoke("dicom_send", {"request": request})
        self.assertEqual(with_job, without)
        self.assertEqual(with_job["value"]["sent"], 3)
        self.assertEqual(events[-1]["done"], 4)


if __name__ == "__main__":
    unittest.main()
