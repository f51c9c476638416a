#!/usr/bin/python3
"""Writes a program bundle for the benchmarks.
  make_bundle.py <path>              about 200 MB for the extraction benchmark: nested folders holding
                                     incompressible files (stored, as a packer leaves them) and
                                     text-like files (Deflate)
  make_bundle.py <path> <megabytes>  that many megabytes (MiB) of incompressible stored files of 1 MiB
                                     each, and a start.sh that keeps the program running"""
import os
import random
import sys
import zipfile


def mixed(z, rng):
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
    for i in range(600):
        data = rng.randbytes(rng.randint(100_000, 400_000))
        z.writestr(f"assets/{i % 20:02d}/blob{i:04d}.bin", data, compress_type=zipfile.ZIP_STORED)
    for i in range(400):
        lines = []
        size = 0
        target = rng.randint(200_000, 800_000)
        while size < target:
            line = b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
            lines.append(line)
            size += len(line)
        z.writestr(f"src/mod{i % 25:02d}/file{i:04d}.py", b"".join(lines), compress_type=zipfile.ZIP_DEFLATED)


def sized(z, rng, megabytes):
    z.writestr("start.sh", 'trap "exit 0" TERM\nsleep 86400 & wait\n')
    for i in range(megabytes):
        z.writestr(f"assets/{i % 16:02d}/blob{i:04d}.bin", rng.randbytes(1 << 20), compress_type=zipfile.ZIP_STORED)


def main(path, megabytes=None):
    rng = random.Random(7)
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", allowZip64=True) as z:
        if megabytes is None:
            mixed(z, rng)
        else:
            sized(z, rng, megabytes)
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else None)
