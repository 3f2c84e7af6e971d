#!/usr/bin/env python3
"""Interoperability of the archive writer with other tools.

Archives that our azip (and the small interop_writer) write must be tested and extracted without a
warning by Info-ZIP unzip, 7-Zip and bsdtar, and read by Python's zipfile (testzip() is None), with
the names and bytes we put in. The other way round, archives made by Info-ZIP zip, 7-Zip and Python
are extended with `azip add`: afterwards every tool must see exactly what it saw before, plus the
new entry.

Usage: interop.py --azip=PROG --writer=PROG [--emulator=WRAPPER] SCENARIO
Our programs run as `WRAPPER PROG ...` (the Wine wrapper in the Windows build) in the scenario's
folder with relative paths only, so the same test runs natively and under Wine.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import warnings
import zipfile

FLAG_UTF8 = 0x800
ARCHIVE_COMMENT = "Archive comment: caf\u00e9, \u6ce8\u91ca"  # as interop_writer writes it
FILLER_OFFSET = 500
ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def sample_tree():
    """name -> bytes: nested folders, empty files, Chinese and accented names, data over 1 MiB."""
    rng = random.Random(20240501)
    return {
        "readme.txt": b"Hello, archive.\n" * 200,
        "empty.txt": b"",
        "docs/nested/deep/leaf.bin": rng.randbytes(70000),
        "docs/nested/empty.dat": b"",
        "docs/\u4e2d\u6587\u540d\u79f0.txt": "\u4e2d\u6587\u5185\u5bb9\n".encode() * 40,
        "docs/caf\u00e9 r\u00e9sum\u00e9.txt": "na\u00efve accented text\n".encode() * 3,
        # Runs and noise, 2.5 MiB: more than one copy chunk, compressible but not trivially.
        "big.bin": b"".join(rng.randbytes(1) * rng.randrange(1, 80) for _ in range(65000)),
    }


def write_tree(root, tree):
    for name, data in tree.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "docs", "empty-folder"), exist_ok=True)  # never recorded by us


def read_tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for file in files:
            path = os.path.join(folder, file)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return found


def expect_clean(tool, code, output):
    if code != 0 or "warning" in output.lower():
        fail(f"{tool} exited with {code} or warned:\n{output}")


def expect_equal(what, found, expected):
    if found == expected:
        return
    if isinstance(expected, dict):
        if found.keys() != expected.keys():
            fail(f"{what}: names {sorted(found)}, expected {sorted(expected)}")
        for name in expected:
            if found[name] != expected[name]:
                fail(f"{what}: {name} differs ({len(found[name])} bytes, expected {len(expected[name])})")
    fail(f"{what}: {found!r}, expected {expected!r}")


class Scenario:
    def __init__(self, args, work):
        self.azip = args.azip
        self.writer = args.writer
        self.emulator = [args.emulator] if args.emulator else []
        self.work = work

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def run(self, command, check=True, cwd=None):
        result = subprocess.run(command, cwd=cwd or self.work, env=ENV, capture_output=True)
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        if check and result.returncode != 0:
            fail(f"{command} exited with {result.returncode}:\n{output}")
        return result.returncode, output

    def ours(self, program, *args):
        return self.run(self.emulator + [program, *args])

    def fresh(self, name):
        path = self.path(name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # Each peer tests and extracts the archive, without a warning; what it extracted (and bsdtar
    # also what it lists) is returned, keyed by tool, for the scenario to compare.
    def observe(self, archive):
        seen = {}
        code, output = self.run(["unzip", "-t", archive], check=False)
        expect_clean("unzip -t", code, output)
        if "No errors detected" not in output:
            fail(f"unzip -t:\n{output}")
        out = self.fresh("unzip-out")
        expect_clean("unzip", *self.run(["unzip", "-q", "-o", archive, "-d", out], check=False))
        seen["unzip"] = read_tree(out)

        code, output = self.run(["7z", "t", archive], check=False)
        expect_clean("7z t", code, output)
        if "Everything is Ok" not in output:
            fail(f"7z t:\n{output}")
        out = self.fresh("7z-out")
        expect_clean("7z x", *self.run(["7z", "x", "-y", f"-o{out}", archive], check=False))
        seen["7z"] = read_tree(out)

        code, output = self.run(["bsdtar", "-tf", archive], check=False)
        expect_clean("bsdtar -t", code, output)
        seen["bsdtar list"] = sorted(line for line in output.splitlines() if line)
        out = self.fresh("bsdtar-out")
        expect_clean("bsdtar -x", *self.run(["bsdtar", "-xf", archive, "-C", out], check=False))
        seen["bsdtar"] = read_tree(out)
        return seen

    def check_ours(self, archive, tree, comments=None, archive_comment=None):
        """An archive of ours: every tool gives back exactly `tree`, every entry has bit 11."""
        seen = self.observe(archive)
        for tool in ("unzip", "7z", "bsdtar"):
            expect_equal(tool, seen[tool], tree)
        expect_equal("bsdtar list", seen["bsdtar list"], sorted(tree))
        infos = python_view(self.path(archive), tree, comments, archive_comment)
        for info in infos:
            if not info.flag_bits & FLAG_UTF8:
                fail(f"zipfile: {info.filename} lacks the UTF-8 flag")
        return infos


def python_view(path, tree, comments=None, archive_comment=None):
    """Python's zipfile reads every entry, warning-free, with good CRCs, and finds `tree`."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with zipfile.ZipFile(path) as archive:
            bad = archive.testzip()
            if bad is not None:
                fail(f"zipfile: testzip() found {bad}")
            infos = archive.infolist()
            expect_equal("zipfile", {i.filename: archive.read(i) for i in infos if not i.is_dir()}, tree)
            if comments is not None:
                expect_equal("zipfile comments", {i.filename: i.comment.decode() for i in infos}, comments)
            if archive_comment is not None:
                expect_equal("zipfile archive comment", archive.comment.decode(), archive_comment)
            return infos


