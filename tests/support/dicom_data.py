"""DICOM test images made at test time: CT and MR in Implicit or Explicit VR Little Endian
(pydicom), JPEG Baseline through DCMTK's dcmcjpeg, and a plain text file."""

import subprocess
from pathlib import Path

import numpy as np
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.uid import (ExplicitVRLittleEndian, ImplicitVRLittleEndian, JPEGBaseline8Bit,
                         generate_uid)

CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
MR_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
IMPLICIT_VR_LE = str(ImplicitVRLittleEndian)
EXPLICIT_VR_LE = str(ExplicitVRLittleEndian)
JPEG_BASELINE = str(JPEGBaseline8Bit)

_SOP_CLASS = {"CT": CT_IMAGE_STORAGE, "MR": MR_IMAGE_STORAGE}


def make_image(path, modality="CT", transfer_syntax=EXPLICIT_VR_LE, rows=64, columns=64,
               bits=16, study_uid=None, series_uid=None, instance_number=1, seed=0,
               patient_name="Muster^Max", sop_class=None, patient_id="4711",
               sop_instance=None):
    """Writes one single-frame image as a Part 10 file; returns its SOP Instance UID.
    UIDs not given are new ones."""
    path = Path(path)
    sop_instance = sop_instance or generate_uid()
    sop_class = sop_class or _SOP_CLASS[modality]
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = sop_instance
    meta.TransferSyntaxUID = transfer_syntax
    meta.ImplementationClassUID = "1.2.826.0.1.3680043.10.1.1"
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop_instance
    ds.StudyInstanceUID = study_uid or generate_uid()
    ds.SeriesInstanceUID = series_uid or generate_uid()
    ds.Modality = modality
    ds.PatientName = patient_name
    ds.PatientID = patient_id
    ds.StudyID = "1"
    ds.SeriesNumber = 1
    ds.InstanceNumber = instance_number
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = bits
    ds.BitsStored = bits if bits == 8 else 12
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0
    rng = np.random.default_rng(seed)
    dtype = np.uint8 if bits == 8 else np.uint16
    top = 255 if bits == 8 else 4095
    pixels = rng.integers(0, top, size=(rows, columns), dtype=dtype)
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian = True
    ds.is_implicit_VR = transfer_syntax == IMPLICIT_VR_LE
    ds.save_as(str(path), write_like_original=False)
    return sop_instance


def make_jpeg_baseline(path, workdir, **kwargs):
    """An 8-bit MR image compressed to JPEG Baseline by DCMTK; returns its SOP Instance UID.
    With `sop_instance` given, the compressed file keeps it (dcmcjpeg gives a lossy
    copy a new one otherwise), so that the same call writes the same bytes."""
    native = Path(workdir) / (Path(path).name + ".native.dcm")
    keep = ["+un"] if kwargs.get("sop_instance") else []
    uid = make_image(native, modality=kwargs.pop("modality", "MR"), bits=8, **kwargs)
    subprocess.run(["dcmcjpeg", "+eb", *keep, str(native), str(path)], check=True,
                   capture_output=True)
    native.unlink()
    return uid


def make_text_file(path, text="Dies ist keine DICOM-Datei.\n"):
    Path(path).write_text(text)
    return path
