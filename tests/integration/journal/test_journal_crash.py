"""A DLX import and a media import killed with SIGKILL at random moments and taken up again
each time from the import journal, through the real command table in the process that holds
the journal (the page's steps are played by a small driver, import_driver.cpp and the files
beside it). The DLX studies come from the project's own DLX test server, which packs each
container anew for every download; the images go to storescp. At the end every image is at
the node, every container and file filed exactly once in the history folder, the work folder
empty, no temporary file anywhere, and the runs done with one send-log entry per study or
file. A second case kills the DLX import at the one moment a random kill seldom hits: a
container arrived, not yet recorded.

DEDERU_CRASH_KILLS (default 30, up to a third of them in the DLX import), DEDERU_CRASH_FILES
(default 400 media files) and DEDERU_CRASH_STUDIES (default 3 DLX studies) make a longer run;
DEDERU_CRASH_SEED picks other kill moments."""

import collections
import hashlib
import io
import os
import random
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

import pydicom

from peers.dlx_server import DlxServer, Reply
from peers.pacs import StoreScp
from support import BUILD_DIR, env_with
from support.dicom_data import make_image

KILLS = int(os.environ.get("DEDERU_CRASH_KILLS", "30"))
FILES = int(os.environ.get("DEDERU_CRASH_FILES", "400"))
STUDIES = int(os.environ.get("DEDERU_CRASH_STUDIES", "3"))
IMAGES_PER_STUDY = 20
DRIVER = BUILD_DIR / "journal_import_driver"
TOKEN = "crash-token"
# The most step lines a killed life begins, per import (a DLX study takes a dozen and more,
# a media life three before its files are filed, four at a time), and the longest it lives
# on after that line: short for the media import, so that its 400 files outlast the kills
# also on a fast machine, where a few milliseconds file many of them.
LONGEST_LIFE = {"dlx": 14, "media": 6}
LONGEST_DELAY = {"dlx": 0.01, "media": 0.002}


def digest(data):
    return hashlib.sha256(data).hexdigest()


