"""Small DICOM Part 10 files made with pydicom, and DICOMDIRs made with dcmmkdir."""

import subprocess
from pathlib import Path

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid


def write_image(path, study_uid, series_uid, number, patient_id="PAT001"):
    """Writes a 16x16 secondary-capture image with everything a DICOMDIR needs."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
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


def write_study(root, names):
    """Writes one study with an image under each relative name (e.g. DICOM/IM000001)."""
    study, series = generate_uid(), generate_uid()
    return [write_image(Path(root) / name, study, series, i + 1) for i, name in enumerate(names)]


def make_dicomdir(root, folder="DICOM"):
    """Runs dcmmkdir in `root` over the files below `folder`; returns the DICOMDIR path."""
    subprocess.run(["dcmmkdir", "--recurse", "--invent", "+D", "DICOMDIR", folder], cwd=root,
                   check=True, capture_output=True)
    return Path(root) / "DICOMDIR"
