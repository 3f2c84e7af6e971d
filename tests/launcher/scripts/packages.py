"""Packages for the launcher's end-to-end tests, written with Python's zipfile.

The same module builds the packages that go into test launchers as their resource (at build time,
run as a script) and the appended packages that the tests make at run time.
"""
import argparse
import io
import os
import random
import struct
import sys
import zipfile

TRAILER_MAGIC = b"\xF8\xF7\xF6\xF5"
RESOURCE_PACKAGE_THRESHOLD = 0x100000
VIEWER_NAME = "Corvella.exe"

EXECONFIG = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    "<config>\n  <title><![CDATA[My Book]]></title>\n  <pages>3</pages>\n</config>\n"
)
README = "Test package for the launcher: every file here is extracted, then the viewer runs.\n"


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def text_like_bytes(size, seed):
    """Random letters from a 16-letter alphabet: deflates to about half, and takes a while to inflate."""
    alphabet = b"abcdefghijklmnop"
    table = bytes(alphabet[b & 15] for b in range(256))
    return random.Random(seed).randbytes(size).translate(table)


class Package:
    """An archive being built in memory; entries keep the order they are added in."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.zip = zipfile.ZipFile(self.buffer, "w")

    def add(self, name, data, deflate=True):
        info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 10, 30, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
        info.external_attr = 0o644 << 16
        self.zip.writestr(info, data)
        return self

    def add_folder(self, name):
        info = zipfile.ZipInfo(name.rstrip("/") + "/", date_time=(2024, 5, 17, 10, 30, 0))
        info.external_attr = (0o40755 << 16) | 0x10
        self.zip.writestr(info, b"")
        return self

    def bytes(self, comment=b""):
        self.zip.comment = comment
        self.zip.close()
        return self.buffer.getvalue()


def viewer_package(viewer_exe, viewer_cfg="", with_viewer=True, pages=0, big_size=300_000,
                   execonfig=EXECONFIG.encode("utf-8"), comment=b""):
    """The usual package: execonfig.xml, the viewer, its settings, a few folders and files."""
    package = Package()
    if execonfig:
        package.add("execonfig.xml", execonfig)
    if with_viewer:
        with open(viewer_exe, "rb") as f:
            package.add(VIEWER_NAME, f.read())
    package.add("viewer.cfg", viewer_cfg.encode("utf-8"))
    package.add_folder("data")
    package.add("data/big.bin", random_bytes(big_size, 1), deflate=False)
    package.add("docs/readme.txt", README.encode("utf-8"))
    package.add("docs/deep/nested/page.txt", b"nested\n" * 100)
    package.add_folder("empty")
    for i in range(pages):
        package.add(f"pages/{i // 100:02d}/page{i:05d}.txt", f"page {i}\n".encode() * 20)
    return package.bytes(comment)


# Entries that no folder can hold together: the package's fault, never the temporary folder's.
CONFLICTS = {
    "file-then-folder": [("d", b"file"), ("d/", None), ("d/inner.txt", b"inner")],
    "folder-then-file": [("e/", None), ("e", b"file")],
    "case-folded": [("D", b"file"), ("d/inner.txt", b"inner")],
}


def conflict_package(viewer_exe, conflict, big_size=300_000):
    """The usual package, then the entries of CONFLICTS[conflict]."""
    data = viewer_package(viewer_exe, big_size=big_size)
    archive = zipfile.ZipFile(io.BytesIO(data))
    package = Package()
    for info in archive.infolist():
        package.add(info.filename, archive.read(info), deflate=info.compress_type == zipfile.ZIP_DEFLATED)
    for name, content in CONFLICTS[conflict]:
        if content is None:
            package.add_folder(name)
        else:
            package.add(name, content)
    return package.bytes()


def damaged_package(viewer_exe, pages=0, victim="docs/readme.txt"):
    """The usual package (with PAGES pages) whose VICTIM's deflate data starts with a block of the
    reserved type 3."""
    data = viewer_package(viewer_exe, pages=pages)
    archive = zipfile.ZipFile(io.BytesIO(data))
    victim = archive.getinfo(victim)
    assert victim.compress_type == zipfile.ZIP_DEFLATED
    name_length, extra_length = struct.unpack_from("<HH", data, victim.header_offset + 26)
    first = victim.header_offset + 30 + name_length + extra_length
    damaged = bytearray(data)
    damaged[first] |= 0x06
    return bytes(damaged)


def progress_package(viewer_exe, entries=9, size=2 << 20):
    """entries entries: large deflated files, so that the bar moves slowly enough to be sampled, and
    last the viewer, which keeps the hidden window (and its bar) there while it runs. Each file is
    larger than the one before, so that, on however many threads they are extracted, they end one
    after another and each position lasts a while."""
    package = Package()
    for i in range(entries - 1):
        package.add(f"part{i + 1}.bin", text_like_bytes(size * (i + 1), i))
    with open(viewer_exe, "rb") as f:
        package.add(VIEWER_NAME, f.read())
    return package.bytes()


def large_entry_package(viewer_exe, size=300 << 20):
    """The usual package, then one large deflated entry that takes seconds to write out."""
    package = Package()
    with open(viewer_exe, "rb") as f:
        package.add(VIEWER_NAME, f.read())
    package.add("data/large.bin", bytes(size))
    return package.bytes()


def exact_size_package(viewer_exe, size):
    """A working package of exactly size bytes: a stored padding file, then the archive comment."""
    overhead = len(viewer_package(viewer_exe, big_size=1000)) - 1000
    comment = b"#" * 100
    data = viewer_package(viewer_exe, big_size=size - overhead - len(comment), comment=comment)
    assert len(data) == size, (len(data), size)
    return data


def appended_launcher(launcher_exe, package, trailer="valid"):
    """The bytes of a launcher with package appended: valid, bad-magic, bytes-after or none."""
    with open(launcher_exe, "rb") as f:
        data = f.read()
    if trailer == "none":
        return data
    magic = TRAILER_MAGIC if trailer != "bad-magic" else b"\xF8\xF7\xF6\xF4"
    data += package + struct.pack("<I", len(package)) + magic
    if trailer == "bytes-after":
        data += b"JUNK"
    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("kind", choices=["resource", "noconfig", "badtitle", "placeholder", "exact", "conflict"])
    parser.add_argument("output")
    parser.add_argument("--viewer", required=True)
    args = parser.parse_args()
    if args.kind == "resource":
        # Many small entries: extraction takes a few seconds under Wine, long enough to use the
        # window's right-click menu and to photograph the loading state.
        data = viewer_package(args.viewer, pages=12000, big_size=RESOURCE_PACKAGE_THRESHOLD + 200_000)
    elif args.kind == "noconfig":
        data = viewer_package(args.viewer, execonfig=None, big_size=RESOURCE_PACKAGE_THRESHOLD + 200_000)
    elif args.kind == "badtitle":
        # Latin-1 in the title: not UTF-8, so reading the title fails at start-up.
        config = EXECONFIG.replace("My Book", "Caf\u00e9").encode("latin-1")
        data = viewer_package(args.viewer, execonfig=config, big_size=RESOURCE_PACKAGE_THRESHOLD + 200_000)
    elif args.kind == "conflict":
        data = conflict_package(args.viewer, "case-folded", big_size=RESOURCE_PACKAGE_THRESHOLD + 200_000)
    elif args.kind == "placeholder":
        data = b"P" * (RESOURCE_PACKAGE_THRESHOLD - 1)
    else:
        data = exact_size_package(args.viewer, RESOURCE_PACKAGE_THRESHOLD)
    tmp = args.output + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