class CrashTest(unittest.TestCase):
    # The history folder on another file system, where a move is a copy that a kill can
    # leave half-written.
    HISTORY_ELSEWHERE = True

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="journal-crash-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        shm = Path("/dev/shm")
        elsewhere = self.HISTORY_ELSEWHERE and shm.is_dir()
        self.history = Path(tempfile.mkdtemp(prefix="journal-crash-history-",
                                             dir=shm if elsewhere else self.root))
        self.addCleanup(shutil.rmtree, self.history, ignore_errors=True)
        self.source = self.root / "cd"
        self.work = self.root / "dlx-tmp"
        self.store = self.root / "store"
        self.data = self.root / "data"
        for folder in (self.source, self.store, self.data):
            folder.mkdir()
        self.journal = self.data / "TarvolinRiravu" / "imports.sqlite"
        self.instances = {"dlx": set(), "media": set()}
        self.medium = {}  # name of each file of the medium -> SHA-256
        self.studies = {}  # study id -> its images, each as (name in the container, bytes)
        for s in range(STUDIES):
            study_id = f"S{s + 1}"
            self.studies[study_id] = []
            for i in range(IMAGES_PER_STUDY):
                image = self.root / "image"
                self.instances["dlx"].add(make_image(image, modality="MR", rows=128,
                                                     columns=128, seed=10_000 * (s + 1) + i))
                self.studies[study_id].append((f"DICOM/IM{i:03}", image.read_bytes()))
                image.unlink()
        self.lock = threading.Lock()
        self.served = collections.defaultdict(set)  # study id -> SHA-256 of each container
        self.env = env_with(XDG_DATA_HOME=self.data)

    def make_medium(self):
        for i in range(FILES):
            path = self.source / f"IM{i:05}"
            self.instances["media"].add(make_image(path, rows=128, columns=128, seed=i))
            self.medium[path.name] = digest(path.read_bytes())

    def serve_studies(self):
        for study_id in self.studies:
            self.dlx.add(f"/download/{study_id}", self.packer(study_id))

    def packer(self, study_id):
        """The server's answer to a download: the study packed anew for each request, as a
        server that builds its containers on demand does, so that no two downloads are the
        same bytes. Half the container, a pause, the rest: a kill can land in the download."""
        def answer(_request):
            packed = io.BytesIO()
            with self.lock, zipfile.ZipFile(packed, "w") as container:
                container.comment = f"Download {len(self.served[study_id]) + 1}".encode()
                for name, data in self.studies[study_id]:
                    container.writestr(name, data)
            body = packed.getvalue()
            with self.lock:
                self.served[study_id].add(digest(body))
            return Reply(200, body, content_type="application/zip",
                         pause_after=len(body) // 2, pause=0.05)
        return answer

    def command(self, kind, port, ahead=False):
        common = [str(DRIVER), kind, str(port), str(self.history), str(self.root)]
        if kind == "media":
            return common + [str(self.source)]
        ahead = ["--ahead"] if ahead else []
        return common + [self.dlx.url(""), TOKEN, *ahead, *self.studies]

    def random_command(self, kind, port, rng):
        # Half the DLX lives fetch the next container while one is sent, as the page does
        # beside a long send: the journal then shows two studies in flight.
        return self.command(kind, port, ahead=rng.random() < 0.5)

    def run_done(self, kind):
        if not self.journal.exists():
            return False
        with sqlite3.connect(self.journal) as db:
            return db.execute("SELECT count(*) FROM runs WHERE kind = ? AND state = 'done'",
                              (kind,)).fetchone()[0] > 0

    def filed(self, kind):
        """How many studies (DLX) or files (media) the journal has filed."""
        table = "studies" if kind == "dlx" else "files"
        join = "" if kind == "dlx" else " JOIN studies ON files.study_id = studies.id"
        with sqlite3.connect(self.journal) as db:
            return db.execute(f"SELECT count(*) FROM {table}{join} JOIN runs"
                              f" ON studies.run_id = runs.id WHERE runs.kind = ?"
                              f" AND {table}.state = 'filed'", (kind,)).fetchone()[0]

    def life(self, kind, port, rng):
        """One start of the import, killed a random short while after a random one of its
        first step lines: so every machine, fast or loaded, is killed in every step, and each
        life gets a little further. Gives the exit status and the steps it began."""
        driver = subprocess.Popen(self.random_command(kind, port, rng), stderr=subprocess.PIPE,
                                  env=self.env)
        kill_after = rng.randint(1, LONGEST_LIFE[kind])
        said = b""
        deadline = time.monotonic() + 60
        while said.count(b"step ") < kill_after:
            ready, _, _ = select.select([driver.stderr], [], [], deadline - time.monotonic())
            self.assertTrue(ready, f"the {kind} import stopped making steps: {said[-2000:]}")
            chunk = os.read(driver.stderr.fileno(), 4096)
            if not chunk:
                break
            said += chunk
        if driver.poll() is None:
            time.sleep(rng.uniform(0, LONGEST_DELAY[kind]))
            driver.send_signal(signal.SIGKILL)
        _, rest = driver.communicate(timeout=60)
        said = (said + rest).decode(errors="replace")
        steps = [line.split()[1] for line in said.splitlines() if line.startswith("step ")]
        if driver.returncode not in (0, -signal.SIGKILL):
            self.fail(f"the {kind} import failed with {driver.returncode}: {said[-2000:]}")
        return driver.returncode, steps

    def play(self, kind, port, kills, rng):
        """Kills the import up to `kills` times, restarting it after each, then lets it run
        to its end. Gives how many kills landed in each step, and how many studies or files
        the killed lives filed."""
        landed = collections.Counter()
        # A run found done is not started again: the user sees no card to resume.
        while sum(landed.values()) < kills and not self.run_done(kind):
            status, steps = self.life(kind, port, rng)
            if status == 0:
                return landed, self.filed(kind)
            landed[steps[-1] if steps else "before-open"] += 1
        filed_by_killed = self.filed(kind)
        if not self.run_done(kind):
            driver = subprocess.run(self.random_command(kind, port, rng), capture_output=True,
                                    text=True, env=self.env, timeout=600)
            self.assertEqual(driver.returncode, 0, driver.stderr[-2000:])
        return landed, filed_by_killed

    def assert_filed_once(self, kinds):
        """Every image of the imports of these kinds at the node, every container and file
        filed once, whole, under its own name (a container as one of its downloads), the
        work folder empty, no temporary file anywhere, and the journal's runs done with one
        send-log entry per study or file."""
        stored = {pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID
                  for p in self.store.iterdir() if p.is_file()}
        self.assertEqual(stored, set().union(*(self.instances[kind] for kind in kinds)))
        filed = {p.name: digest(p.read_bytes()) for p in self.history.iterdir()}
        containers = {f"dlx-{study_id}.zip": study_id for study_id in self.studies}
        expected_names = set(self.medium) if "media" in kinds else set()
        if "dlx" in kinds:
            expected_names |= set(containers)
            for name, study_id in containers.items():
                self.assertIn(filed.pop(name, None), self.served[study_id], name)
        self.assertEqual(set(filed) | (expected_names & set(containers)), expected_names)
        if "media" in kinds:
            self.assertEqual(filed, self.medium)
            self.assertEqual(list(self.source.iterdir()), [])
        self.assertEqual(list(self.work.iterdir()), [])
        for folder in (self.root, self.history):
            self.assertEqual([str(p) for p in folder.rglob(".dederu-*")], [])
        # A DLX study is filed with its files sent; a media file is filed itself.
        files = {"dlx": ("sent", STUDIES * IMAGES_PER_STUDY), "media": ("filed", FILES)}
        entries = {"dlx": (STUDIES, STUDIES, 0), "media": (FILES, 1, FILES)}
        with sqlite3.connect(self.journal) as db:
            def rows(sql):
                return db.execute(sql).fetchall()
            self.assertEqual(rows("SELECT kind, state FROM runs ORDER BY id"),
                             [(kind, "done") for kind in kinds])
            self.assertEqual(
                rows("SELECT studies.state, count(*) FROM studies"
                     " JOIN runs ON studies.run_id = runs.id WHERE runs.kind = 'dlx' GROUP BY 1"),
                [("filed", STUDIES)] if "dlx" in kinds else [])
            self.assertEqual(
                rows("SELECT runs.kind, files.state, count(*) FROM files"
                     " JOIN studies ON files.study_id = studies.id"
                     " JOIN runs ON studies.run_id = runs.id GROUP BY 1, 2 ORDER BY 1"),
                [(kind, *files[kind]) for kind in kinds])
            self.assertEqual(
                rows("SELECT runs.kind, count(*), count(DISTINCT send_log.study_id),"
                     " count(DISTINCT send_log.file_id) FROM send_log"
                     " JOIN runs ON send_log.run_id = runs.id GROUP BY 1 ORDER BY 1"),
                [(kind, *entries[kind]) for kind in kinds])
            # Each filed container or file is known by its identity where it was renamed, by
            # its content where it was copied.
            renamed = int(self.history.stat().st_dev == self.root.stat().st_dev)
            filed_count = (STUDIES if "dlx" in kinds else 0) + (FILES if "media" in kinds else 0)
            self.assertEqual(
                rows("SELECT device IS NOT NULL, sha256 IS NOT NULL, count(*) FROM ("
                     "SELECT device, sha256 FROM studies WHERE state = 'filed' UNION ALL"
                     " SELECT device, sha256 FROM files WHERE state = 'filed') GROUP BY 1, 2"),
                [(renamed, 1 - renamed, filed_count)])

    def test_imports_killed_thirty_times_end_complete_and_filed_once(self):
        rng = random.Random(int(os.environ.get("DEDERU_CRASH_SEED", "19")))
        self.make_medium()
        with StoreScp(output_dir=self.store) as scp, DlxServer() as self.dlx:
            self.serve_studies()
            landed, filed = {}, {}
            landed["dlx"], filed["dlx"] = self.play("dlx", scp.port, KILLS // 3, rng)
            # Kills the DLX import did not take, as it ended sooner, go to the media import.
            landed["media"], filed["media"] = self.play(
                "media", scp.port, KILLS - sum(landed["dlx"].values()), rng)
            downloads = self.dlx.requests_to
        sizes = {"dlx": (STUDIES, "studies"), "media": (FILES, "files")}
        for kind, counts in landed.items():
            size, unit = sizes[kind]
            print(f"\n{sum(counts.values())} kills of a {kind} import of {size} {unit}, which"
                  f" filed {filed[kind]} of them before the last start; the step each landed in:")
            for name, count in sorted(counts.items()):
                print(f"  {name}: {count}")
        self.assertGreater(sum(landed["dlx"].values()), 0, "the DLX import was never killed")
        self.assertEqual(sum(sum(counts.values()) for counts in landed.values()), KILLS,
                         "the imports ended before every kill landed: more files are needed")
        for study_id in self.studies:
            self.assertTrue(all(r.header("Authorization") == f"Bearer {TOKEN}"
                                for r in downloads(f"/download/{study_id}")))
        self.assert_filed_once(["dlx", "media"])

    def test_a_container_finished_but_not_recorded_is_taken_up_not_fetched_again(self):
        # Killed as the second container has arrived beside the first study's send, before
        # the journal knows it: two studies in flight. The server packs each study anew for
        # a second download, so only taking up the container that lies there files it once.
        with StoreScp(output_dir=self.store) as scp, DlxServer() as self.dlx:
            self.serve_studies()
            killed = subprocess.run(self.command("dlx", scp.port, ahead=True),
                                    env=env_with(XDG_DATA_HOME=self.data,
                                                 DEDERU_DRIVER_KILL_AT="downloaded 2"),
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr[-2000:])
            self.assertTrue((self.work / "dlx-S2.zip").is_file())
            with sqlite3.connect(self.journal) as db:
                self.assertEqual(
                    db.execute("SELECT key, state, container IS NULL FROM studies ORDER BY id")
                    .fetchall()[:2], [("S1", "sending", 0), ("S2", "downloading", 1)])
            ended = subprocess.run(self.command("dlx", scp.port), env=self.env,
                                   capture_output=True, text=True, timeout=300)
            self.assertEqual(ended.returncode, 0, ended.stderr[-2000:])
            self.assertEqual([len(self.dlx.requests_to(f"/download/{study_id}"))
                              for study_id in self.studies], [1] * STUDIES)
        self.assert_filed_once(["dlx"])


class SameFileSystemCrashTest(CrashTest):
    """The same with the history folder beside the medium and the work folder, where a move
    is a rename and the journal knows a moved file by its identity."""
    HISTORY_ELSEWHERE = False


if __name__ == "__main__":
    unittest.main()
