"""Writes a study of CT images (512 x 512, 16 bits, Explicit VR Little Endian, about
520 KB each) for the C-STORE benchmark: python3 dicom_send_study.py DIR COUNT [SIDE].
SIDE makes the images SIDE x SIDE instead (128: about 33 KB, as a CD of thousands)."""

import sys
from pathlib import Path

import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"


def main(folder, count, side=512):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    study, series = generate_uid(), generate_uid()
    pixels = np.random.default_rng(7).integers(0, 4095, size=(side, side), dtype=np.uint16)
    for i in range(1, count + 1):
        instance = generate_uid()
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CT_IMAGE_STORAGE
        meta.MediaStorageSOPInstanceUID = instance
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        meta.ImplementationClassUID = "1.2.826.0.1.3680043.10.1.1"
        ds = FileDataset(str(folder / f"ct{i:04d}.dcm"), {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID = CT_IMAGE_STORAGE
        ds.SOPInstanceUID = instance
        ds.StudyInstanceUID = study
        ds.SeriesInstanceUID = series
        ds.Modality = "CT"
        ds.PatientName = "Bench^Mark"
        ds.PatientID = "0815"
        ds.InstanceNumber = i
        ds.Rows = ds.Columns = side
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.PixelData = pixels.tobytes()
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.save_as(ds.filename, write_like_original=False)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), *(int(arg) for arg in sys.argv[3:4]))
