"""Writes the hostile Part 10 files that the reader's and the sender's tests read into
the folder given as the only argument: sequences nested far deeper than the program's
limit (of undefined and of defined length, and deflated), a deflated data set that
inflates to 260 MiB, and, for comparison, files just within the limits."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from support import hostile_dicom  # noqa: E402

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)

(out / "deep_undefined.dcm").write_bytes(hostile_dicom.deep_file())
(out / "deep_defined.dcm").write_bytes(hostile_dicom.deep_file(defined_length=True))
(out / "deep_deflated.dcm").write_bytes(hostile_dicom.deep_file(deflated=True))
(out / "deflated_bomb.dcm").write_bytes(hostile_dicom.deflated_bomb())
(out / "deflated_bomb_pieces.dcm").write_bytes(hostile_dicom.deflated_bomb(pieces=True))
# Nested as deep as allowed, and deflated: read and sent.
(out / "deep_64.dcm").write_bytes(hostile_dicom.deep_file(64, defined_length=True))
plain = hostile_dicom.identity() + hostile_dicom.deep_sequences(64)
(out / "deflated_64.dcm").write_bytes(
    hostile_dicom.part10(hostile_dicom.raw_deflate(plain), hostile_dicom.DEFLATED_LE))
(out / "deflated_64.inflated").write_bytes(plain)
