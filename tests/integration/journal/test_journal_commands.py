"""The import journal's commands through tarvolin-invoke: every call is a program start of
its own, as after a crash, so what one call records the next must find."""

import os
import pwd
import socket
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from support import env_with, invoke_error, invoke_ok
from support.dicom_data import make_image


class JournalCommandsTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.root = Path(self.data.name)
        self.env = env_with(XDG_DATA_HOME=self.root)
        self.folder = self.root / "TarvolinRiravu"
        self.journal = self.folder / "imports.sqlite"

    def tearDown(self):
        self.data.cleanup()

    def call(self, command, args=None):
        return invoke_ok(command, args or {}, env=self.env)

    def sql(self, query):
        return subprocess.run(["sqlite3", str(self.journal), query], capture_output=True,
                              text=True, check=True).stdout

    def media_run(self, files):
        return self.call("journal_start_run", {
            "kind": "media", "mode": "dicom", "destination": "PACS@127.0.0.1:104",
            "source": {"folder": str(self.root / "cd")},
            "studies": [{"key": "1.2.3", "label": "Muster^Max 01.02.2020", "files": files}]})

    def test_the_journal_lies_beside_the_settings_for_its_owner_only(self):
        old_mask = os.umask(0)
        try:
            opened = self.call("journal_open", {"retentionDays": 30})
        finally:
            os.umask(old_mask)
        self.assertEqual(opened, {"setAside": None, "unfinished": None, "removedTemporaries": 0,
                                  "runningElsewhere": 0})
        self.assertEqual(stat.S_IMODE(self.journal.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.folder.stat().st_mode), 0o700)
        self.assertEqual(self.sql("PRAGMA journal_mode; PRAGMA user_version;"), "wal\n6\n")

    def test_a_runs_report_names_the_account_and_computer_it_was_started_on(self):
        self.call("journal_open")
        run = self.media_run(["/cd/IM1"])
        report = self.call("journal_report", {"runId": run["runId"]})
        self.assertEqual((report["user"], report["host"]),
                         (pwd.getpwuid(os.geteuid()).pw_name, socket.gethostname()))
        # Read on another computer or by another account, it still names the run's own;
        # a run an earlier version recorded names none rather than today's.
        for user, host, expected in [("'mfa'", "'praxis-pc'", ("mfa", "praxis-pc")),
                                     ("NULL", "NULL", (None, None))]:
            self.sql(f"UPDATE runs SET user_name = {user}, host_name = {host}")
            report = self.call("journal_report", {"runId": run["runId"]})
            self.assertEqual((report["user"], report["host"]), expected)

    def test_an_unfinished_run_is_offered_at_the_next_start_with_its_states(self):
        self.call("journal_open")
        run = self.media_run(["/cd/IM1", "/cd/IM2", "/cd/IM3"])
        files = [f["fileId"] for f in run["studies"][0]["files"]]
        self.call("journal_set_files", {"fileIds": files[:2], "state": "sent"})
        self.call("journal_set_files", {"fileIds": [files[2]], "state": "nodeWaiting",
                                        "error": "PACS nicht erreichbar"})

        unfinished = self.call("journal_open", {"retentionDays": 30})["unfinished"]
        self.assertEqual(unfinished["runId"], run["runId"])
        self.assertEqual(unfinished["source"], {"folder": str(self.root / "cd")})
        self.assertEqual([(f["path"], f["state"], f["error"]) for f in unfinished["studies"][0]["files"]],
                         [("/cd/IM1", "sent", None), ("/cd/IM2", "sent", None),
                          ("/cd/IM3", "nodeWaiting", "PACS nicht erreichbar")])
        self.call("journal_finish_run", {"runId": run["runId"], "state": "done"})
        self.assertIsNone(self.call("journal_open")["unfinished"])

    def test_a_damaged_journal_is_set_aside_once_and_the_next_start_says_nothing(self):
        self.call("journal_open")
        self.media_run(["/cd/IM1"])
        for name in ("imports.sqlite-wal", "imports.sqlite-shm"):
            (self.folder / name).unlink(missing_ok=True)
        self.journal.write_bytes(b"\x00garbage" * 1000)
        first = self.call("journal_open", {"retentionDays": 30})
        aside = Path(first["setAside"])
        self.assertEqual(aside.parent, self.folder)
        self.assertTrue(aside.name.startswith("imports.damaged-"), aside.name)
        self.assertEqual(aside.read_bytes(), b"\x00garbage" * 1000)
        self.assertIsNone(first["unfinished"])
        self.assertEqual(self.call("journal_open")["setAside"], None)

    def test_a_link_planted_in_place_of_the_journal_is_not_followed(self):
        self.folder.mkdir(mode=0o700)
        victim = self.root / "victim.txt"
        victim.write_text("the user's own file")
        self.journal.symlink_to(victim)
        aside = Path(self.call("journal_open")["setAside"])
        self.assertTrue(aside.is_symlink())
        self.assertFalse(self.journal.is_symlink())
        self.assertEqual(victim.read_text(), "the user's own file")
        # A step recorded before any open meets the same refusal, never the link.
        self.journal.unlink()
        for name in ("imports.sqlite-wal", "imports.sqlite-shm"):
            (self.folder / name).unlink(missing_ok=True)
        self.journal.symlink_to(victim)
        error = invoke_error("journal_send_log", {}, env=self.env)
        self.assertTrue(error.startswith("Importjournal nicht nutzbar: "), error)
        self.assertEqual(victim.read_text(), "the user's own file")

    def test_a_repeated_filing_after_a_crash_files_once_and_is_logged_once(self):
        cd, history = self.root / "cd", self.root / "history"
        cd.mkdir()
        (cd / "IM1").write_bytes(b"DICM" * 100)
        self.call("journal_open")
        run = self.media_run([str(cd / "IM1")])
        file_id = run["studies"][0]["files"][0]["fileId"]
        entry = {"target": "PACS@127.0.0.1:104", "sent": 1, "failed": 0, "errors": [],
                 "study": "Muster^Max", "resendable": True}
        for _ in range(2):  # the second pass is the run resumed after a kill
            filed = self.call("journal_move_to_dir", {"src": str(cd / "IM1"), "destDir": str(history),
                                                      "fileId": file_id})
            self.call("journal_set_files", {"fileIds": [file_id], "state": "filed",
                                            "filedTo": filed, "log": entry})
        self.assertEqual(filed, str(history / "IM1"))
        self.assertEqual(sorted(p.name for p in history.iterdir()), ["IM1"])
        log = self.call("journal_send_log")
        self.assertEqual(len(log), 1)
        self.assertEqual({k: log[0][k] for k in ("target", "sent", "study", "runId", "fileId", "resendable")},
                         {"target": "PACS@127.0.0.1:104", "sent": 1, "study": "Muster^Max",
                          "runId": run["runId"], "fileId": file_id, "resendable": False})
        self.assertRegex(log[0]["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    # A batch of a send's files filed in one call, cut off at each point between its
    # steps (as a kill would leave it) and then called again as the resumed run does:
    # every file lies filed exactly once, by its own outcome, with one entry each.
    def test_a_batch_of_sent_files_is_filed_once_wherever_it_was_cut_off(self):
        def nothing_done(cd, history, errors):
            pass

        def outcomes_recorded(cd, history, errors):
            # The outcomes are on disk, no file moved yet.
            self.sql(f"UPDATE files SET state = 'sent' WHERE path = '{cd / 'IM1'}';"
                     f"UPDATE files SET state = 'failed', error = 'IM2: abgelehnt' WHERE path = '{cd / 'IM2'}'")

        def moved_not_recorded(cd, history, errors):
            # Killed after the moves, before their record: the journal says sent/failed,
            # and the files lie filed.
            self.settle(cd, history, errors)
            self.sql("UPDATE files SET state = CASE WHEN state = 'filed' THEN 'sent' ELSE state END,"
                     f" filed_to = NULL WHERE path LIKE '{cd}/%'; DELETE FROM send_log")

        def all_done(cd, history, errors):
            self.settle(cd, history, errors)

        for cut in (nothing_done, outcomes_recorded, moved_not_recorded, all_done):
            with self.subTest(cut=cut.__name__):
                base = self.root / cut.__name__
                cd, history, errors = base / "cd", base / "history", base / "errors"
                cd.mkdir(parents=True)
                for name in ("IM1", "IM2", "IM3"):
                    (cd / name).write_bytes(name.encode() * 1000)
                self.call("journal_open")
                self.media_run([str(cd / name) for name in ("IM1", "IM2", "IM3")])
                cut(cd, history, errors)
                settled = self.settle(cd, history, errors)
                self.assertEqual(settled, [{"filedTo": str(history / "IM1"), "error": None},
                                           {"filedTo": str(errors / "IM2"), "error": None},
                                           {"filedTo": None, "error": None}])
                self.assertEqual(sorted(p.name for p in history.iterdir()), ["IM1"])
                self.assertEqual(sorted(p.name for p in errors.iterdir()), ["IM2"])
                self.assertEqual(sorted(p.name for p in cd.iterdir()), ["IM3"])
                self.assertEqual((history / "IM1").read_bytes(), b"IM1" * 1000)
                states = self.sql(f"SELECT state, error, filed_to FROM files WHERE path LIKE '{cd}/%'"
                                  " ORDER BY path")
                self.assertEqual(states.splitlines(), [
                    f"filed||{history / 'IM1'}",
                    f"failed|IM2: abgelehnt|{errors / 'IM2'}",
                    f"filed||{cd / 'IM3'}"])
                log = [entry for entry in self.call("journal_send_log") if entry["study"] == cut.__name__]
                # Each entry names where its file was filed, none for the one left in place.
                self.assertEqual(sorted((e["sent"], e["failed"], e["resendable"], e.get("filedAs", ""))
                                        for e in log),
                                 [(0, 1, True, str(errors / "IM2")), (1, 0, False, ""),
                                  (1, 0, False, str(history / "IM1"))])

    # Files the three files of a cut-off case's run: IM1 sent, IM2 refused, IM3 sent
    # without a history folder.
    def settle(self, cd, history, errors):
        ids = {name: int(self.sql(f"SELECT id FROM files WHERE path = '{cd / name}'"))
               for name in ("IM1", "IM2", "IM3")}

        def entry(sent):
            return {"target": "PACS@127.0.0.1:104", "sent": sent, "failed": 1 - sent,
                    "errors": [] if sent else ["IM2: abgelehnt"], "study": cd.parent.name,
                    "resendable": not sent}
        return self.call("journal_settle_files", {"files": [
            {"fileId": ids["IM1"], "state": "sent", "error": None, "src": str(cd / "IM1"),
             "destDir": str(history), "log": entry(1)},
            {"fileId": ids["IM2"], "state": "failed", "error": "IM2: abgelehnt", "src": str(cd / "IM2"),
             "destDir": str(errors), "log": entry(0)},
            {"fileId": ids["IM3"], "state": "sent", "error": None, "src": str(cd / "IM3"),
             "destDir": None, "log": entry(1)},
        ]})

    def test_a_failed_file_in_the_error_folder_is_offered_for_a_resend_until_it_went(self):
        cd, errors = self.root / "cd", self.root / "errors"
        cd.mkdir()
        (cd / "IM1").write_bytes(b"DICM")
        self.call("journal_open")
        run = self.media_run([str(cd / "IM1")])
        file_id = run["studies"][0]["files"][0]["fileId"]
        filed = self.call("journal_move_to_dir", {"src": str(cd / "IM1"), "destDir": str(errors),
                                                  "fileId": file_id})
        failure = {"target": "P@h:104", "sent": 0, "failed": 1,
                   "errors": [f"{cd / 'IM1'}: C-STORE fehlgeschlagen (Status A700H)"], "resendable": True}
        self.call("journal_set_files", {"fileIds": [file_id], "state": "failed",
                                        "error": failure["errors"][0], "log": failure})
        self.assertTrue(self.call("journal_send_log")[0]["resendable"])
        self.call("journal_set_files", {"fileIds": [file_id], "state": "filed", "filedTo": filed})
        self.assertFalse(self.call("journal_send_log")[0]["resendable"])

    def test_another_disc_at_the_listed_paths_is_neither_taken_for_the_run_nor_filed(self):
        cd, errors = self.root / "cd" / "DICOM", self.root / "errors"
        cd.mkdir(parents=True)
        first = [make_image(cd / name, patient_name="Muster^Max", patient_id="EXT-4711", seed=n)
                 for n, name in enumerate(["IM000001", "IM000002"])]
        self.call("journal_open")
        run = self.media_run([str(cd / "IM000001"), str(cd / "IM000002")])
        files = run["studies"][0]["files"]
        ids = [f["fileId"] for f in files]
        self.assertEqual([(f["recorded"]["sopInstanceUID"], f["recorded"]["patientId"]) for f in files],
                         [(first[0], "EXT-4711"), (first[1], "EXT-4711")])
        self.assertEqual([c["verdict"] for c in self.call("journal_check_files", {"fileIds": ids})],
                         ["same", "same"])

        # The next patient's disc, mounted at the same place, names its images alike.
        saved = {name: (cd / name).read_bytes() for name in ("IM000001", "IM000002")}
        for n, name in enumerate(saved):
            make_image(cd / name, patient_name="Anders^Anna", patient_id="EXT-999", seed=10 + n)
        checks = self.call("journal_check_files", {"fileIds": ids})
        self.assertEqual([(c["verdict"], c["recorded"]["patientId"], c["found"]["patientId"])
                          for c in checks],
                         [("differs", "EXT-4711", "EXT-999"), ("differs", "EXT-4711", "EXT-999")])
        error = invoke_error("journal_move_to_dir", {"src": str(cd / "IM000001"), "destDir": str(errors),
                                                     "fileId": ids[0]}, env=self.env)
        self.assertIn("gehört nicht zu diesem Import", error)
        self.assertTrue((cd / "IM000001").exists())
        self.assertFalse((errors / "IM000001").exists())
        self.assertEqual(self.sql(f"SELECT filed_to IS NULL, size IS NULL FROM files WHERE id = {ids[0]}"),
                         "1|1\n")

        # The run's own disc back: known again, and filed.
        for name, data in saved.items():
            (cd / name).write_bytes(data)
        self.assertEqual([c["verdict"] for c in self.call("journal_check_files", {"fileIds": ids})],
                         ["same", "same"])
        filed = self.call("journal_move_to_dir", {"src": str(cd / "IM000001"), "destDir": str(errors),
                                                  "fileId": ids[0]})
        self.assertEqual(filed, str(errors / "IM000001"))
        self.assertEqual(self.call("journal_known_paths", {"paths": [filed, str(errors / "IM9")]}),
                         [{"runId": run["runId"], "studyId": run["studies"][0]["studyId"],
                           "fileId": ids[0]}, None])

    def test_the_instances_missing_at_the_pacs_are_picked_from_the_files_that_still_hold_them(self):
        cd, history = self.root / "cd", self.root / "history"
        study = "1.2.826.0.1.3680043.10.1.79"
        cd.mkdir()
        sops = [make_image(cd / f"IM{n}", study_uid=study, instance_number=n, seed=n) for n in (1, 2, 3, 4)]
        self.call("journal_open")
        run = self.media_run([str(cd / f"IM{n}") for n in (1, 2, 3, 4)])
        study_id = run["studies"][0]["studyId"]
        ids = [f["fileId"] for f in run["studies"][0]["files"]]
        filed = [self.call("journal_move_to_dir", {"src": str(cd / f"IM{n}"), "destDir": str(history),
                                                   "fileId": file_id})
                 for n, file_id in zip((1, 2, 3, 4), ids)]
        for file_id, path in zip(ids, filed):
            self.call("journal_set_files", {"fileIds": [file_id], "state": "filed", "filedTo": path})
        # The history period of IM2 ended; IM3's name holds another image now.
        Path(filed[1]).unlink()
        make_image(filed[2], study_uid=study, seed=9)

        picked = self.call("journal_missing_files", {
            "runId": run["runId"], "studyId": study_id, "studyInstanceUID": study,
            "sopInstanceUIDs": [sops[3], sops[1], sops[2], "1.2.3.4.5.6"]})
        self.assertEqual(picked["files"], [{"fileId": ids[3], "path": filed[3], "sopInstanceUID": sops[3]}])
        self.assertEqual([(f["sopInstanceUID"], f["path"], f["why"]) for f in picked["leftOut"]],
                         [(sops[1], filed[1], "gone"), (sops[2], filed[2], "otherImage")])
        self.assertEqual(picked["notFound"], ["1.2.3.4.5.6"])
        self.assertIsNone(picked["container"])
        # Another study's UID picks none of the run's files.
        other = self.call("journal_missing_files", {
            "runId": run["runId"], "studyId": study_id, "studyInstanceUID": "1.2.9",
            "sopInstanceUIDs": [sops[0]]})
        self.assertEqual((other["files"], other["notFound"]), ([], [sops[0]]))

    def test_leftovers_of_a_killed_run_are_swept_from_the_named_folders(self):
        work, history = self.root / "dlx-tmp", self.root / "history"
        work.mkdir()
        history.mkdir()
        dead = subprocess.Popen(["true"])
        dead.wait()
        leftovers = [work / f".dederu-{dead.pid}-0.part", history / f".dederu-{dead.pid}-3.part"]
        for path in leftovers:
            path.write_bytes(b"half a container")
        kept = history / "study.zip"
        kept.write_bytes(b"PK")
        opened = self.call("journal_open", {"folders": [str(work), str(history), str(self.root / "gone")]})
        self.assertEqual(opened["removedTemporaries"], 2)
        self.assertFalse(any(p.exists() for p in leftovers))
        self.assertTrue(kept.exists())

    def test_steps_with_wrong_arguments_fail_with_their_texts(self):
        self.call("journal_open")
        run = self.media_run(["/cd/IM1"])
        study = run["studies"][0]["studyId"]
        cases = [
            ("journal_set_study", {"studyId": study, "state": "halb"},
             "invalid args `state` for command `journal_set_study`: "
             "Unbekannter Zustand im Importjournal: halb"),
            ("journal_set_study", {"studyId": 999, "state": "sent"},
             "Importjournal: Studie 999 gibt es nicht"),
            ("journal_finish_run", {"runId": run["runId"], "state": "running"},
             "invalid args `state` for command `journal_finish_run`: "
             "Unbekannter Zustand im Importjournal: running"),
            ("journal_start_run", {"kind": "cloud", "mode": "m", "destination": "d", "source": {},
                                   "studies": []},
             "Unbekannte Importart im Importjournal: cloud"),
            ("journal_move_to_dir", {"src": "/x", "destDir": "/y", "studyId": study, "fileId": 1},
             "journal_move_to_dir braucht genau eine von studyId und fileId"),
            ("journal_settle_files", {"files": [{"fileId": 1, "state": "sending", "src": "/cd/IM1"}]},
             "Importjournal: sending ist kein Ausgang eines Versands"),
            ("journal_settle_files", {"files": [{"fileId": 999, "state": "sent", "src": "/cd/IM1"}]},
             "Importjournal: Datei 999 gibt es nicht"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(invoke_error(command, args, env=self.env), text)


if __name__ == "__main__":
    unittest.main()
