"""dlx_download_to_file against real HTTP peers on loopback."""

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from peers.dlx_server import DlxServer, Reply, redirect_chain
from support import env_with, free_port, invoke, invoke_as_user, invoke_error, invoke_ok

PROXY_VARS = {name: None for name in ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"]}
UNAUTHORIZED = "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig"


def download(url, output_dir, filename, headers=None, timeout=120, take_up_finished=None):
    args = {"url": url, "outputDir": str(output_dir), "filename": filename}
    if headers is not None:
        args["headers"] = headers
    if take_up_finished is not None:
        args["takeUpFinished"] = take_up_finished
    return invoke("dlx_download_to_file", args, env=env_with(**PROXY_VARS), timeout=timeout)


class DownloadTestCase(unittest.TestCase):
    def setUp(self):
        self.dlx = DlxServer()
        self.addCleanup(self.dlx.stop)
        self.tmp = Path(tempfile.mkdtemp(prefix="download-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def assert_no_files(self, folder):
        leftovers = [p for p in folder.rglob("*") if p.is_file()] if folder.exists() else []
        self.assertEqual(leftovers, [])


class Downloads(DownloadTestCase):
    def test_body_is_written_into_a_deep_new_folder_and_the_path_returned(self):
        payload = os.urandom(300_000)
        self.dlx.add("/download/1", Reply(200, payload, content_type="application/zip"))
        target = self.tmp / "a" / "b" / "c"
        answer = download(self.dlx.url("/download/1"), target, "study.zip",
                          headers={"Authorization": "Bearer t"})
        self.assertEqual(answer, {"ok": True, "value": str(target / "study.zip")})
        self.assertEqual((target / "study.zip").read_bytes(), payload)
        self.assertEqual(sorted(p.name for p in target.iterdir()), ["study.zip"])
        seen = self.dlx.requests[-1]
        self.assertEqual((seen.method, seen.header("Authorization"), seen.header("Accept")),
                         ("GET", "Bearer t", "*/*"))

    def test_a_name_taken_by_other_content_keeps_both_and_same_content_replaces(self):
        self.dlx.add("/first", Reply(200, b"first study"))
        self.dlx.add("/second", Reply(200, b"second study"))
        (self.tmp / "taken.zip").mkdir()
        cases = [("/first", "study.zip", "study.zip"),
                 ("/second", "study.zip", "study (2).zip"),
                 ("/first", "study.zip", "study.zip"),
                 ("/second", "study.zip", "study (2).zip"),
                 ("/first", "taken.zip", "taken (2).zip")]
        for path, name, used in cases:
            with self.subTest(path=path, name=name):
                self.assertEqual(download(self.dlx.url(path), self.tmp, name),
                                 {"ok": True, "value": str(self.tmp / used)})
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()),
                         ["study (2).zip", "study.zip", "taken (2).zip", "taken.zip"])
        self.assertEqual((self.tmp / "study.zip").read_bytes(), b"first study")
        self.assertEqual((self.tmp / "study (2).zip").read_bytes(), b"second study")
        self.assertEqual(list((self.tmp / "taken.zip").iterdir()), [])

    def test_containers_are_for_their_owner_only_whatever_the_mask(self):
        self.dlx.add("/d", Reply(200, b"x"))
        old_mask = os.umask(0)
        try:
            answer = download(self.dlx.url("/d"), self.tmp / "new" / "deeper", "f.zip")
        finally:
            os.umask(old_mask)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(stat.S_IMODE((self.tmp / "new/deeper/f.zip").stat().st_mode), 0o600)
        for folder in ("new", "new/deeper"):
            self.assertEqual(stat.S_IMODE((self.tmp / folder).stat().st_mode), 0o700, folder)

    def test_redirects_are_followed_and_authorization_dropped_on_another_host(self):
        other = DlxServer()
        self.addCleanup(other.stop)
        first, _ = redirect_chain([self.dlx, other], 2, Reply(200, b"zip"))
        answer = download(first, self.tmp, "r.zip", headers={"Authorization": "Bearer t"})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((self.tmp / "r.zip").read_bytes(), b"zip")
        self.assertIsNone(other.requests[0].header("Authorization"))

    def test_error_statuses_create_neither_folder_nor_file(self):
        cases = [(404, "HTTP 404"), (401, UNAUTHORIZED), (500, "HTTP 500"), (302, "HTTP 302"),
                 (204, None)]
        for status, text in cases:
            with self.subTest(status=status):
                self.dlx.add("/s", Reply(status, b"nope", content_type="text/html"))
                target = self.tmp / f"new-{status}"
                answer = download(self.dlx.url("/s"), target, "s.zip")
                if text is None:
                    self.assertEqual(answer["value"], str(target / "s.zip"))
                    continue
                self.assertEqual(answer, {"ok": False, "error": text})
                self.assertFalse(target.exists())

    def test_broken_body_leaves_no_file(self):
        self.dlx.add("/broken", Reply(200, b"z" * 200_000, break_after=50_000))
        (self.tmp / "keep.zip").write_bytes(b"previous")
        for name in ("keep.zip", "other.zip"):
            with self.subTest(name=name):
                error = download(self.dlx.url("/broken"), self.tmp, name)["error"]
                self.assertTrue(error.startswith(f"request or response body error for url ({self.dlx.url('/broken')})"), error)
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["keep.zip"])
                self.assertEqual((self.tmp / "keep.zip").read_bytes(), b"previous")

    def test_refused_connection_fails_with_a_sending_error(self):
        port = free_port()
        error = download(f"http://127.0.0.1:{port}/x", self.tmp / "never", "x.zip")["error"]
        self.assertTrue(error.startswith(f"error sending request for url (http://127.0.0.1:{port}/x): "), error)
        self.assertFalse((self.tmp / "never").exists())

    def test_download_slower_than_thirty_seconds_completes(self):
        self.dlx.add("/slow", Reply(200, b"slow zip", stall=3, stall_body=31))
        answer = download(self.dlx.url("/slow"), self.tmp, "slow.zip")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((self.tmp / "slow.zip").read_bytes(), b"slow zip")

    def test_server_accepting_no_connection_fails_after_the_connect_limit(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        # Fill the accept queue so that further connection attempts go unanswered.
        for _ in range(3):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
        time.sleep(0.5)
        started = time.monotonic()
        error = download(f"http://127.0.0.1:{port}/x", self.tmp / "never", "x.zip")["error"]
        self.assertEqual(error, f"error sending request for url (http://127.0.0.1:{port}/x): operation timed out")
        self.assertLess(time.monotonic() - started, 25)
        self.assertFalse((self.tmp / "never").exists())

    def test_filenames_that_leave_the_folder_are_refused_without_writing(self):
        self.dlx.add("/d", Reply(200, b"x"))
        for name in ["../escape.zip", "a/b.zip", "/tmp/abs.zip", "..", ".", ""]:
            with self.subTest(name=name):
                answer = download(self.dlx.url("/d"), self.tmp / "out", name)
                self.assertFalse(answer["ok"])
                self.assertTrue(answer["error"].startswith("Invalid filename"), answer)
        self.assertFalse((self.tmp / "out").exists())
        self.assertFalse((self.tmp / "escape.zip").exists())
        self.assertEqual(self.dlx.requests, [])

    def test_unwritable_folder_gives_the_system_error_text(self):
        blocker = self.tmp / "file"
        blocker.write_bytes(b"")
        # What mkdir and open themselves report, whoever runs the test.
        cases = [(blocker / "sub", "x.zip", "Not a directory (os error 20)"),
                 (blocker / "sub" / "deeper", "x.zip", "Not a directory (os error 20)"),
                 (blocker, "x.zip", "File exists (os error 17)")]
        self.dlx.add("/d", Reply(200, b"x"))
        for target, name, expected in cases:
            with self.subTest(target=target, name=name):
                self.assertEqual(download(self.dlx.url("/d"), target, name),
                                 {"ok": False, "error": expected})
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["file"])
        answer = download(self.dlx.url("/d"), Path("/proc/forbidden"), "x.zip")
        self.assertFalse(answer["ok"])
        # Root writes into read-only folders, so this download runs as an ordinary user.
        locked = self.tmp / "locked"
        locked.mkdir(mode=0o555)
        os.chmod(self.tmp, 0o755)
        args = {"url": self.dlx.url("/d"), "outputDir": str(locked), "filename": "x.zip"}
        answer = invoke("dlx_download_to_file", args, env=env_with(**PROXY_VARS), program=invoke_as_user(self))
        self.assertEqual(answer, {"ok": False, "error": "Permission denied (os error 13)"})
        self.assertEqual(list(locked.iterdir()), [])

    def test_missing_arguments_fail_decoding(self):
        self.assertEqual(invoke_error("dlx_download_to_file", {"url": "http://x/", "outputDir": "/tmp"}),
                         "invalid args `filename` for command `dlx_download_to_file`: "
                         "command dlx_download_to_file missing required key filename")


