"""Writes ZIP containers entry by entry, for the methods and oddities no zip tool
produces on demand: XZ and Zstandard entries, code page 437 and Unicode path names,
wrong checksums, traversal names, Zip64 records, bytes in front of the archive."""

import bz2
import lzma
import struct
import subprocess
import zlib

STORED, DEFLATE, BZIP2, LZMA, ZSTD, XZ = 0, 8, 12, 14, 93, 95


def compress(method, data):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == XZ:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == LZMA:
        # Version 2 bytes, properties size 2 bytes, properties, then raw LZMA1.
        filters = [{"id": lzma.FILTER_LZMA1}]
        props = lzma._encode_filter_properties(filters[0])
        raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
        return struct.pack("<BBH", 9, 20, len(props)) + props + raw
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True,
                              check=True).stdout
    raise ValueError(method)


def unicode_path_field(raw_name, utf8_name):
    body = struct.pack("<BI", 1, zlib.crc32(raw_name)) + utf8_name
    return struct.pack("<HH", 0x7075, len(body)) + body


class Entry:
    def __init__(self, name, data=b"", method=DEFLATE, flags=0, extra=b"", crc=None,
                 raw=None, size=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.method = method
        self.flags = flags
        self.extra = extra
        self.crc = zlib.crc32(data) if crc is None else crc
        self.raw = compress(method, data) if raw is None else raw
        self.size = len(data) if size is None else size


def write_zip(path, entries, zip64=False, prefix=b"", data_descriptor=False):
    out = bytearray(prefix)
    central = bytearray()
    for e in entries:
        offset = len(out) - len(prefix)
        flags = e.flags | (0x0008 if data_descriptor else 0)
        local_crc, local_c, local_u = (0, 0, 0) if data_descriptor else (e.crc, len(e.raw), e.size)
        local_u = min(local_u, 0xFFFFFFFF)  # a Zip64 size lives in the central record
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, e.method, 0, 0x21,
                           local_crc, local_c, local_u, len(e.name), 0)
        out += e.name + e.raw
        if data_descriptor:
            out += struct.pack("<IIII", 0x08074B50, e.crc, len(e.raw), e.size)
        extra = e.extra
        c_size, u_size, rel = len(e.raw), e.size, offset
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, e.size, len(e.raw), offset) + extra
            c_size = u_size = rel = 0xFFFFFFFF
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45 if zip64 else 20,
                               flags, e.method, 0, 0x21, e.crc, c_size, u_size, len(e.name),
                               len(extra), 0, 0, 0, 0o100644 << 16, rel)
        central += e.name + extra
    cd_offset = len(out) - len(prefix)
    out += central
    count = len(entries)
    if zip64:
        z64_pos = len(out) - len(prefix)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                           len(central), cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, z64_pos, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central),
                           cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)
