"""The journal shared by two program instances on one settings folder, and a journal that
cannot be used for the moment: through tarvolin-invoke, whose runs are held by the
process that calls it (as the page-test harness stands for one window)."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import INVOKE, UNPRIVILEGED_ID, env_with, invoke, invoke_as_user, invoke_error, invoke_ok

HELD = "Dieser Import läuft in einem anderen Fenster."


def media_run_args(folder):
    return {"kind": "media", "mode": "dicom", "destination": "PACS@127.0.0.1:104",
            "source": {"folder": folder},
            "studies": [{"key": "1.2.3", "label": "Muster^Max", "files": [f"{folder}/IM1"]}]}


class TwoWindowsTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.root = Path(self.data.name)
        self.env = env_with(XDG_DATA_HOME=self.root)
        # The second window: its calls come from a shell of their own that lives for
        # each call, as the first window's come from this test.
        self.other = ["sh", "-c", '"$0" "$@"; exit $?', str(INVOKE)]

    def tearDown(self):
        self.data.cleanup()

    def first(self, command, args=None):
        return invoke_ok(command, args or {}, env=self.env)

    def second(self, command, args=None):
        return invoke(command, args or {}, env=self.env, program=self.other)

    def test_a_run_the_first_window_holds_is_not_offered_to_nor_touched_by_the_second(self):
        self.first("journal_open")
        run = self.first("journal_start_run", media_run_args("/cd"))
        study = run["studies"][0]
        file_id = study["files"][0]["fileId"]

        opened = self.second("journal_open")["value"]
        self.assertIsNone(opened["unfinished"])
        self.assertEqual(opened["runningElsewhere"], 1)
        for command, args in [
            ("journal_claim_run", {"runId": run["runId"]}),
            ("journal_set_study", {"studyId": study["studyId"], "state": "discarded", "error": "verworfen"}),
            ("journal_set_files", {"fileIds": [file_id], "state": "discarded", "error": "verworfen"}),
            ("journal_finish_run", {"runId": run["runId"], "state": "discarded"}),
            ("journal_move_to_dir", {"src": "/cd/IM1", "destDir": str(self.root / "err"), "fileId": file_id}),
        ]:
            answer = self.second(command, args)
            self.assertEqual(answer, {"ok": False, "error": HELD}, command)

        # The first window goes on, and its own next start offers its run.
        self.first("journal_set_files", {"fileIds": [file_id], "state": "sent"})
        self.assertEqual(self.first("journal_open")["unfinished"]["runId"], run["runId"])
        self.assertEqual(self.first("journal_run", {"runId": run["runId"]})["state"], "running")

    def test_two_windows_import_side_by_side_and_a_crashed_windows_run_is_taken_over(self):
        self.first("journal_open")
        mine = self.first("journal_start_run", media_run_args("/cd-a"))
        theirs = self.second("journal_start_run", media_run_args("/cd-b"))["value"]
        for call, run in [(self.first, mine)]:
            call("journal_set_files", {"fileIds": [run["studies"][0]["files"][0]["fileId"]], "state": "sent"})
        # The second window's shell has ended: as after a crash of that window, its run
        # is offered here and is this window's once claimed.
        answer = self.second("journal_set_files", {
            "fileIds": [theirs["studies"][0]["files"][0]["fileId"]], "state": "sent"})
        self.assertTrue(answer["ok"], answer)
        crashed = subprocess.run(
            [sys.executable, "-c",
             "import subprocess, sys; subprocess.run(sys.argv[1:], check=True, capture_output=True)",
             str(INVOKE), "journal_start_run", json.dumps(media_run_args("/cd-c"))],
            env=self.env, check=True)
        self.assertEqual(crashed.returncode, 0)
        offered = self.first("journal_open")["unfinished"]
        self.assertEqual(offered["source"], {"folder": "/cd-c"})
        claimed = self.first("journal_claim_run", {"runId": offered["runId"]})
        self.assertEqual(claimed["runId"], offered["runId"])
        self.assertEqual(self.second("journal_claim_run", {"runId": offered["runId"]}),
                         {"ok": False, "error": HELD})

    def test_an_ended_dlx_runs_access_token_is_dropped(self):
        self.first("journal_open")
        for end in ("done", "discarded"):
            run = self.first("journal_start_run", {
                "kind": "dlx", "mode": "dicom", "destination": "PACS@127.0.0.1:104",
                "source": {"base": "https://dlx.example/dlx/v1", "accessToken": "JWT-secret-4711",
                           "studies": [{"id": "s1", "label": "Eins"}]},
                "studies": [{"key": "s1", "label": "Eins"}]})
            self.assertEqual(run["source"]["accessToken"], "JWT-secret-4711")
            self.first("journal_finish_run", {"runId": run["runId"], "state": end})
            ended = self.first("journal_run", {"runId": run["runId"]})
            self.assertNotIn("accessToken", ended["source"])
            self.assertEqual(ended["source"]["base"], "https://dlx.example/dlx/v1")
        folder = self.root / "TarvolinRiravu"
        for path in folder.iterdir():
            self.assertNotIn(b"JWT-secret-4711", path.read_bytes(), path.name)


class JournalOfTheMomentTest(unittest.TestCase):
    """A journal that cannot be used now is left as it is; only a corrupt one goes aside."""

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.root = Path(self.data.name)

    def tearDown(self):
        self.data.cleanup()

    def test_a_read_only_journal_of_the_users_own_gets_its_bits_back_and_is_used(self):
        program = invoke_as_user(self)
        if os.geteuid() == 0:
            os.chmod(self.root, 0o755)
            os.chown(self.root, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
        env = env_with(XDG_DATA_HOME=self.root)
        call = lambda command, args=None: invoke_ok(command, args or {}, env=env, program=program)
        call("journal_open")
        run = call("journal_start_run", media_run_args("/cd"))
        journal = self.root / "TarvolinRiravu" / "imports.sqlite"
        # As a restore from a backup leaves it.
        os.chmod(journal, 0o400)
        opened = call("journal_open")
        self.assertIsNone(opened["setAside"])
        self.assertEqual(opened["unfinished"]["runId"], run["runId"])
        self.assertEqual(stat.S_IMODE(journal.stat().st_mode), 0o600)
        self.assertEqual([p.name for p in journal.parent.iterdir() if "damaged" in p.name], [])

    def test_a_full_disk_leaves_the_journal_and_its_unfinished_run_for_the_next_start(self):
        mount = self.root / "small"
        mount.mkdir()
        scenario = r'''
import json, os, subprocess, sys
invoke, mount = sys.argv[1], sys.argv[2]
env = dict(os.environ, XDG_DATA_HOME=mount)
def call(command, args):
    out = subprocess.run([invoke, command, json.dumps(args)], env=env, capture_output=True, text=True)
    return json.loads(out.stdout)
steps = {}
steps["open"] = call("journal_open", {})
steps["run"] = call("journal_start_run", json.loads(sys.argv[3]))
# The window closes its journal cleanly, which leaves neither "-wal" nor "-shm"; the
# companion ends without closing, so a connection of its own closes it here.
import sqlite3
closing = sqlite3.connect(os.path.join(mount, "TarvolinRiravu", "imports.sqlite"))
closing.execute("PRAGMA user_version").fetchall()
closing.close()
steps["files_closed"] = sorted(os.listdir(os.path.join(mount, "TarvolinRiravu")))
# Fill the disk to its last block.
try:
    with open(os.path.join(mount, "fill"), "wb", buffering=0) as fill:
        while True:
            fill.write(b"\0" * 4096)
except OSError:
    pass
steps["full"] = call("journal_open", {})
steps["files_when_full"] = sorted(os.listdir(os.path.join(mount, "TarvolinRiravu")))
os.unlink(os.path.join(mount, "fill"))
steps["room"] = call("journal_open", {})
print(json.dumps(steps))
'''
        command = ["unshare", "-rm", "sh", "-c",
                   'mount -t tmpfs -o size=512k tmpfs "$0" && exec "$@"', str(mount),
                   sys.executable, "-c", scenario, str(INVOKE), str(mount),
                   json.dumps(media_run_args("/cd"))]
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed: no small file system can be mounted")
        probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"',
                                str(mount)], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"mounting a small tmpfs is not allowed here: {probe.stderr.strip()}")
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        steps = json.loads(done.stdout)
        self.assertTrue(steps["run"]["ok"], steps["run"])
        self.assertEqual(steps["files_closed"], ["imports.sqlite"])
        self.assertFalse(steps["full"]["ok"], steps["full"])
        self.assertTrue(steps["full"]["error"].startswith(
            "Importjournal nicht nutzbar: kein Platz mehr auf dem Datenträger"), steps["full"])
        self.assertEqual([name for name in steps["files_when_full"] if "damaged" in name], [])
        self.assertIn("imports.sqlite", steps["files_when_full"])
        room = steps["room"]
        self.assertTrue(room["ok"], room)
        self.assertIsNone(room["value"]["setAside"])
        self.assertEqual(room["value"]["unfinished"]["runId"], steps["run"]["value"]["runId"])


class DefaultHistoryPeriodTest(unittest.TestCase):
    def test_without_a_history_period_runs_ended_more_than_90_days_ago_are_pruned(self):
        with tempfile.TemporaryDirectory() as data:
            env = env_with(XDG_DATA_HOME=data)
            call = lambda command, args=None: invoke_ok(command, args or {}, env=env)
            call("journal_open")
            runs = [call("journal_start_run", media_run_args(f"/cd-{n}"))["runId"] for n in range(3)]
            for run in runs[:2]:
                call("journal_finish_run", {"runId": run, "state": "done"})
            journal = Path(data) / "TarvolinRiravu" / "imports.sqlite"
            subprocess.run(["sqlite3", str(journal),
                            f"UPDATE runs SET ended = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-91 days')"
                            f" WHERE id = {runs[0]};"
                            f"UPDATE runs SET ended = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-89 days')"
                            f" WHERE id = {runs[1]};"], check=True)
            for retention in ({}, {"retentionDays": 0}):
                call("journal_open", retention)
            self.assertIn("gibt es nicht", invoke_error("journal_run", {"runId": runs[0]}, env=env))
            self.assertEqual(call("journal_run", {"runId": runs[1]})["state"], "done")
            self.assertEqual(call("journal_run", {"runId": runs[2]})["state"], "running")


if __name__ == "__main__":
    unittest.main()