class NotReady(DownloadTestCase):
    def test_zero_wait_retries_at_once_until_the_container_is_ready(self):
        busy = Reply.json(503, {"timeOutInSeconds": 0})
        self.dlx.add("/d", busy, busy, Reply(200, b"ready"))
        started = time.monotonic()
        answer = download(self.dlx.url("/d"), self.tmp, "d.zip", headers={"X-Try": "1"})
        self.assertEqual(answer["value"], str(self.tmp / "d.zip"))
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(len(self.dlx.requests_to("/d")), 3)
        self.assertTrue(all(r.header("X-Try") == "1" for r in self.dlx.requests))

    def test_ten_not_ready_answers_end_in_http_503(self):
        self.dlx.add("/d", Reply.json(503, {"timeOutInSeconds": 0}))
        answer = download(self.dlx.url("/d"), self.tmp / "out", "d.zip")
        self.assertEqual(answer, {"ok": False, "error": "HTTP 503"})
        self.assertEqual(len(self.dlx.requests_to("/d")), 10)
        self.assertFalse((self.tmp / "out").exists())

    def test_named_wait_is_kept(self):
        self.dlx.add("/d", Reply.json(503, {"timeOutInSeconds": 2}), Reply(200, b"ok"))
        started = time.monotonic()
        self.assertTrue(download(self.dlx.url("/d"), self.tmp, "d.zip")["ok"])
        self.assertGreaterEqual(time.monotonic() - started, 2)

    def test_unusable_wait_falls_back_to_thirty_seconds(self):
        self.dlx.add("/d", Reply(503, b'{"timeOutInSeconds": "5"}', content_type="application/json"),
                     Reply(200, b"ok"))
        started = time.monotonic()
        self.assertTrue(download(self.dlx.url("/d"), self.tmp, "d.zip", timeout=90)["ok"])
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 30)
        self.assertLess(waited, 60)


