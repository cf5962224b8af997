#!/usr/bin/env python3
"""Writes a zip archive whose entries all use one compression method, for
trying the zip pair's methods: no common tool writes zstd into a zip.

Usage: makezip.py ARCHIVE METHOD FILE...

METHOD is stored, deflate, bzip2, lzma, xz or zstd. Each FILE becomes an
entry of the name given ('/'-separated, as the pair looks it up). stored,
deflate, bzip2 and lzma need only Python; xz and zstd run the xz and zstd
tools (Debian: xz-utils, zstd), and every xz or zstd payload is decoded
back by its tool and compared before it is written.
"""
import bz2
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"stored": 0, "deflate": 8, "bzip2": 12, "lzma": 14, "zstd": 93, "xz": 95}
TOOLS = {"zstd": (("zstd", "-q", "-3", "-c"), ("zstd", "-q", "-d", "-c")),
         "xz": (("xz", "-q", "-6", "-c"), ("xz", "-q", "-d", "-c"))}


def tool(command, data):
    return subprocess.run(command, input=data, check=True, stdout=subprocess.PIPE).stdout


def write_zip(path, entries):
    """A zip of (name, method, stored bytes, file bytes, flags) entries."""
    local, central = bytearray(), bytearray()
    for name, method, packed, data, flags in entries:
        raw = name.encode()
        if raw != name.encode("ascii", "ignore"):
            flags |= 0x800
        fields = struct.pack("<HHHHHIIIHH", 63, flags, method, 0, 0x21, zlib.crc32(data), len(packed), len(data),
                             len(raw), 0)
        central += struct.pack("<IH", 0x02014B50, 3 << 8 | 63) + fields + struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16,
                                                                                   len(local)) + raw
        local += struct.pack("<I", 0x04034B50) + fields + raw + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(bytes(local + central + end))


def pack(method, data):
    """data as xz's or zstd's payload, checked to decode back."""
    compress, decompress = TOOLS[method]
    packed = tool(compress, data)
    if tool(decompress, packed) != data:
        sys.exit("makezip.py: %s does not decode its own output" % compress[0])
    return packed


def main(argv):
    if len(argv) < 4 or argv[2] not in METHODS:
        sys.exit(__doc__.split("\n\n")[1] + "\nMETHOD: " + ", ".join(METHODS))
    archive, method, names = argv[1], argv[2], argv[3:]
    if method in TOOLS and shutil.which(TOOLS[method][0][0]) is None:
        sys.exit("makezip.py: the %s tool is missing (Debian: %s)" % (method, "xz-utils" if method == "xz" else "zstd"))
    files = []
    for name in names:
        with open(name, "rb") as f:
            files.append((name.replace(os.sep, "/"), f.read()))
    if method in TOOLS:
        write_zip(archive, [(name, METHODS[method], pack(method, data), data, 0) for name, data in files])
    else:
        with zipfile.ZipFile(archive, "w", compression=METHODS[method]) as z:
            for name, data in files:
                z.writestr(name, data)


if __name__ == "__main__":
    main(sys.argv)
