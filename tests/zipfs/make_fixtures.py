#!/usr/bin/env python3
"""Zip archives made by tools no one here wrote, for the zip pair's tests.

Usage: make_fixtures.py OUT. Writes OUT/src (the files), the archives, and
OUT/manifest.tsv: one line per name the tests must look up, "archive, name,
what" where what is the file under OUT/src the entry must read back as,
"!folder" or "!unsupported". Info-ZIP's zip, 7-Zip (7z) and this Python's
zipfile are all required: a missing one fails the run, naming it.
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
src = os.path.join(out, "src")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(src)
for tool in ("zip", "7z"):
    if shutil.which(tool) is None:
        sys.exit("make_fixtures.py: %s is missing (Debian: zip, p7zip-full)" % tool)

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


def expect(archive, names=files, with_folders=True):
    for name in names:
        manifest.append((archive, name, "src/" + name))
    if with_folders:
        for name in folders:
            manifest.append((archive, name, "!folder"))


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
manifest.append(("zip-encrypted.zip", "small.txt", "!unsupported"))

# Python's zipfile: stored, deflated, and zip64 forced on every entry.
for name, method, force in (("py-stored.zip", zipfile.ZIP_STORED, False),
                            ("py-deflated.zip", zipfile.ZIP_DEFLATED, False),
                            ("py-zip64.zip", zipfile.ZIP_DEFLATED, True)):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for entry, data in files.items():
            with z.open(zipfile.ZipInfo(entry), "w", force_zip64=force) as w:
                w.write(data)
    expect(name, with_folders=False)
    manifest.append((name, "dir/nested", "!folder"))

# 7-Zip's zip writer: stored, normal, ultra; and a method this pair does not
# read.
for name, options in (("7z-stored.zip", ["-mx=0"]), ("7z-normal.zip", ["-mx=5"]), ("7z-ultra.zip", ["-mx=9"])):
    run("7z", "a", "-tzip", *options, os.path.join(out, name), ".")
    expect(name)
run("7z", "a", "-tzip", "-mm=BZip2", os.path.join(out, "7z-bzip2.zip"), "text.txt")
manifest.append(("7z-bzip2.zip", "text.txt", "!unsupported"))

with open(os.path.join(out, "manifest.tsv"), "w", encoding="utf-8") as f:
    for line in manifest:
        f.write("\t".join(line) + "\n")
print("make_fixtures.py: %d archives, %d names" % (len({a for a, _, _ in manifest}), len(manifest)))