MARGIN = "davon müssen 64.0 MB frei bleiben"


class FullDisk(DownloadTestCase):
    def mount_tmpfs(self, size):
        mount_point = self.tmp / "small"
        mount_point.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                  str(mount_point)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("this machine does not allow mounting a tmpfs")
        self.addCleanup(subprocess.run, ["umount", str(mount_point)], capture_output=True)
        return mount_point

    def test_an_announced_length_beyond_the_free_space_is_refused_before_the_body(self):
        # The server would stream an exabyte; only its head is read.
        self.dlx.add("/huge", Reply(200, stream_size=1 << 60))
        target = self.tmp / "target"
        answer = download(self.dlx.url("/huge"), target, "huge.zip")
        self.assertFalse(answer["ok"])
        self.assertRegex(answer["error"], r"^Download abgelehnt: der Container braucht 1\.0 EB, "
                                          r"im Zielordner sind nur \d+\.\d [KMGTPE]B frei, "
                                          + MARGIN + "$")
        self.assertEqual(list(target.iterdir()), [])

    def test_a_container_that_does_not_fit_beside_the_margin_is_refused_on_a_small_disk(self):
        mount_point = self.mount_tmpfs("64k")
        self.dlx.add("/big", Reply(200, stream_size=1_000_000))
        answer = download(self.dlx.url("/big"), mount_point, "big.zip")
        self.assertEqual(answer, {"ok": False, "error":
                                  "Download abgelehnt: der Container braucht 976.6 KB, im "
                                  "Zielordner sind nur 64.0 KB frei, " + MARGIN})
        self.assertEqual(list(mount_point.iterdir()), [])

    def test_a_body_of_unannounced_length_stops_at_the_margin_and_leaves_no_file(self):
        # 80 MiB of disk leave 16 MiB beside the margin; the body is 40 MiB.
        mount_point = self.mount_tmpfs("80m")
        self.dlx.add("/endless", Reply(200, stream_size=40 << 20, announce_length=False))
        answer = download(self.dlx.url("/endless"), mount_point, "endless.zip")
        self.assertFalse(answer["ok"])
        self.assertRegex(answer["error"], r"^Download abgebrochen: nach 1\d\.\d MB ist im "
                                          r"Zielordner nur noch 6\d\.\d MB frei, " + MARGIN + "$")
        self.assertEqual(list(mount_point.iterdir()), [])


