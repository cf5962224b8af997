#!/usr/bin/env python3
"""Zip archives made by tools no one here wrote, for the zip pair's tests.

Usage: make_fixtures.py OUT. Writes OUT/src (the files), the archives, and
OUT/manifest.tsv: one line per name the tests must look up, "archive, name,
what, method" where what is the file under OUT/src the entry must read back
as, "!folder" or "!unsupported", and method the entry's compression method
(the pair refuses one its build does not read). Info-ZIP's zip, 7-Zip (7z),
the zstd and xz tools and this Python's zipfile are all required: a missing
one fails the run, naming it.

Besides 7-Zip's xz entries, the zstd and xz entries (methods 93 and 95)
are those tools' own frames, several to an entry, in an archive written
here: no tool here writes zstd into a zip, nor xz of several blocks. Each payload is checked to decode to its file by the tool that
made it before it is wrapped, and each archive by 7-Zip after.
"""
import os
import bz2
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

# The shipped script that makes an archive of any one method: its zip
# writer serves the archives below, and its command line is tested here.
makezip = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pairs", "tools", "makezip.py")
sys.path.insert(0, os.path.dirname(makezip))
from makezip import METHODS, write_zip  # noqa: E402

out = os.path.abspath(sys.argv[1])
src = os.path.join(out, "src")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(src)
for tool in ("zip", "7z", "zstd", "xz"):
    if shutil.which(tool) is None:
        sys.exit("make_fixtures.py: %s is missing (Debian: zip, p7zip-full, zstd, xz-utils)" % tool)

rng = random.Random(1027)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]


def text(size):
    chunks, total = [], 0
    while total < size:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + b"\n"
        chunks.append(line)
        total += len(line)
    return b"".join(chunks)[:size]


files = {
    "empty": b"",
    "small.txt": b"a small file\n",
    "text.txt": text(1500000),
    "noise.bin": bytes(rng.getrandbits(8) for _ in range(300000)),
    "dir/nested/deep.txt": text(70000),
    "unicode/na\u00efve caf\u00e9.txt": "na\u00efve\n".encode(),
}
for name, data in files.items():
    path = os.path.join(src, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
os.makedirs(os.path.join(src, "dir", "empty-folder"))
folders = ["dir", "dir/nested", "dir/empty-folder", "unicode"]

manifest = []


def expect(archive, names=files, with_folders=True, method=None):
    with zipfile.ZipFile(os.path.join(out, archive)) as z:
        methods = {}
        for i in z.infolist():
            methods[i.filename] = i.compress_type
            if not i.flag_bits & 0x800:  # a UTF-8 name taken for code page 437
                methods[i.filename.encode("cp437").decode("utf-8", "replace")] = i.compress_type
    for name in names:
        manifest.append((archive, name, "src/" + name, str(methods[name] if method is None else method)))
    if with_folders:
        for name in folders:
            manifest.append((archive, name, "!folder", "0"))


def run(*command, stdout=None):
    subprocess.run(command, cwd=src, check=True, stdout=stdout or subprocess.DEVNULL)


# Info-ZIP: stored, every level, zip64 forced, and to a pipe, which leaves
# data descriptors (the sizes follow the data).
for level in range(10):
    name = "zip-%d.zip" % level
    run("zip", "-q", "-r", "-%d" % level, os.path.join(out, name), ".")
    expect(name)
run("zip", "-q", "-r", "-fz", os.path.join(out, "zip-zip64.zip"), ".")
expect("zip-zip64.zip")
piped = subprocess.run(("zip", "-q", "-r", "-", "."), cwd=src, check=True, stdout=subprocess.PIPE).stdout
with open(os.path.join(out, "zip-piped.zip"), "wb") as f:
    f.write(piped)
expect("zip-piped.zip")
# A self-extractor's layout: a program before the archive, with the
# offsets left as they were and as zip -A adjusts them.
with open(os.path.join(out, "zip-6.zip"), "rb") as f:
    archive = f.read()
for name in ("zip-prefixed.zip", "zip-prefixed-adjusted.zip"):
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"MZ" + bytes(rng.getrandbits(8) for _ in range(40000)) + archive)
    expect(name)
run("zip", "-q", "-A", os.path.join(out, "zip-prefixed-adjusted.zip"))
# Encrypted: listed, not readable.
run("zip", "-q", "-P", "secret", os.path.join(out, "zip-encrypted.zip"), "small.txt")
manifest.append(("zip-encrypted.zip", "small.txt", "!unsupported", "0"))

