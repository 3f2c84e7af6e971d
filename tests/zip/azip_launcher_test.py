#!/usr/bin/env python3
"""azip list, test and extract on launchers that brisolt-pack made, in both forms.

azip finds the package as the launcher does (the MORVAPAK resource, else the 8-byte trailer), says
so in one line on standard error, and then lists, tests and extracts exactly the packed folder. An
archive behind a program that is not a launcher keeps the reader's "Error reading zip file" unless
its offsets count from the file's start (Info-ZIP's zip -A), which unzip reads either way; the bare
launcher, with its placeholder and no trailer, is no archive either.

Usage: azip_launcher_test.py --azip=PROG --pack=PROG --launcher=EXE [--emulator=WRAPPER]
Both tools run as `WRAPPER PROG ...` in the work folder with relative paths (the launcher's path is
given as Wine sees it under the Windows build).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
CONFIG = '<?xml version="1.0" encoding="utf-8"?>\n<config>\n  <title><![CDATA[My Book]]></title>\n</config>\n'


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def tree(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return files


def book(root):
    """3,010 files: the viewer, the configuration, pages in folders (one of them Chinese), media."""
    folder = os.path.join(root, "book")
    rng = random.Random(11)
    write(os.path.join(folder, "Corvella.exe"), b"MZ" + rng.randbytes(58) + (64).to_bytes(4, "little") + b"PE\0\0" +
          rng.randbytes(20_000))
    write(os.path.join(folder, "execonfig.xml"), CONFIG)
    write(os.path.join(folder, "media", "film.bin"), rng.randbytes(300_000))
    write(os.path.join(folder, "页面", "说明.txt"), "说明\n")
    write(os.path.join(folder, "empty.txt"), b"")
    for i in range(3005):
        write(os.path.join(folder, "pages", f"{i // 100:02d}", f"p{i}.html"), f"<p>page {i}</p>\n" * (i % 7 + 1))
    return folder


class Tools:
    def __init__(self, args, work):
        self.args = args
        self.work = work

    def run(self, program, *arguments):
        command = ([self.args.emulator] if self.args.emulator else []) + [program] + list(arguments)
        done = subprocess.run(command, cwd=self.work, env=ENV, capture_output=True, timeout=240)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def azip(self, *arguments):
        return self.run(self.args.azip, *arguments)

    def launcher(self):
        path = os.path.abspath(self.args.launcher)
        return "Z:" + path.replace("/", "\\") if self.args.emulator else path


def check_launcher(tools, folder, form):
    name = f"Book-{form}.exe"
    code, out, err = tools.run(tools.args.pack, "book", "-o", name, "--form", form, "--launcher", tools.launcher())
    if code != 0:
        fail(f"brisolt-pack --form {form}: exit {code}, {err}")
    expected = tree(folder)
    said = f"{name}: the package of a launcher ({form} form), 3,010 entries\n"

    code, out, err = tools.azip("list", name)
    listed = sorted(line.split("\t")[0] for line in out.splitlines())
    if code != 0 or err != said or listed != sorted(expected):
        fail(f"azip list {name}: exit {code}, stderr {err!r}, {len(listed)} entries listed")
    code, out, err = tools.azip("test", name)
    if code != 0 or err != said or out != "No errors in 3010 entries\n":
        fail(f"azip test {name}: exit {code}, stdout {out!r}, stderr {err!r}")
    for threads in (["-j", "1"], ["-j", "4"]):
        target = f"out-{form}-{threads[1]}"
        code, out, err = tools.azip("extract", name, target, *threads)
        if code != 0 or err != said:
            fail(f"azip extract {name} {threads}: exit {code}, stderr {err!r}")
        if tree(os.path.join(tools.work, target)) != expected:
            fail(f"azip extract {name} {threads} did not write exactly the packed folder")
    print(f"{form} form:", said.strip())


def check_foreign_prefix(tools):
    """A program that is not a launcher before a plain archive: read only with offsets from the start."""
    stub = b"MZ" + random.Random(3).randbytes(4000)
    plain = os.path.join(tools.work, "plain.zip")
    with zipfile.ZipFile(plain, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", "alpha\n" * 100)
        z.writestr("b/c.txt", "gamma\n")
    with open(plain, "rb") as f:
        archive = f.read()
    write(os.path.join(tools.work, "sfx.exe"), stub + archive)
    unzip = subprocess.run(["unzip", "-l", "sfx.exe"], cwd=tools.work, capture_output=True, text=True)
    if "a.txt" not in unzip.stdout or "extra bytes" not in unzip.stderr + unzip.stdout:
        fail(f"unzip does not read the prefixed archive as expected: {unzip.stdout}{unzip.stderr}")
    for command in ("list", "test"):
        code, out, err = tools.azip(command, "sfx.exe")
        if code != 1 or err != "azip: Error reading zip file\n":
            fail(f"azip {command} of a foreign prefix: exit {code}, stderr {err!r}")

    shutil.copy(os.path.join(tools.work, "sfx.exe"), os.path.join(tools.work, "sfx-adjusted.exe"))
    subprocess.run(["zip", "-q", "-A", "sfx-adjusted.exe"], cwd=tools.work, check=True)
    code, out, err = tools.azip("list", "sfx-adjusted.exe")
    if code != 0 or err or [line.split("\t")[0] for line in out.splitlines()] != ["a.txt", "b/c.txt"]:
        fail(f"azip list of an adjusted prefix: exit {code}, stdout {out!r}, stderr {err!r}")

    # A trailer whose package would start before the file, and one of a package that is no archive.
    write(os.path.join(tools.work, "far.exe"), stub + (0xFFFFFF00).to_bytes(4, "little") + b"\xF8\xF7\xF6\xF5")
    write(os.path.join(tools.work, "junk.exe"), stub + (1000).to_bytes(4, "little") + b"\xF8\xF7\xF6\xF5")
    for name in ("far.exe", "junk.exe"):
        code, out, err = tools.azip("list", name)
        if code != 1 or err != "azip: Error reading zip file\n":
            fail(f"azip list of {name}: exit {code}, stderr {err!r}")

    shutil.copy(tools.args.launcher, os.path.join(tools.work, "Bare.exe"))
    code, out, err = tools.azip("list", "Bare.exe")
    if code != 1 or err != "azip: Error reading zip file\n":
        fail(f"azip list of the bare launcher: exit {code}, stderr {err!r}")
    print("foreign prefix: Error reading zip file unless adjusted; the bare launcher likewise")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--azip", required=True)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="azip-launcher-")
    try:
        tools = Tools(args, work)
        folder = book(work)
        for form in ("appended", "resource"):
            check_launcher(tools, folder, form)
        check_foreign_prefix(tools)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
