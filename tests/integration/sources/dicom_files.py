"""Small DICOM Part 10 files made with pydicom, and DICOMDIRs made with dcmmkdir."""

import struct
import subprocess
from pathlib import Path

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid


def write_image(path, study_uid, series_uid, number, patient_id="PAT001", sop_instance=None):
    """Writes a 16x16 secondary-capture image with everything a DICOMDIR needs."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = sop_instance or generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = "Muster^Max"
    ds.PatientID = patient_id
    ds.StudyInstanceUID = study_uid
    ds.SeriesInstanceUID = series_uid
    ds.StudyDate = "20240101"
    ds.StudyTime = "120000"
    ds.StudyID = "1"
    ds.AccessionNumber = "A1"
    ds.Modality = "OT"
    ds.SeriesNumber = 1
    ds.InstanceNumber = number
    ds.ConversionType = "WSD"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = ds.Columns = 16
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.PixelData = (np.arange(256, dtype=np.uint16) * number).tobytes()
    # Preamble, "DICM" and a complete meta header, as on real media.
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    return path


def write_study(root, names, uid_root=None):
    """Writes one study with an image under each relative name (e.g. DICOM/IM000001).
    With `uid_root`, every UID is made from it, so that the same call writes the same
    bytes; new UIDs otherwise."""
    if uid_root:
        study, series = f"{uid_root}.1", f"{uid_root}.2"
        instances = [f"{uid_root}.3.{i + 1}" for i in range(len(names))]
    else:
        study, series = generate_uid(), generate_uid()
        instances = [None] * len(names)
    return [write_image(Path(root) / name, study, series, i + 1, sop_instance=instances[i])
            for i, name in enumerate(names)]


def make_dicomdir(root, folder="DICOM"):
    """Runs dcmmkdir in `root` over the files below `folder`; returns the DICOMDIR path."""
    subprocess.run(["dcmmkdir", "--recurse", "--invent", "+D", "DICOMDIR", folder], cwd=root,
                   check=True, capture_output=True)
    return Path(root) / "DICOMDIR"


def _element(group, number, vr, value):
    """One Explicit VR Little Endian element."""
    if vr in (b"OB", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH2sHI", group, number, vr, 0, len(value)) + value
    return struct.pack("<HH2sH", group, number, vr, len(value)) + value


def many_record_dicomdir(records, file_id=b"DICOM\\IM1 "):
    """A DICOMDIR of `records` IMAGE records that all name `file_id`: a few megabytes
    that deflate to a few kilobytes, as a hostile container would carry them."""
    group = (_element(2, 1, b"OB", b"\0\1") + _element(2, 2, b"UI", b"1.2.840.10008.1.3.10")
             + _element(2, 3, b"UI", b"1.2.3.4\0") + _element(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0"))
    meta = b"\0" * 128 + b"DICM" + _element(2, 0, b"UL", struct.pack("<I", len(group))) + group
    record = (_element(4, 0x1400, b"UL", bytes(4)) + _element(4, 0x1410, b"US", b"\xff\xff")
              + _element(4, 0x1420, b"UL", bytes(4)) + _element(4, 0x1430, b"CS", b"IMAGE ")
              + _element(4, 0x1500, b"CS", file_id))
    item = struct.pack("<HHI", 0xFFFE, 0xE000, len(record)) + record
    sequence = struct.pack("<HH2sHI", 4, 0x1220, b"SQ", 0, 0xFFFFFFFF)
    end = struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    return meta + _element(4, 0x1130, b"CS", b"ID") + sequence + item * records + end