class WorkFolder(DownloadTestCase):
    def test_a_work_folder_swapped_for_a_link_after_it_was_prepared_is_not_written_through(self):
        work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.tmp / "root")}))
        self.assertEqual(work.name, "dlx-tmp")
        elsewhere = self.tmp / "elsewhere"
        elsewhere.mkdir()
        work.rmdir()
        work.symlink_to(elsewhere)
        self.dlx.add("/study", Reply(200, b"PK study"))
        answer = download(self.dlx.url("/study"), work, "study.zip")
        self.assertEqual(answer, {"ok": False, "error":
                                  f"Arbeitsordner {work} ist nicht sicher: er ist ein symbolischer "
                                  "Verweis"})
        self.assertEqual(list(elsewhere.iterdir()), [])

    def test_a_prepared_work_folder_takes_the_download(self):
        work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.tmp / "root")}))
        self.dlx.add("/study", Reply(200, b"PK study"))
        self.assertEqual(download(self.dlx.url("/study"), work, "study.zip"),
                         {"ok": True, "value": str(work / "study.zip")})
        self.assertEqual((work / "study.zip").read_bytes(), b"PK study")

    def test_a_run_taken_up_again_takes_the_container_a_killed_run_finished_under_its_name(self):
        # The server packs each container anew: a second download is other bytes.
        self.dlx.add("/study", Reply(200, b"PK packed again"))
        elsewhere = self.tmp / "elsewhere.zip"
        elsewhere.write_bytes(b"PK not ours")
        cases = [  # what lies under the name, the name the answer gives, requests made
            ("finished", "study.zip", 0),
            ("nothing", "study.zip", 1),
            ("link", "study (2).zip", 1),
            ("folder", "study (2).zip", 1),
        ]
        for lying, used, requests in cases:
            with self.subTest(lying=lying):
                work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.tmp / lying)}))
                if lying == "finished":
                    (work / "study.zip").write_bytes(b"PK finished before the kill")
                elif lying == "link":
                    (work / "study.zip").symlink_to(elsewhere)
                elif lying == "folder":
                    (work / "study.zip").mkdir()
                before = len(self.dlx.requests)
                self.assertEqual(download(self.dlx.url("/study"), work, "study.zip",
                                          take_up_finished=True),
                                 {"ok": True, "value": str(work / used)})
                self.assertEqual(len(self.dlx.requests) - before, requests)
                expected = b"PK finished before the kill" if requests == 0 else b"PK packed again"
                self.assertEqual((work / used).read_bytes(), expected)
        self.assertEqual(elsewhere.read_bytes(), b"PK not ours")

    def test_a_folder_below_the_work_folder_is_reached_through_it(self):
        # A run's container goes into a folder of its own below the work folder; that
        # folder is made private, and a work folder swapped for a link since it was
        # prepared is not written through, nor is a container there taken up.
        self.dlx.add("/study", Reply(200, b"PK study"))
        work = Path(invoke_ok("prepare_work_dir", {"parentDir": str(self.tmp / "root")}))
        own = work / "run-3..study-7"
        self.assertEqual(download(self.dlx.url("/study"), own, "study.zip"),
                         {"ok": True, "value": str(own / "study.zip")})
        self.assertEqual((own / "study.zip").read_bytes(), b"PK study")
        self.assertEqual(stat.S_IMODE(own.stat().st_mode), 0o700)

        elsewhere = self.tmp / "elsewhere"
        (elsewhere / own.name).mkdir(parents=True)
        (elsewhere / own.name / "study.zip").write_bytes(b"PK planted")
        shutil.rmtree(work)
        work.symlink_to(elsewhere)
        refused = {"ok": False,
                   "error": f"Arbeitsordner {work} ist nicht sicher: er ist ein symbolischer Verweis"}
        for take_up in (False, True):
            with self.subTest(take_up=take_up):
                self.assertEqual(download(self.dlx.url("/study"), own, "study.zip",
                                          take_up_finished=take_up), refused)
        self.assertEqual(sorted(p.name for p in (elsewhere / own.name).iterdir()), ["study.zip"])
        self.assertEqual((elsewhere / own.name / "study.zip").read_bytes(), b"PK planted")


if __name__ == "__main__":
    unittest.main()
