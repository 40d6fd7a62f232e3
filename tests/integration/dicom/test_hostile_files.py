"""Hostile files through tarvolin-invoke: sequences nested thousands of levels deep and a
deflated bomb, in describe_dicom_files, dicom_send (against storescp) and a DICOMDIR
inside extract_dicom_zip; and a scanned file swapped for a link afterwards. Each ends
with its text, never a signal (invoke fails on any exit but a clean one)."""

import os
import shutil
import tempfile
import unittest
import zipfile
from pathlib import Path

from peers.pacs import StoreScp
from support import hostile_dicom, invoke, invoke_error, invoke_ok
from support.dicom_data import make_image

TOO_DEEP = "Sequenzen tiefer als 64 Ebenen verschachtelt"
TOO_LARGE = "Datensatz entpackt größer als 256 MiB"
LINK_REFUSED = "Datei nicht lesbar: Too many levels of symbolic links (os error 40)"


def send(files, node):
    request = {"files": [str(f) for f in files], "aet": node.aet, "host": "127.0.0.1",
               "port": node.port}
    answer = invoke("dicom_send", {"request": request}, timeout=300)
    if not answer["ok"]:
        raise AssertionError(answer["error"])
    return answer["value"]


class HostileTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dederu-hostile-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def hostile(self):
        """Each hostile file with the text its check ends in."""
        return [
            (self.write("deep_undefined.dcm", hostile_dicom.deep_file()), TOO_DEEP),
            (self.write("deep_defined.dcm", hostile_dicom.deep_file(defined_length=True)),
             TOO_DEEP),
            (self.write("deep_deflated.dcm", hostile_dicom.deep_file(deflated=True)), TOO_DEEP),
            (self.write("bomb.dcm", hostile_dicom.deflated_bomb()), TOO_LARGE),
        ]


class DeepNestingAndBombs(HostileTestCase):
    def test_describing_refuses_each_with_its_text_and_describes_the_rest(self):
        good = self.dir / "good.dcm"
        make_image(good, patient_name="Gut^Gerda")
        hostile = self.hostile()
        paths = [str(p) for p, _ in hostile] + [str(good)]

        described = invoke_ok("describe_dicom_files", {"paths": paths}, stdin_args=True)

        self.assertEqual(described[:-1], [
            {"path": str(p), "error": f"Kein lesbarer DICOM-Kopf: {text}"} for p, text in hostile])
        self.assertEqual(described[-1]["patientName"], "Gut^Gerda")

    def test_sending_refuses_each_with_its_text_and_sends_the_rest(self):
        # The default node takes no deflated data set: those would be inflated, and
        # the one with defined lengths re-encoded, for an implicit-only node.
        for options in [(), ("+xi",), ("+xd",)]:
            with self.subTest(options=options), StoreScp(*options) as node:
                good = self.dir / "good.dcm"
                make_image(good)
                hostile = self.hostile()
                result = send([p for p, _ in hostile] + [good], node)
                self.assertEqual(result, {"sent": 1, "failed": len(hostile), "errors": [
                    f"{p}: {text}" for p, text in hostile]})
                self.assertEqual(len(node.received()), 1)

    def test_deep_dicomdir_in_a_container_fails_the_extraction_with_its_text(self):
        archive = self.dir / "tief.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as container:
            container.writestr("DICOMDIR", hostile_dicom.deep_dicomdir())
            container.writestr("IMG", b"\0" * 200)
        error = invoke_error("extract_dicom_zip",
                             {"zipPath": str(archive), "outputDir": str(self.dir / "out")})
        self.assertEqual(error, f"DICOMDIR lesen fehlgeschlagen: {TOO_DEEP}")


class ScannedFileSwappedForALink(HostileTestCase):
    """Between the scan and the command the file is replaced by a link to one of the
    user's own files: the user's settings, or another image."""

    def swapped(self, name, target):
        path = self.dir / name
        make_image(path)  # what the scan saw
        path.unlink()
        path.symlink_to(target)
        return path

    def own_files(self):
        settings = self.dir / "settings"
        settings.mkdir()
        config = settings / "config.json"
        config.write_text('{"backendToken": "geheim"}')
        image = self.dir / "eigenes.dcm"
        make_image(image, patient_name="Privat^Paula")
        return {"config.json": config, "image": image}

    def test_describing_does_not_follow_the_link(self):
        for label, target in self.own_files().items():
            with self.subTest(label):
                path = self.swapped(f"IM-{label}", target)
                described = invoke_ok("describe_dicom_files", {"paths": [str(path)]})
                self.assertEqual(described, [{"path": str(path), "error": LINK_REFUSED}])

    def test_sending_does_not_follow_the_link(self):
        for label, target in self.own_files().items():
            with self.subTest(label), StoreScp() as node:
                path = self.swapped(f"IM-{label}", target)
                result = send([path], node)
                self.assertEqual(result, {"sent": 0, "failed": 1, "errors": [
                    f"{path}: Could not open file '{path}'"]})
                self.assertEqual(node.received(), [])
                self.assertTrue(os.path.islink(path))


if __name__ == "__main__":
    unittest.main()
