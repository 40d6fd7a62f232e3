"""dlx_download_to_file against servers that stop sending: sixty seconds without a byte
end the download, a slow but moving one completes. The cases run side by side, so the
whole file takes about as long as one stall."""

import shutil
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from peers.dlx_server import DlxServer, Reply
from support import env_with, invoke

PROXY_VARS = {name: None for name in ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"]}
STALLED = "Download abgebrochen: 60 s lang keine Daten empfangen"


class StalledDownloads(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.addCleanup(self.dlx.stop)
        self.tmp = Path(tempfile.mkdtemp(prefix="download-stall-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def timed_download(self, path, folder):
        started = time.monotonic()
        answer = invoke("dlx_download_to_file",
                        {"url": self.dlx.url(path), "outputDir": str(self.tmp / folder),
                         "filename": "study.zip"},
                        env=env_with(**PROXY_VARS), timeout=200)
        return answer, time.monotonic() - started

    def test_sixty_silent_seconds_fail_and_a_trickle_completes(self):
        body = bytes(range(256)) * 64
        # The head and a part of the body, then silence for longer than the limit.
        self.dlx.add("/stalled", Reply(200, body, pause_after=5000, pause=80))
        # No head at all.
        self.dlx.add("/silent", Reply(200, body, stall=80))
        # One byte every nine seconds: slower than the limit in total, never silent for it.
        self.dlx.add("/trickle", Reply(200, b"12345678", trickle=9))
        (self.tmp / "stalled").mkdir()
        (self.tmp / "stalled" / "study.zip").write_bytes(b"previous")

        with ThreadPoolExecutor(max_workers=3) as pool:
            runs = {path: pool.submit(self.timed_download, path, path.strip("/"))
                    for path in ("/stalled", "/silent", "/trickle")}
            results = {path: run.result() for path, run in runs.items()}

        for path in ("/stalled", "/silent"):
            with self.subTest(path=path):
                answer, took = results[path]
                self.assertEqual(answer, {"ok": False, "error": STALLED})
                self.assertGreaterEqual(took, 59)
        self.assertEqual([p.name for p in (self.tmp / "stalled").iterdir()], ["study.zip"])
        self.assertEqual((self.tmp / "stalled" / "study.zip").read_bytes(), b"previous")
        self.assertFalse((self.tmp / "silent").exists())

        answer, took = results["/trickle"]
        self.assertEqual(answer, {"ok": True, "value": str(self.tmp / "trickle" / "study.zip")})
        self.assertEqual((self.tmp / "trickle" / "study.zip").read_bytes(), b"12345678")
        self.assertGreater(took, 70)


if __name__ == "__main__":
    unittest.main()