# Our archives, read by the others.

def create(s, store):
    tree = sample_tree()
    write_tree(s.path("tree"), tree)
    s.ours(s.azip, "create", "out.zip", "tree", *(["--store"] if store else []))
    infos = s.check_ours("out.zip", tree)
    # Without --store an entry is deflated where that makes it smaller: here all but the empty files
    # and the random bytes.
    def wanted(name):
        if store or not tree[name] or name.endswith("leaf.bin"):
            return zipfile.ZIP_STORED
        return zipfile.ZIP_DEFLATED
    expect_equal("methods", {i.filename: i.compress_type for i in infos}, {name: wanted(name) for name in tree})


def scenario_create_deflated(s):
    create(s, store=False)


def scenario_create_stored(s):
    create(s, store=True)


def written_with_comments(s, offset):
    tree = sample_tree()
    write_tree(s.path("tree"), tree)
    s.ours(s.writer, "written.zip", "tree", str(offset))
    return tree, {name: f"Comment on {name}" for name in tree}


def scenario_comments(s):
    tree, comments = written_with_comments(s, 0)
    infos = s.check_ours("written.zip", tree, comments, ARCHIVE_COMMENT)
    expect_equal("methods", {info.compress_type for info in infos}, {zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED})
    _, output = s.run(["unzip", "-z", "written.zip"])
    if ARCHIVE_COMMENT not in output:
        fail(f"unzip -z does not show the archive comment:\n{output}")


# Offsets count from the archive's own start, so the bytes from 500 on are a whole archive for the
# peers; Python's zipfile also reads the file as it is, filler and all.
def scenario_offset500(s):
    tree, comments = written_with_comments(s, FILLER_OFFSET)
    with open(s.path("written.zip"), "rb") as f:
        data = f.read()
    expect_equal("filler", data[:FILLER_OFFSET], bytes(i % 251 for i in range(FILLER_OFFSET)))
    expect_equal("signature at 500", data[FILLER_OFFSET:FILLER_OFFSET + 4], b"PK\x03\x04")
    with open(s.path("inner.zip"), "wb") as f:
        f.write(data[FILLER_OFFSET:])
    s.check_ours("inner.zip", tree, comments, ARCHIVE_COMMENT)
    python_view(s.path("written.zip"), tree, comments, ARCHIVE_COMMENT)


def scenario_add_to_ours(s):
    tree = sample_tree()
    write_tree(s.path("tree"), tree)
    s.ours(s.azip, "create", "out.zip", "tree")
    added = b"added later\n" * 10
    with open(s.path("extra.txt"), "wb") as f:
        f.write(added)
    s.ours(s.azip, "add", "out.zip", "extra.txt", "added/\u65b0\u6587\u4ef6.txt")
    s.ours(s.azip, "add", "out.zip", "extra.txt")
    tree["added/\u65b0\u6587\u4ef6.txt"] = tree["extra.txt"] = added
    s.check_ours("out.zip", tree)


