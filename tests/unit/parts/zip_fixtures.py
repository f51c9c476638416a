#!/usr/bin/python3
"""Writes the ZIP archives of the bundle tests into the folder given as the only argument.

Archives are assembled byte by byte so that each can hold exactly the fault or feature under test:
Zstandard entries (no stock tool writes them), ZIP64 records, an encrypted flag, a wrong CRC, a
truncated stream, names that climb out of the folder, duplicate names, symbolic links.
"""
import bz2
import os
import struct
import sys
import zlib

import zstandard

STORED, DEFLATE, BZIP2, ZSTD, UNKNOWN = 0, 8, 12, 93, 17

# Content that compresses, so each method really transforms it, and content that does not.
TEXT = b"".join(b"line %05d of the bundle's text\n" % i for i in range(4000))
NOISE = bytes((i * 2654435761 >> 13) & 0xFF for i in range(300_000))


def compress(method, data):
    if method == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == ZSTD:
        return zstandard.ZstdCompressor().compress(data)
    return data


def entry(name, data=b"", method=STORED, **kw):
    e = {"name": name.encode() if isinstance(name, str) else name, "data": data, "method": method}
    e.update(kw)
    return e


def directory(name):
    return entry(name, mode=0o040755)


def write_zip(path, entries, zip64=False):
    out = bytearray()
    central = bytearray()
    for e in entries:
        name, data, method = e["name"], e["data"], e["method"]
        comp = e.get("raw", compress(method, data))
        crc = e.get("crc", zlib.crc32(data))
        usize = e.get("usize", len(data))
        flags = e.get("flags", 0) | 0x800  # names are UTF-8
        mode = e.get("mode", 0o100644)
        version = 63 if method == ZSTD else (45 if zip64 else 20)
        offset = len(out)
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, usize, len(comp))
            csize_field = usize_field = 0xFFFFFFFF
        else:
            extra = b""
            csize_field, usize_field = len(comp), usize
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21, crc, csize_field, usize_field,
                           len(name), len(extra)) + name + extra + comp
        if zip64:
            cextra = struct.pack("<HHQQQ", 1, 24, usize, len(comp), offset)
            offset_field = 0xFFFFFFFF
        else:
            cextra = b""
            offset_field = offset
        attrs = (mode << 16) | (0x10 if mode & 0o040000 else 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50,
                               (3 << 8) | version, version, flags, method, 0, 0x21, crc, csize_field, usize_field,
                               len(name), len(cextra), 0, 0, 0, attrs, offset_field) + name + cextra
    cd_offset = len(out)
    out += central
    count = len(entries)
    if zip64:
        eocd64_offset = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0, count, count, len(central),
                           cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, eocd64_offset, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def methods():
    return [
        entry("stored.txt", TEXT, STORED),
        entry("deflate.txt", TEXT[::-1], DEFLATE),
        entry("bzip2.txt", TEXT + b"bzip2", BZIP2),
        entry("zstd.txt", TEXT + b"zstd", ZSTD),
        entry("noise.bin", NOISE, DEFLATE),
        entry("empty.txt", b"", STORED),
    ]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    write_zip(p("methods.zip"), methods())
    write_zip(p("zip64.zip"), methods(), zip64=True)
    write_zip(p("encrypted.zip"), [
        entry("first.txt", b"first"),
        entry("secret.txt", b"\x00" * 12 + b"ciphertext", STORED, flags=0x1, crc=0),
        entry("after.txt", b"after"),
    ])
    write_zip(p("unknown_method.zip"), [entry("first.txt", b"first"), entry("odd.bin", b"odd", UNKNOWN)])
    write_zip(p("traversal.zip"), [
        entry("../x", b"up"),
        entry("/etc/x", b"absolute"),
        entry("a/../../x", b"climbs"),
        entry("ok.txt", b"ok"),
        entry("a/../b", b"b"),
        entry("./c.txt", b"c"),
        entry("d/./e/../f.txt", b"f"),
    ])
    write_zip(p("nested.zip"), [
        directory("d/"),
        entry("d/s/f.txt", b"deep"),
        directory("d/"),
        directory("d/s/"),
        entry("x/y/z.txt", b"z"),
        entry("back\\slash.txt", b"one name"),
        entry("ünïcödé/fïlé.txt", b"utf8"),
    ])
    write_zip(p("duplicates.zip"), [entry("same.txt", b"first version"), entry("same.txt", b"second", DEFLATE)])
    write_zip(p("empty.zip"), [])
    write_zip(p("bad_crc.zip"), [entry("good.txt", b"good"), entry("bad.txt", b"payload", crc=0x12345678)])
    truncated = compress(DEFLATE, TEXT)
    write_zip(p("truncated.zip"), [entry("cut.txt", TEXT, DEFLATE, raw=truncated[:len(truncated) // 2])])
    write_zip(p("wrong_size.zip"), [entry("short.txt", b"short", DEFLATE, usize=50)])
    # An entry that claims a petabyte: no file system has room for what the archive declares.
    write_zip(p("huge_declared.zip"), [entry("big.txt", b"small", STORED, usize=1 << 50)], zip64=True)
    write_zip(p("metadata.zip"), [
        entry("link", b"target.txt", mode=0o120777),
        entry("locked.txt", b"no permission bits", mode=0o100000),
        entry("setuid.sh", b"#!/bin/sh\n", mode=0o104755),
    ])
    with open(p("not_a_zip.zip"), "wb") as f:
        f.write(b"this is not an archive at all\n" * 10)


if __name__ == "__main__":
    main(sys.argv[1])
