"""Writes a small seed corpus for each fuzz target into OUT/<target>/: well-formed
inputs of every kind the target reads, so that the fuzzer starts from deep paths.
Every seed is the same bytes on every run (fixed UIDs, times and salts): a fuzz run
with a fixed libFuzzer seed then repeats, and CI decides the same way twice.
Usage: make_seeds.py OUT"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

from pydicom import dcmread
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.fileset import FileSet
from pydicom.filewriter import write_dataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRBigEndian

from support import dicom_data, hostile_dicom
import dicom_files  # tests/integration/sources, on the path run.sh sets
import zip_writer as zw


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# --- PDUs a node answers --------------------------------------------------------------

def pdu(pdu_type, body):
    return struct.pack(">BBI", pdu_type, 0, len(body)) + body


def item(item_type, body):
    return struct.pack(">BBH", item_type, 0, len(body)) + body


def user_information(max_length=16384):
    return item(0x50, item(0x51, struct.pack(">I", max_length)) +
                item(0x52, b"1.2.3.4") + item(0x55, b"PEER_1"))


def associate_ac(answers):
    body = struct.pack(">HH", 1, 0) + b"ANY-SCP".ljust(16) + b"DEDERU".ljust(16) + bytes(32)
    body += item(0x10, b"1.2.840.10008.3.1.1.1")
    for context_id, result, syntax in answers:
        body += item(0x21, bytes([context_id, 0, result, 0]) + item(0x40, syntax))
    return pdu(0x02, body + user_information())


def command_set(elements):
    """Implicit VR Little Endian command set with its group length first."""
    body = b"".join(struct.pack("<HHI", 0, element, len(value)) + value
                    for element, value in elements)
    return struct.pack("<HHII", 0, 0, 4, len(body)) + body


def p_data(context_id, control, data):
    pdv = bytes([context_id, control]) + data
    return pdu(0x04, struct.pack(">I", len(pdv)) + pdv)


def pdu_seeds(out):
    write(out, "ac-accept", associate_ac([(1, 0, b"1.2.840.10008.1.2"),
                                          (3, 0, b"1.2.840.10008.1.2.1")]))
    write(out, "ac-refuse", associate_ac([(1, 0, b"1.2.840.10008.1.2"), (3, 3, b"")]))
    write(out, "rj", pdu(0x03, bytes([0, 1, 1, 7])))
    write(out, "abort", pdu(0x07, bytes([0, 0, 2, 0])))
    write(out, "release-rp", pdu(0x06, bytes(4)))
    echo_rsp = command_set([(0x0002, b"1.2.840.10008.1.1\0"), (0x0100, struct.pack("<H", 0x8030)),
                            (0x0120, struct.pack("<H", 1)), (0x0800, struct.pack("<H", 0x0101)),
                            (0x0900, struct.pack("<H", 0))])
    write(out, "echo-rsp", p_data(1, 0x03, echo_rsp))
    store_rsp = command_set([(0x0100, struct.pack("<H", 0x8001)), (0x0900, struct.pack("<H", 0xA700))])
    write(out, "store-rsp-two-pdvs", pdu(0x04, b"".join(
        struct.pack(">I", len(v) + 2) + bytes([3, c]) + v
        for c, v in ((0x01, store_rsp[:10]), (0x03, store_rsp[10:])))))


# --- data sets and Part 10 files ------------------------------------------------------

def data_set_bytes(ds, implicit, big_endian):
    from pydicom.filebase import DicomBytesIO
    buffer = DicomBytesIO()
    buffer.is_little_endian = not big_endian
    buffer.is_implicit_VR = implicit
    write_dataset(buffer, ds)
    return buffer.getvalue()


def nested_data_set():
    inner = Dataset()
    inner.CodeValue = "T-D1100"
    inner.CodeMeaning = "Kopf"
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = "1.2.3.4.5"
    ds.StudyInstanceUID = "1.2.3.4"
    ds.PatientName = "Muster^Max"
    ds.AnatomicRegionSequence = Sequence([inner, inner])
    ds.BitsAllocated = 8
    ds.PixelData = bytes(range(64))
    return ds


def undefined_length_sequence(implicit):
    """A sequence and its item both of undefined length, then Pixel Data."""
    item_body = struct.pack("<HHI", 0x0008, 0x0100, 8) + b"T-D1100 " if implicit else \
        struct.pack("<HH2sH", 0x0008, 0x0100, b"SH", 8) + b"T-D1100 "
    seq = struct.pack("<HHI", 0x0008, 0x2218, 0xFFFFFFFF) if implicit else \
        struct.pack("<HH2sHI", 0x0008, 0x2218, b"SQ", 0, 0xFFFFFFFF)
    seq += struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + item_body
    seq += struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    pixels = struct.pack("<HHI", 0x7FE0, 0x0010, 4) if implicit else \
        struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OB", 0, 4)
    return seq + pixels + b"\1\2\3\4"


def data_walk_seeds(out):
    # The first byte chooses the encoding: bit 0 implicit VR, bit 1 big endian.
    ds = nested_data_set()
    write(out, "explicit-le", b"\0" + data_set_bytes(ds, False, False))
    write(out, "implicit-le", b"\1" + data_set_bytes(ds, True, False))
    write(out, "explicit-be", b"\2" + data_set_bytes(ds, False, True))
    write(out, "undefined-explicit", b"\0" + undefined_length_sequence(False))
    write(out, "undefined-implicit", b"\1" + undefined_length_sequence(True))
    write(out, "deep-defined", b"\0" + hostile_dicom.deep_sequences(65, defined_length=True))


def find_answer_seeds(out):
    """A node's answers to C-FIND: PDVs as control byte, 16-bit length, data."""
    def pdv(control, data):
        return bytes([control]) + struct.pack("<H", len(data)) + data

    def answer(status, data_set_type):
        return command_set([(0x0100, struct.pack("<H", 0x8020)), (0x0120, struct.pack("<H", 1)),
                            (0x0800, struct.pack("<H", data_set_type)),
                            (0x0900, struct.pack("<H", status))])
    patient = Dataset()
    patient.SpecificCharacterSet = "ISO_IR 100"
    patient.PatientName = "M\u00fcller^\u00c4nne"
    patient.PatientID = "4712"
    patient.NumberOfPatientRelatedStudies = 2
    identifier = data_set_bytes(patient, True, False)
    pending = answer(0xFF00, 0x0000)
    done = answer(0x0000, 0x0101)
    write(out, "two-answers", b"\1" + pdv(3, pending) + pdv(2, identifier) + pdv(3, done))
    write(out, "fragments", b"\1" + pdv(1, pending[:7]) + pdv(3, pending[7:])
          + pdv(0, identifier[:5]) + pdv(2, identifier[5:]) + pdv(3, done))
    explicit = data_set_bytes(patient, False, False)
    write(out, "explicit", b"\0" + pdv(3, pending) + pdv(2, explicit) + pdv(3, done))


