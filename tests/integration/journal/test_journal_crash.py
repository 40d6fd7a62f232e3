"""A media import killed with SIGKILL at random moments and taken up again each time from the
import journal, through the real command table in the process that holds the journal (the
page's steps are played by a small driver, tests/integration/journal/import_driver.cpp).
At the end every image is at the node, every file filed exactly once in the history folder,
nothing left behind, and the journal's run done with one send-log entry per file.

DEDERU_CRASH_KILLS (default 30) and DEDERU_CRASH_FILES (default 200) make a longer run."""

import collections
import hashlib
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import pydicom

from peers.pacs import StoreScp
from support import BUILD_DIR, env_with
from support.dicom_data import make_image

KILLS = int(os.environ.get("DEDERU_CRASH_KILLS", "30"))
FILES = int(os.environ.get("DEDERU_CRASH_FILES", "200"))
DRIVER = BUILD_DIR / "journal_import_driver"


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="journal-crash-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # The history folder on another file system, where a move is a copy that a kill can
        # leave half-written.
        shm = Path("/dev/shm")
        self.history = Path(tempfile.mkdtemp(prefix="journal-crash-history-",
                                             dir=shm if shm.is_dir() else self.root))
        self.addCleanup(shutil.rmtree, self.history, ignore_errors=True)
        self.source = self.root / "cd"
        self.work = self.root / "dlx-tmp"
        self.store = self.root / "store"
        self.data = self.root / "data"
        for folder in (self.source, self.work, self.store, self.data):
            folder.mkdir()
        self.expected = {}
        self.instances = set()
        for i in range(FILES):
            path = self.source / f"IM{i:05}"
            self.instances.add(make_image(path, rows=128, columns=128, seed=i))
            self.expected[path.name] = digest(path)
        self.env = env_with(XDG_DATA_HOME=self.data)

    def start(self, port):
        return subprocess.Popen([str(DRIVER), str(port), str(self.history), str(self.work),
                                 str(self.source)], stderr=subprocess.PIPE, text=True, env=self.env)

    def test_an_import_killed_thirty_times_ends_complete_and_filed_once(self):
        rng = random.Random(int(os.environ.get("DEDERU_CRASH_SEED", "19")))
        landed = collections.Counter()
        kills = 0
        with StoreScp(output_dir=self.store) as scp:
            finished = False
            for _ in range(KILLS):
                driver = self.start(scp.port)
                # Each life is short, so that even a fast machine is killed many times
                # before the 200 files are through.
                time.sleep(rng.uniform(0.005, 0.05))
                if driver.poll() is None:
                    driver.send_signal(signal.SIGKILL)
                    kills += 1
                driver.wait(timeout=60)
                steps = [line.split()[1] for line in driver.stderr.read().splitlines()
                         if line.startswith("step ")]
                driver.stderr.close()
                if driver.returncode == 0:
                    finished = True
                    break
                self.assertEqual(driver.returncode, -signal.SIGKILL)
                landed[steps[-1] if steps else "before-open"] += 1
            if not finished:
                # The last start goes to the end.
                driver = self.start(scp.port)
                _, errors = driver.communicate(timeout=600)
                self.assertEqual(driver.returncode, 0, errors[-2000:])
        print(f"\n{kills} kills of a media import of {FILES} files; the step each landed in:")
        for step, count in sorted(landed.items()):
            print(f"  {step}: {count}")
        self.assertGreaterEqual(kills, min(KILLS, 10), "the import ended before it could be killed")

        # Every image at the node.
        stored = {pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID
                  for p in self.store.iterdir() if p.is_file()}
        self.assertEqual(stored, self.instances)
        # Every file filed once, whole, under its own name; the medium's folder empty.
        self.assertEqual({p.name: digest(p) for p in self.history.iterdir()}, self.expected)
        self.assertEqual(list(self.source.iterdir()), [])
        self.assertEqual(list(self.work.iterdir()), [])
        # No temporary file anywhere.
        for folder in (self.root, self.history):
            self.assertEqual([str(p) for p in folder.rglob(".dederu-*")], [])
        # The journal: the run done, one send-log entry per file.
        journal = self.data / "TarvolinRiravu" / "imports.sqlite"
        answer = subprocess.run(
            ["sqlite3", str(journal),
             "SELECT state FROM runs; SELECT count(*), count(DISTINCT file_id) FROM send_log;"
             " SELECT count(*) FROM files WHERE state != 'filed';"],
            capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(answer, ["done", f"{FILES}|{FILES}", "0"])


if __name__ == "__main__":
    unittest.main()