# Python's zipfile: stored, deflated, bzip2, LZMA, and zip64 forced on
# every entry.
for name, method, force in (("py-stored.zip", zipfile.ZIP_STORED, False),
                            ("py-deflated.zip", zipfile.ZIP_DEFLATED, False),
                            ("py-bzip2.zip", zipfile.ZIP_BZIP2, False),
                            ("py-lzma.zip", zipfile.ZIP_LZMA, False),
                            ("py-zip64.zip", zipfile.ZIP_DEFLATED, True)):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for entry, data in files.items():
            # A ZipInfo of its own is stored unless told otherwise.
            info = zipfile.ZipInfo(entry)
            info.compress_type = method
            with z.open(info, "w", force_zip64=force) as w:
                w.write(data)
    run("7z", "t", os.path.join(out, name))  # another reader of what Python wrote
    expect(name, with_folders=False)
    manifest.append((name, "dir/nested", "!folder", "0"))

# 7-Zip's zip writer: stored, normal, ultra, bzip2, LZMA and xz (7-Zip
# checks its own); and a method no build of this pair reads (PPMd, 98).
for name, options in (("7z-stored.zip", ["-mx=0"]), ("7z-normal.zip", ["-mx=5"]), ("7z-ultra.zip", ["-mx=9"]),
                      ("7z-bzip2.zip", ["-mm=BZip2"]), ("7z-lzma.zip", ["-mm=LZMA"]), ("7z-xz.zip", ["-mm=xz"]),
                      ("7z-lzma-ultra.zip", ["-mm=LZMA", "-mx=9"])):
    run("7z", "a", "-tzip", *options, os.path.join(out, name), ".")
    run("7z", "t", os.path.join(out, name))
    expect(name)
run("7z", "a", "-tzip", "-mm=PPMd", os.path.join(out, "7z-ppmd.zip"), "text.txt")
manifest.append(("7z-ppmd.zip", "text.txt", "!unsupported", "98"))


def tool(command, data):
    return subprocess.run(command, input=data, check=True, stdout=subprocess.PIPE).stdout


def frames(data, size, compress, decompress):
    """data cut into pieces of size, each compressed alone, end to end; the
    tool that made them must decode the whole back to data."""
    pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    packed = b"".join(compress(piece) for piece in pieces)
    if decompress(packed) != data:
        sys.exit("make_fixtures.py: %s does not decode its own frames" % decompress)
    return packed


# zstd (93): each file as one frame, and as frames of 100 KiB; xz (95): one
# stream, a stream of 64 KiB blocks, and streams of 200 KiB end to end;
# bzip2 (12): streams of 200 KiB end to end, as parallel writers make them.
zstd_frame = lambda d: tool(("zstd", "-q", "-3", "-c"), d)
unzstd = lambda d: tool(("zstd", "-q", "-d", "-c"), d)
unxz = lambda d: tool(("xz", "-q", "-d", "-c"), d)
for name, method, cut, compress, decompress in (
        ("zstd-one-frame.zip", 93, 1 << 40, zstd_frame, unzstd),
        ("zstd-frames.zip", 93, 100000, zstd_frame, unzstd),
        ("xz-one-stream.zip", 95, 1 << 40, lambda d: tool(("xz", "-q", "-6", "-c"), d), unxz),
        ("xz-blocks.zip", 95, 1 << 40, lambda d: tool(("xz", "-q", "--block-size=65536", "-c"), d), unxz),
        ("xz-streams.zip", 95, 200000, lambda d: tool(("xz", "-q", "-1", "-c"), d), unxz),
        ("bzip2-streams.zip", 12, 200000, bz2.compress, bz2.decompress)):
    write_zip(os.path.join(out, name), [(entry, method, frames(data, cut, compress, decompress), data, 0)
                                        for entry, data in files.items()])
    # 7-Zip reads zstd and xz entries too (but takes the empty xz stream for
    # one with bytes after its end), and of bzip2 only an entry's first
    # stream, as Python's zipfile does.
    if method == 93:
        run("7z", "t", os.path.join(out, name))
    elif method == 95:
        run("7z", "t", os.path.join(out, name), "-x!empty")
    expect(name, with_folders=False, method=method)
    manifest.append((name, "dir/nested", "!folder", "0"))

# makezip.py's own archives, one of each method it writes, from the command
# line as the documents give it.
for method, number in METHODS.items():
    name = "makezip-%s.zip" % method
    run(sys.executable, makezip, os.path.join(out, name), method, *files)
    expect(name, with_folders=False, method=number)

with open(os.path.join(out, "manifest.tsv"), "w", encoding="utf-8") as f:
    for line in manifest:
        f.write("\t".join(line) + "\n")
print("make_fixtures.py: %d archives, %d names" % (len({line[0] for line in manifest}), len(manifest)))
