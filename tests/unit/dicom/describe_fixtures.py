"""Writes the DICOM files the header-description tests read, one per case, into the
folder given as the only argument: pydicom for the data sets, DCMTK's dcmconv and
dcmcjpeg for the other transfer syntaxes."""

import subprocess
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

import pydicom  # noqa: E402
from pydicom.uid import ImplicitVRLittleEndian  # noqa: E402

from support.dicom_data import IMPLICIT_VR_LE, make_image, make_jpeg_baseline  # noqa: E402

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)

STUDY = "1.2.826.0.1.3680043.10.1.77"
SERIES = "1.2.826.0.1.3680043.10.1.77.3"


def full(path, **kwargs):
    """A 64 x 64 CT image of the test study and series (patient "Muster^Max", ISO_IR 100)."""
    make_image(path, study_uid=STUDY, series_uid=SERIES, **kwargs)


def edit(path, change, transfer_syntax=None):
    """Rewrites the file after `change` has altered its data set."""
    ds = pydicom.dcmread(str(path))
    change(ds)
    if transfer_syntax == IMPLICIT_VR_LE:
        ds.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian
        ds.is_implicit_VR = True
    ds.save_as(str(path), write_like_original=False)


def study_fields(ds):
    ds.PatientName = "Muster^Max"
    ds.PatientBirthDate = "19700203"
    ds.PatientSex = "M"
    ds.StudyDate = "20240105"
    ds.StudyTime = "093000"
    ds.StudyDescription = "CT Thorax"
    ds.AccessionNumber = "A-4711 "
    ds.ReferringPhysicianName = "Doktor^Dora"
    ds.SeriesNumber = 3
    ds.SeriesDescription = "Weichteil"


# Explicit and Implicit VR Little Endian.
full(out / "explicit.dcm")
edit(out / "explicit.dcm", study_fields)
full(out / "implicit.dcm")
edit(out / "implicit.dcm", study_fields, IMPLICIT_VR_LE)

# Deflated and big-endian data sets, converted by DCMTK from the explicit file.
subprocess.run(["dcmconv", "+td", str(out / "explicit.dcm"), str(out / "deflated.dcm")], check=True)
subprocess.run(["dcmconv", "+tb", str(out / "explicit.dcm"), str(out / "bigendian.dcm")], check=True)

# JPEG Baseline: an MR image compressed by dcmcjpeg.
make_jpeg_baseline(out / "jpeg.dcm", out, study_uid=STUDY, series_uid=SERIES)
edit(out / "jpeg.dcm", study_fields)


def charset(name, patient, **more):
    def change(ds):
        study_fields(ds)
        ds.SpecificCharacterSet = name
        ds.PatientName = patient
        for key, value in more.items():
            setattr(ds, key, value)
    return change


full(out / "latin1.dcm")
edit(out / "latin1.dcm", charset("ISO_IR 100", "Müller^Jürgen", StudyDescription="Schädel nativ"))
full(out / "utf8.dcm")
edit(out / "utf8.dcm", charset("ISO_IR 192", "Γιάννης^Παπαδόπουλος", StudyDescription="Łódź"))
full(out / "japanese.dcm")
edit(out / "japanese.dcm",
     charset(["", "ISO 2022 IR 87"], "Yamada^Tarou=山田^太郎=やまだ^たろう"))

# Without a declared character set, Latin-1 bytes as many older files hold them.
full(out / "undeclared.dcm")


def undeclared(ds):
    del ds.SpecificCharacterSet
    ds.PatientName = "Groß^Jörg"


edit(out / "undeclared.dcm", undeclared)

# Only what a Part 10 file needs: no patient, no study, no series fields.
full(out / "bare.dcm")


def strip(ds):
    for keyword in ["PatientName", "PatientID", "StudyInstanceUID", "SeriesInstanceUID",
                    "Modality", "SeriesNumber", "StudyID", "SpecificCharacterSet"]:
        delattr(ds, keyword)


edit(out / "bare.dcm", strip)

# Numbers as a writer got them wrong: a series number that is no number, a frame count.
full(out / "numbers.dcm")
raw = (out / "numbers.dcm").read_bytes()
# The series number "1" becomes "A " in place (same length, still even).
marker = b"\x20\x00\x11\x00IS\x02\x001 "
assert raw.count(marker) == 1
raw = raw.replace(marker, b"\x20\x00\x11\x00IS\x02\x00A ")
(out / "numbers.dcm").write_bytes(raw)


def frames(ds):
    ds.NumberOfFrames = 12


full(out / "frames.dcm")
edit(out / "frames.dcm", frames)

# A described value too long to be read with the header: read from the file when asked for.
def long_description(ds):
    study_fields(ds)
    ds.StudyDescription = "A" * 5000


full(out / "long_description.dcm")
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # longer than its VR allows, as a careless writer makes it
    edit(out / "long_description.dcm", long_description)

# The header complete, the pixel data cut off: still described, since it is never read.
data = (out / "explicit.dcm").read_bytes()
(out / "pixels_cut.dcm").write_bytes(data[: len(data) - 2000])

# A second patient named after the pixel data: the toolkit reads the first, others the
# last.
(out / "second_patient_after_pixels.dcm").write_bytes(
    data + b"\x10\x00\x10\x00PN\x10\x00Zweiter^Patient ")

# Cut inside the header, and a file that is no DICOM file at all.
(out / "header_cut.dcm").write_bytes(data[:200])
(out / "text.dcm").write_bytes(b"Dies ist keine DICOM-Datei.\n" * 20)

# 122,880 empty private elements before the patient's name: about a megabyte of header,
# the shape of a file that tries to fill the reader's memory with elements.
at = data.index(b"\x10\x00\x10\x00PN")
filler = b"".join(
    group.to_bytes(2, "little") + element.to_bytes(2, "little") + b"LO\x00\x00"
    for group in (0x0009, 0x000B) for element in range(0x1000, 0x10000))
(out / "many_elements.dcm").write_bytes(data[:at] + filler + data[at:])
