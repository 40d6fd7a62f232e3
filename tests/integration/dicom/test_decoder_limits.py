"""Decompressing for a node that takes no JPEG runs in the decoder helper process under
its limits: a decoder that spins ends at the CPU-time limit (RLIMIT_CPU), one that
allocates without end at the address-space limit (RLIMIT_AS), one that waits without
spending CPU time at the program's wall-clock deadline, and the inputs the
fuzzer once found end with their texts, while the other files of the same send (one
association, one helper restarted after each fault) reach storescp, which takes only
uncompressed syntaxes. The stall and the allocation are simulated by the helper for
data sets holding a marker the test names; the CPU limit is lowered to 2 s, which makes
the deadline 14 s."""

import shutil
import tempfile
import unittest
from pathlib import Path

from peers.pacs import StoreScp
from support import SOURCE_DIR, env_with, invoke, sanitized_build
from support.dicom_data import make_jpeg_baseline

SPIN = "Stau^Simuliert"
GREED = "Gier^Simuliert"
SLEEP = "Schlaf^Simuliert"
ABORTED = "Umschreiben des Datensatzes abgebrochen"
KEPT = SOURCE_DIR / "tests/fuzz/regressions/part10_fuzz"
# What each kept input of the Part 10 fuzz target ends with.
JPEG = "Could not decompress pixel data (JPEG Baseline (Process 1))"
KEPT_TEXTS = {
    "jpeg-header-claims-gigabytes.dcm":
        f"{JPEG}: the image would take 1198319040 bytes decoded, more than the limit of 1 GiB",
    "jpeg-header-claims-more-than-its-data.dcm":
        f"{JPEG}: the image would take 852516288 bytes decoded, more than its 214 bytes of "
        "JPEG data can hold",
    "jpeg-tem-marker-after-fill-bytes.dcm":
        f"{JPEG}: the JPEG data holds a TEM marker before its frame header",
    "jpeg-tem-marker-before-frame-header.dcm":
        f"{JPEG}: the JPEG data holds a TEM marker before its frame header",
    # No walk of ours vouches against this one: DCMTK's decoder spins on it for minutes,
    # and only the helper's CPU limit ends it.
    "jpeg-decoder-spins-for-minutes.dcm":
        f"{ABORTED}: mehr als 2 s Rechenzeit (Grenze RLIMIT_CPU)",
}


class DecoderLimits(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dederu-decoder-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def jpeg(self, name, patient):
        path = self.dir / name
        make_jpeg_baseline(path, self.dir, patient_name=patient, rows=16, columns=16)
        return path

    def test_each_fault_ends_at_its_limit_and_the_send_goes_on(self):
        stall = self.jpeg("stall.dcm", SPIN)
        greed = self.jpeg("greed.dcm", GREED)
        sleep = self.jpeg("sleep.dcm", SLEEP)
        good = [self.jpeg(f"good{i}.dcm", f"Gut^{i}") for i in range(5)]
        kept = [KEPT / name for name in KEPT_TEXTS]
        files = [stall, good[0], greed, good[1], kept[0], kept[1], good[2], kept[2], kept[3],
                 kept[4], good[3], sleep, good[4]]
        env = env_with(DEDERU_TEST_DECODER_SPIN=SPIN, DEDERU_TEST_DECODER_GREED=GREED,
                       DEDERU_TEST_DECODER_SLEEP=SLEEP, DEDERU_TEST_DECODER_CPU_SECONDS=2)
        with StoreScp() as node:
            answer = invoke("dicom_send", {"request": {
                "files": [str(f) for f in files], "aet": node.aet, "host": "127.0.0.1",
                "port": node.port}}, env=env, timeout=120)
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"], {"sent": 5, "failed": 8, "errors": [
                f"{stall}: {ABORTED}: mehr als 2 s Rechenzeit (Grenze RLIMIT_CPU)",
                # Under AddressSanitizer the helper runs without an address-space limit,
                # and the endless allocation ends at the CPU limit instead.
                f"{greed}: {ABORTED}: mehr als 2 s Rechenzeit (Grenze RLIMIT_CPU)" if sanitized_build()
                else f"{greed}: {ABORTED}: mehr als 4096 MiB Speicher (Grenze RLIMIT_AS)",
            ] + [f"{path}: {KEPT_TEXTS[path.name]}" for path in kept] + [
                f"{sleep}: {ABORTED}: nach 14 s kein Ergebnis (Zeitgrenze)",
            ]})
            self.assertEqual(len(node.received()), 5)


if __name__ == "__main__":
    unittest.main()