def patient_coercion_seeds(out):
    ds = nested_data_set()
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.PatientID = "4711"
    ds.IssuerOfPatientID = "KH-NORD"
    write(out, "explicit-le", b"\0" + data_set_bytes(ds, False, False))
    write(out, "implicit-le", b"\1" + data_set_bytes(ds, True, False))
    write(out, "explicit-be", b"\2" + data_set_bytes(ds, False, True))
    write(out, "undefined-explicit", b"\0" + undefined_length_sequence(False))


UID_ROOT = "1.2.826.0.1.3680043.10.1.77"


def fixed_uids(number):
    return dict(study_uid=f"{UID_ROOT}.1", series_uid=f"{UID_ROOT}.2",
                sop_instance=f"{UID_ROOT}.3.{number}")


def part10_seeds(out, work):
    small = dict(rows=4, columns=4)
    dicom_data.make_image(work / "explicit.dcm", **small, **fixed_uids(1))
    dicom_data.make_image(work / "implicit.dcm", transfer_syntax=dicom_data.IMPLICIT_VR_LE,
                          **small, **fixed_uids(2))
    dicom_data.make_image(work / "be.dcm", transfer_syntax=str(ExplicitVRBigEndian), **small,
                          **fixed_uids(3))
    dicom_data.make_jpeg_baseline(work / "jpeg.dcm", work, rows=8, columns=8, **fixed_uids(4))
    subprocess.run(["dcmconv", "+td", str(work / "explicit.dcm"), str(work / "deflated.dcm")],
                   check=True, capture_output=True)
    ds = nested_data_set()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.file_meta.TransferSyntaxUID = dicom_data.EXPLICIT_VR_LE
    ds.save_as(work / "nested.dcm", write_like_original=False)
    for name in ("explicit", "implicit", "be", "jpeg", "deflated", "nested"):
        data = (work / f"{name}.dcm").read_bytes()
        # The last byte picks the syntax asked for; the files end in pixel data,
        # so changing it changes nothing else that matters.
        for choice in range(4):
            write(out, f"{name}-{choice}", data[:-1] + bytes([choice]))
    # "DICM" at the start, no preamble.
    write(out, "no-preamble", (work / "explicit.dcm").read_bytes()[128:])


def scanned_file_seeds(outs, work):
    """The files a scan finds, as they are: for the description and the send's check."""
    files = {name: (work / f"{name}.dcm").read_bytes()
             for name in ("explicit", "implicit", "be", "jpeg", "deflated", "nested")}
    # Nested just past the limit, in each encoding the walk must see through.
    files["deep-undefined"] = hostile_dicom.deep_file(65)
    files["deep-defined"] = hostile_dicom.deep_file(65, defined_length=True)
    files["deep-deflated"] = hostile_dicom.deep_file(65, deflated=True)
    for out in outs:
        for name, data in files.items():
            write(out, name, data)


def dicomdir_seeds(out, work):
    medium = work / "medium"
    dicom_files.write_study(medium, ["DICOM/IM1", "DICOM/SUB/IM2"], uid_root=UID_ROOT)
    # pydicom rather than dcmmkdir: dcmmkdir gives each DICOMDIR a new UID of varying
    # length, which moves every offset in it.
    file_set = FileSet()
    file_set.UID = f"{UID_ROOT}.4"
    file_set.ID = "FUZZ"
    for path in sorted((medium / "DICOM").rglob("IM*")):
        file_set.add(dcmread(path))
    file_set.write(work / "written")
    write(out, "dicomdir", (work / "written" / "DICOMDIR").read_bytes())


