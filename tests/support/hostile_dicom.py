"""Hostile Part 10 files made byte by byte: sequences nested thousands of levels deep
(of undefined or of defined length, plain or deflated) and a deflated data set that
inflates to hundreds of megabytes. Each is small on disk."""

import struct
import zlib

EXPLICIT_VR_LE = "1.2.840.10008.1.2.1"
DEFLATED_LE = "1.2.840.10008.1.2.1.99"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
MEDIA_DIRECTORY = "1.2.840.10008.1.3.10"

# Content Sequence.
SEQUENCE = (0x0040, 0xA730)
UNDEFINED = 0xFFFFFFFF
# Far beyond the program's limit of 64, and deep enough that the toolkit's recursive
# parser runs out of stack on it.
DEEP = 8000


def element(group, elem, vr, value):
    value = value + b"\0" * (len(value) % 2)
    if vr in ("OB", "OW", "SQ", "UN", "UT"):
        return struct.pack("<HH2sHI", group, elem, vr.encode(), 0, len(value)) + value
    return struct.pack("<HH2sH", group, elem, vr.encode(), len(value)) + value


def meta(sop_class, sop_instance, transfer_syntax):
    body = (element(0x0002, 0x0001, "OB", b"\0\1") +
            element(0x0002, 0x0002, "UI", sop_class.encode()) +
            element(0x0002, 0x0003, "UI", sop_instance.encode()) +
            element(0x0002, 0x0010, "UI", transfer_syntax.encode()))
    return b"\0" * 128 + b"DICM" + element(0x0002, 0x0000, "UL", struct.pack("<I", len(body))) + body


def part10(data_set, transfer_syntax=EXPLICIT_VR_LE, sop_class=SECONDARY_CAPTURE,
           sop_instance="1.2.826.0.1.3680043.10.1.99.1"):
    return meta(sop_class, sop_instance, transfer_syntax) + data_set


def raw_deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def sop_identity(sop_instance="1.2.826.0.1.3680043.10.1.99.1"):
    return (element(0x0008, 0x0016, "UI", SECONDARY_CAPTURE.encode()) +
            element(0x0008, 0x0018, "UI", sop_instance.encode()))


PATIENT = element(0x0010, 0x0010, "PN", b"Tief^Verschachtelt")


def identity(sop_instance="1.2.826.0.1.3680043.10.1.99.1"):
    return sop_identity(sop_instance) + PATIENT


def deep_sequences(levels=DEEP, defined_length=False):
    """`levels` sequences, each holding one item that holds the next."""
    sq_head = lambda n: struct.pack("<HH2sHI", *SEQUENCE, b"SQ", 0, n)
    item_head = lambda n: struct.pack("<HHI", 0xFFFE, 0xE000, n)
    if not defined_length:
        opening = sq_head(UNDEFINED) + item_head(UNDEFINED)
        closing = struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
        return opening * levels + closing * levels
    inner = b""
    for _ in range(levels):
        item = item_head(len(inner)) + inner
        inner = sq_head(len(item)) + item
    return inner


def deep_file(levels=DEEP, defined_length=False, deflated=False):
    """An Explicit VR Little Endian data set, deflated or not, nesting `levels` deep."""
    data_set = identity() + deep_sequences(levels, defined_length)
    if deflated:
        return part10(raw_deflate(data_set), DEFLATED_LE)
    return part10(data_set, EXPLICIT_VR_LE)


def deflated_bomb(inflated_mib=260, pieces=False):
    """A deflated data set of zeros, `inflated_mib` MiB inflated, a few hundred KB on
    disk: one private OB value that claims it all, or (`pieces`) one value of a MiB
    after another, so that only inflating tells the size."""
    mib = 1024 * 1024
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    # In ascending tag order: private values of group 0009, then the patient's name.
    out = [packer.compress(sop_identity() + element(0x0009, 0x0010, "LO", b"BOMBE"))]
    zeros = b"\0" * mib
    if not pieces:
        out.append(packer.compress(struct.pack("<HH2sHI", 0x0009, 0x1000, b"OB", 0,
                                               inflated_mib * mib)))
    for n in range(inflated_mib):
        if pieces:
            out.append(packer.compress(struct.pack("<HH2sHI", 0x0009, 0x1000 + n, b"OB", 0,
                                                   mib - 12)))
            out.append(packer.compress(zeros[:mib - 12]))
        else:
            out.append(packer.compress(zeros))
    out.append(packer.compress(PATIENT))
    out.append(packer.flush())
    return part10(b"".join(out), DEFLATED_LE)


def deep_dicomdir(levels=DEEP):
    """A DICOMDIR whose record sequence holds a record nesting `levels` sequences."""
    record = (element(0x0004, 0x1430, "CS", b"IMAGE ") +
              struct.pack("<HH2sHI", *SEQUENCE, b"SQ", 0, UNDEFINED) +
              struct.pack("<HHI", 0xFFFE, 0xE000, UNDEFINED) +
              deep_sequences(levels - 1) +
              struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    records = (struct.pack("<HH2sHI", 0x0004, 0x1220, b"SQ", 0, UNDEFINED) +
               struct.pack("<HHI", 0xFFFE, 0xE000, UNDEFINED) + record +
               struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    data_set = element(0x0004, 0x1130, "CS", b"TIEF") + records
    return part10(data_set, EXPLICIT_VR_LE, MEDIA_DIRECTORY, "1.2.826.0.1.3680043.10.1.99.2")