# The commands' failures: exit code 1 with one "azip: " line, 2 with the usage for bad arguments;
# a failed create or add leaves no archive, or the archive as it was.
def scenario_command_errors(s):
    def expect(args, code, start, whole=False):
        found, output = s.run(s.emulator + [s.azip, *args], check=False)
        first = output.splitlines()[0] if output else ""
        if found != code or not (first == start if whole else first.startswith(start)):
            fail(f"azip {args}: exit {found}, output {output!r}; expected {code}, {start!r}")

    expect(["create", "out.zip", "no-such-folder"], 1, "azip: The specified path was not found", whole=True)
    if os.path.exists(s.path("out.zip")):
        fail("create of a missing folder made an archive")
    expect(["create", "out.zip"], 2, "usage:")
    expect(["create", "out.zip", "tree", "--fast"], 2, "usage:")
    expect(["add", "out.zip"], 2, "usage:")
    expect(["add", "no-such.zip", "file.txt"], 1, 'azip: Cannot open file "no-such.zip". ')
    if os.path.exists(s.path("no-such.zip")):
        fail("add created the archive it was to extend")

    tree = {"kept.txt": b"kept\n"}
    write_tree(s.path("tree"), tree)
    s.ours(s.azip, "create", "out.zip", "tree")
    expect(["add", "out.zip", "no-such-file.txt"], 1, 'azip: Cannot open file "no-such-file.txt". ')
    s.check_ours("out.zip", tree)


# Their archives, extended by us. They hold folder entries, extra fields, perhaps data descriptors,
# names without bit 11 (so our entry is named in code page 437: ASCII here) and comments; whatever
# each tool makes of them, it must make the same after the add.

ADDED_NAME = "added/new entry.txt"
ADDED_DATA = b"appended by azip\n" * 30


def add_to_foreign(s, make):
    write_tree(s.path("tree"), sample_tree())
    make(s)
    before = s.observe("foreign.zip")
    with zipfile.ZipFile(s.path("foreign.zip")) as archive:
        old_infos = archive.infolist()
        old_tree = {i.filename: archive.read(i) for i in old_infos if not i.is_dir()}
        old_comment = archive.comment

    with open(s.path("new.txt"), "wb") as f:
        f.write(ADDED_DATA)
    s.ours(s.azip, "add", "foreign.zip", "new.txt", ADDED_NAME)

    after = s.observe("foreign.zip")
    for tool in ("unzip", "7z", "bsdtar"):
        expect_equal(tool, after[tool], {**before[tool], ADDED_NAME: ADDED_DATA})
    expect_equal("bsdtar list", after["bsdtar list"], sorted([*before["bsdtar list"], ADDED_NAME]))
    comments = {i.filename: i.comment.decode("cp437") for i in old_infos} | {ADDED_NAME: ""}
    infos = python_view(s.path("foreign.zip"), {**old_tree, ADDED_NAME: ADDED_DATA}, None,
                        old_comment.decode("cp437"))
    expect_equal("comments", {i.filename: i.comment.decode("cp437") for i in infos}, comments)
    fields = lambda i: (i.filename, i.flag_bits, i.compress_type, i.CRC, i.header_offset, i.extra, i.date_time)
    expect_equal("old entries", [fields(i) for i in infos[:-1]], [fields(i) for i in old_infos])
    expect_equal("new entry", (infos[-1].filename, infos[-1].flag_bits & FLAG_UTF8), (ADDED_NAME, 0))


def scenario_add_to_infozip(s):
    add_to_foreign(s, lambda s: s.run(["zip", "-q", "-r", "../foreign.zip", "."], cwd=s.path("tree")))


def scenario_add_to_infozip_descriptors(s):
    # -fd: a data descriptor after every entry, bit 3 set.
    add_to_foreign(s, lambda s: s.run(["zip", "-q", "-r", "-fd", "../foreign.zip", "."], cwd=s.path("tree")))


def scenario_add_to_7zip(s):
    add_to_foreign(s, lambda s: s.run(["7z", "a", "-tzip", "-bd", "../foreign.zip", "."], cwd=s.path("tree")))


def scenario_add_to_python(s):
    def make(s):
        with zipfile.ZipFile(s.path("foreign.zip"), "w") as archive:
            for i, (name, data) in enumerate(sorted(read_tree(s.path("tree")).items())):
                info = zipfile.ZipInfo(name, (2020, 2, 29, 12, 30, 0))
                info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
                info.comment = f"python comment {i}".encode()
                archive.writestr(info, data)
            archive.comment = b"made by zipfile"
    add_to_foreign(s, make)


def scenario_add_to_python_long_comment(s):
    # The longest comment: the end record lies 65,557 bytes before the end, and must be found
    # and written back whole.
    def make(s):
        with zipfile.ZipFile(s.path("foreign.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in sorted(read_tree(s.path("tree")).items()):
                archive.writestr(name, data)
            archive.comment = b"".join(b"long comment %05d " % i for i in range(3500))[:65535]
    add_to_foreign(s, make)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--azip", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    for tool in ("zip", "unzip", "7z", "bsdtar"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/setup installs it)")
    work = tempfile.mkdtemp(prefix=f"interop-{args.scenario}-")
    try:
        SCENARIOS[args.scenario](Scenario(args, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.scenario}: ok")


if __name__ == "__main__":
    main()