# --- messages of the page --------------------------------------------------------------

def command_seeds(out):
    echo = {"aet": "PACS", "host": "127.0.0.1", "port": 104, "localAet": "DEDERU"}
    send = dict(echo, files=["/tmp/a.dcm", "/tmp/b.dcm"])
    fetch = {"url": "https://dlx.example/", "method": "POST",
             "headers": {"Accept": "text/html"}, "body": "a=1"}
    forward = {"studyUid": "1.2.3", "backendUrl": "https://b.example/", "backendToken": "t",
               "aet": "PACS", "host": "pacs", "port": 11112}
    calls = {
        "get_launch_args": {}, "get_config": {},
        "save_config": {"config": {"backendUrl": "https://b.example/", "downloadDir": "/tmp/x",
                                   "dicomAet": "PACS", "dicomHost": "pacs", "dicomPort": 104,
                                   "historyDays": 30, "errorDays": None}},
        "copy_file_to_dir": {"src": "/tmp/a", "destDir": "/tmp/b"},
        "move_to_dir": {"src": "/tmp/a", "destDir": "/tmp/b"},
        "cleanup_old_files": {"dir": "/tmp/x", "days": 30},
        "dicom_echo": {"request": echo}, "dicom_send": {"request": send},
        "scan_media_for_dicom": {"path": "/media/cdrom"},
        "extract_dicom_zip": {"zipPath": "/tmp/a.zip", "outputDir": "/tmp/out"},
        "dlx_fetch": {"request": fetch}, "dlx_fetch_binary": {"request": fetch},
        "dlx_download_to_file": {"url": "https://dlx.example/a.zip", "headers": None,
                                 "outputDir": "/tmp/x", "filename": "a.zip"},
        "dicom_forward": {"request": forward},
    }
    for name, args in calls.items():
        write(out, name, json.dumps({"kind": "invoke", "command": name, "args": args}).encode())
    write(out, "open-link", b'{"kind":"openLink","url":"https://example.org/x"}')
    write(out, "pick-folder", b'{"kind":"pickFolder","title":"Ordner"}')


def zip_crypto(data, password, header):
    """Traditional PKWARE encryption of `data` behind the 12-byte `header` (the
    zip tool draws it at random; a fixed one keeps the seed the same)."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc(value, byte):
        return zlib.crc32(bytes([byte]), value ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(byte):
        keys[0] = crc(keys[0], byte)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc(keys[2], keys[1] >> 24)

    for byte in password:
        update(byte)
    out = bytearray()
    for byte in header + data:
        temp = (keys[2] | 2) & 0xFFFF
        out.append(byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF))
        update(byte)
    return bytes(out)


def zip_seeds(out, work):
    data = b"fuzz seed " * 50
    for method in (zw.STORED, zw.DEFLATE, zw.BZIP2, zw.LZMA, zw.XZ, zw.ZSTD):
        zw.write_zip(work / f"method{method}.zip", [zw.Entry("DICOM/IM1", data, method)])
    zw.write_zip(work / "zip64.zip", [zw.Entry("y", data)], zip64=True)
    zw.write_zip(work / "descriptor.zip", [zw.Entry("y", data)], data_descriptor=True)
    zw.write_zip(work / "unicode.zip",
                 [zw.Entry(b"n", data, extra=zw.unicode_path_field(b"n", "ä".encode()))])
    # The check byte of the header is the CRC's top byte, as readers expect.
    header = bytes(range(11)) + bytes([zlib.crc32(data) >> 24])
    zw.write_zip(work / "encrypted.zip", [zw.Entry("a.txt", data, zw.STORED, flags=1, raw=zip_crypto(
        data, b"pw", header), size=len(data))])
    (work / "a.txt").write_bytes(data)
    os.utime(work / "a.txt", (1700000000, 1700000000))
    subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-mtc=off", "deflate64.zip", "a.txt"],
                   cwd=work, check=True, capture_output=True)
    for path in work.glob("*.zip"):
        write(out, path.name, path.read_bytes())


def main():
    out = Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for name in ("zip", "part10", "dicomdir"):
            (work / name).mkdir()
        zip_seeds(out / "zip_reader_fuzz", work / "zip")
        pdu_seeds(out / "pdu_fuzz")
        data_walk_seeds(out / "data_walk_fuzz")
        part10_seeds(out / "part10_fuzz", work / "part10")
        scanned_file_seeds([out / "describe_fuzz", out / "send_check_fuzz"], work / "part10")
        dicomdir_seeds(out / "dicomdir_fuzz", work / "dicomdir")
        command_seeds(out / "command_args_fuzz")
        find_answer_seeds(out / "find_answer_fuzz")
        patient_coercion_seeds(out / "patient_coercion_fuzz")


if __name__ == "__main__":
    main()
