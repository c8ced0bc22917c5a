#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_card: small cards made by tools/make-card, in the
target's sparse form (records of a 4-byte little-endian sector number and the
sector's 512 bytes, for every sector that is not all zeros).

    python3 fuzz/make_card_corpus.py [fuzz/corpus/card]

The cards cover FAT12, FAT16 and FAT32, with and without a partition table, clusters
of 512 bytes to 64 KB, long names, code page 437 and unmappable characters, hidden
files, nested directories, directories of several clusters and files of several
clusters. Times are fixed, so the same tools write the same seeds.
"""

import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAKE_CARD = os.path.join(ROOT, "tools", "make-card")
FIXED_TIME = 1577836800  # 2020-01-01

FILES = {
    "part.gcode": b"G28\nG1 X10 Y10 F3000\n" * 40,
    "CUBE.GCO": b"G28\n",
    "readme.txt": b"lower-case 8.3 name\n",
    "caf\u00e9 \u2603.gcode": b"G4 P1\n",
    ".hidden.gcode": b"M105\n",
    "sub/inner.gcode": b"G1 Z1\n",
    "sub/deeper/ReadMe.TXT": b"x" * 700,
    "empty.gcode": b"",
}

CARDS = [
    ("fat12-small", "--fat 12 --size 64K --root-entries 32 --cluster 512", FILES),
    ("fat12-64k", "--fat 12 --cluster 65536 --root-entries 32", {"a.gcode": b"G28\n", "d/b.gcode": b"M105\n"}),
    ("fat16-crowded", "--fat 16 --cluster 512 --root-entries 32",
     dict(FILES, **{"many/layer_%02d.gcode" % i: b"G1 Z%d\n" % i for i in range(24)})),
    ("fat16-partition", "--fat 16 --cluster 2048 --partition", FILES),
    ("fat32", "--fat 32 --cluster 512", FILES),
    ("fat32-partition", "--fat 32 --cluster 4096 --partition", FILES),
]


def sparse(image):
    out = bytearray()
    with open(image, "rb") as f:
        n = 0
        while True:
            sector = f.read(512)
            if not sector:
                break
            if any(sector):
                out += struct.pack("<I", n) + sector
            n += 1
    return bytes(out)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "fuzz", "corpus", "card")
    os.makedirs(target, exist_ok=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(FIXED_TIME))
    for name, options, files in CARDS:
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "folder")
            for path, data in files.items():
                full = os.path.join(folder, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)
            for root, dirs, names in os.walk(folder):
                for n in dirs + names:
                    os.utime(os.path.join(root, n), (FIXED_TIME, FIXED_TIME))
            image = os.path.join(tmp, "card.img")
            subprocess.run([MAKE_CARD, folder, image, "--invariant"] + options.split(), check=True, env=env)
            with open(os.path.join(target, name), "wb") as f:
                f.write(sparse(image))
            print("%s: %d bytes" % (name, os.path.getsize(os.path.join(target, name))))


if __name__ == "__main__":
    main()
