#!/usr/bin/env python3
"""azip list, extract and test against archives made by other tools.

Info-ZIP zip (plain, stored and streaming with data descriptors), 7-Zip (UTF-8 names), bsdtar and
Python's zipfile (comments, a Chinese name, an unseekable stream) make the archives at test time;
`azip list` must report what Python's zipfile reports line for line,
and the tree `azip extract` writes must hold exactly the entries and bytes zipfile reads (Info-ZIP on
Unix stores UTF-8 names without bit 11, which both decode as code page 437, as the format says);
`azip test` must pass them, then find a damaged entry and name it. Also the exit codes and the
one-line error reports, and the refusal of an entry that climbs out of the target. The writing
scenario interrupts `azip add` and `azip create` (a file-size limit that kills, or that fails writes
like a full disk, natively only) and gives them the archive as its own source: the archive must stay
byte for byte. The messages scenario checks that errors name the entry they are about.

Usage: azip_test.py --azip=PROG [--emulator=WRAPPER] SCENARIO
azip runs as `WRAPPER PROG ...` (the Wine wrapper in the Windows build) in the scenario's folder
with relative paths only, so the same test runs natively and under Wine.
"""
import argparse
import io
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
METHODS = {0: "Stored", 8: "Deflated", 12: "BZIP2", 14: "LZMA"}


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


class Azip:
    def __init__(self, prog, emulator, cwd):
        self.command = ([emulator] if emulator else []) + [prog]
        self.cwd = cwd

    def run(self, *args):
        done = subprocess.run(self.command + list(args), cwd=self.cwd, env=ENV, capture_output=True)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def ok(self, *args):
        code, out, err = self.run(*args)
        if code != 0:
            fail(f"azip {' '.join(args)} exited {code}: {err.strip()}")
        return out


def source_tree(root):
    files = {
        "readme.txt": b"Hello, archive.\n" * 200,
        "empty.txt": b"",
        "docs/nested/leaf.bin": bytes(range(256)) * 300,
        "docs/\u4e2d\u6587.txt": "\u4e2d\u6587\u5185\u5bb9\n".encode() * 40,
        "docs/caf\u00e9.txt": "na\u00efve\n".encode() * 3,
        "big.txt": b"".join(b"%d\n" % (i * 7919 % 100003) for i in range(300000)),  # 2 MiB and more
    }
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def run_tool(args, cwd, stdout=subprocess.DEVNULL):
    subprocess.run(args, cwd=cwd, env=ENV, check=True, stdout=stdout, stderr=subprocess.DEVNULL)


def make_peer_archives(work):
    """name -> archive path, every one holding the source tree (some without folder entries)."""
    src = os.path.join(work, "src")
    source_tree(src)
    names = sorted(os.path.relpath(os.path.join(d, f), src).replace(os.sep, "/")
                   for d, _, fs in os.walk(src) for f in fs)
    made = {}

    def out(name):
        made[name] = os.path.join(work, name)
        return made[name]

    run_tool(["zip", "-r", "-q", out("infozip.zip"), "."], src)
    run_tool(["zip", "-r", "-q", "-0", out("infozip-stored.zip"), "."], src)
    with open(out("infozip-stream.zip"), "wb") as f:
        p = subprocess.Popen(["zip", "-q", "-", *names], cwd=src, stdout=subprocess.PIPE, env=ENV)
        shutil.copyfileobj(p.stdout, f)
        if p.wait() != 0:
            fail("zip to a pipe failed")
    run_tool(["7z", "a", "-tzip", out("7zip.zip"), "."], src)
    run_tool(["bsdtar", "--format", "zip", "-cf", out("bsdtar.zip"), *names], src)
    with zipfile.ZipFile(out("python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = "commentaire \u00e9".encode()
        for n in names:
            z.write(os.path.join(src, n), n)

    class Unseekable(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def writable(self):
            return True

        def write(self, b):
            return self.f.write(b)

    with open(out("python-stream.zip"), "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w") as z:
            for i, n in enumerate(names):
                with open(os.path.join(src, n), "rb") as data:
                    z.writestr(n, data.read(), zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED)
    return made


def read_tree(root):
    found = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), root).replace(os.sep, "/") + "/"] = None
        for f in files:
            path = os.path.join(folder, f)
            with open(path, "rb") as h:
                found[os.path.relpath(path, root).replace(os.sep, "/")] = h.read()
    return found


def expected_tree(path):
    """What extracting the archive must write, by Python's zipfile: entries, bytes, parent folders."""
    found = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            parts = info.filename.rstrip("/").split("/")
            for i in range(1, len(parts)):
                found["/".join(parts[:i]) + "/"] = None
            found[info.filename] = None if info.is_dir() else z.read(info)
    return found


def scenario_peers(azip, work):
    for name, path in make_peer_archives(work).items():
        rel = os.path.basename(path)
        # list: what Python's zipfile reports, line for line.
        expected = [f"{i.filename}\t{i.file_size}\t{i.compress_size}\t{METHODS.get(i.compress_type, 'Unknown')}"
                    for i in zipfile.ZipFile(path).infolist()]
        listed = azip.ok("list", rel).splitlines()
        if listed != expected:
            fail(f"{name}: list differs:\n  azip: {listed[:6]}\n  zipfile: {expected[:6]}")
        # test: every entry passes.
        out = azip.ok("test", rel)
        if f"No errors in {len(expected)} entries" not in out:
            fail(f"{name}: test said {out!r}")
        # extract: every entry with its bytes, nothing else, on all processors, one thread and three.
        b = expected_tree(path)
        for threads in ([], ["-j", "1"], ["-j", "3"]):
            ours = os.path.join(work, "ours-" + name + "".join(threads))
            azip.ok("extract", rel, os.path.basename(ours), *threads)
            a = read_tree(ours)
            if a != b:
                only = sorted(set(a) ^ set(b))
                differ = sorted(k for k in set(a) & set(b) if a[k] != b[k])
                fail(f"{name} {threads}: extracted trees differ; only on one side {only}, different content {differ}")
        print(f"{name}: {len(expected)} entries listed, tested and extracted alike")


def scenario_corrupt(azip, work):
    src = os.path.join(work, "src")
    files = source_tree(src)
    with zipfile.ZipFile(os.path.join(work, "bad.zip"), "w") as z:
        z.writestr("first.txt", files["readme.txt"], zipfile.ZIP_DEFLATED)
        z.writestr("second.bin", files["docs/nested/leaf.bin"], zipfile.ZIP_STORED)
        z.writestr("third.txt", files["readme.txt"], zipfile.ZIP_STORED)
        z.writestr("fourth.txt", files["big.txt"], zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(os.path.join(work, "bad.zip")) as z:
        infos = z.infolist()
    with open(os.path.join(work, "bad.zip"), "r+b") as f:
        # One byte of the second entry's stored data; unzip -t must agree that the entry is bad.
        f.seek(infos[1].header_offset + 30 + len("second.bin") + 1000)
        f.write(b"\xAA" if f.read(1) != b"\xAA" else b"\xBB")
        # And the deflated data of the fourth, which the test must never reach.
        f.seek(infos[3].header_offset + 30 + len("fourth.txt") + 50)
        f.write(b"\xFF" * 8)
    unzip = subprocess.run(["unzip", "-t", "bad.zip"], cwd=work, capture_output=True, text=True)
    if unzip.returncode == 0 or "second.bin" not in unzip.stdout:
        fail(f"unzip did not see the damage: {unzip.stdout}")
    code, out, err = azip.run("test", "bad.zip")
    expected_start = "azip: second.bin: CRC-32 mismatch (recorded %08X, content " % infos[1].CRC
    if code != 1 or not err.startswith(expected_start) or err.count("\n") != 1:
        fail(f"azip test on a damaged entry: exit {code}, stderr {err!r}")

    # Damaged deflate data is named too.
    with zipfile.ZipFile(os.path.join(work, "bad2.zip"), "w") as z:
        z.writestr("ok.txt", b"fine\n", zipfile.ZIP_STORED)
        z.writestr("broken.txt", files["big.txt"], zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(os.path.join(work, "bad2.zip")) as z:
        broken = z.getinfo("broken.txt")
    with open(os.path.join(work, "bad2.zip"), "r+b") as f:
        f.seek(broken.header_offset + 30 + len("broken.txt") + 40)
        f.write(b"\xFF" * 16)
    code, out, err = azip.run("test", "bad2.zip")
    if code != 1 or not err.startswith("azip: broken.txt: ") or err.count("\n") != 1:
        fail(f"azip test on damaged deflate data: exit {code}, stderr {err!r}")
    print("damaged entries named:", err.strip())
    for threads in (["-j", "1"], []):
        code, out, err = azip.run("extract", "bad2.zip", "out-bad2" + "".join(threads), *threads)
        if code != 1 or not err.startswith("azip: broken.txt: ") or err.count("\n") != 1:
            fail(f"azip extract {threads} of damaged deflate data: exit {code}, stderr {err!r}")

    # Extraction checks the CRC-32 too, stopping at the damaged entry with its name.
    code, out, err = azip.run("extract", "bad.zip", "out")
    if code != 1 or err != "azip: CRC-32 mismatch in entry: second.bin\n":
        fail(f"azip extract of a damaged entry: exit {code}, stderr {err!r}")

    # One byte between the directory and its end record: Python's zipfile and unzip -t refuse it,
    # and so does every command of azip.
    with zipfile.ZipFile(os.path.join(work, "gap.zip"), "w") as z:
        z.writestr("a.txt", b"hello\n")
        z.writestr("b.txt", b"world\n")
    with open(os.path.join(work, "gap.zip"), "r+b") as f:
        data = bytearray(f.read())
        record = data.rfind(b"PK\x05\x06")
        data[record:record] = b"\0"
        f.seek(0)
        f.write(data)
    try:
        zipfile.ZipFile(os.path.join(work, "gap.zip")).testzip()
        fail("zipfile read an archive with a gap before its end record")
    except zipfile.BadZipFile:
        pass
    if subprocess.run(["unzip", "-t", "gap.zip"], cwd=work, capture_output=True).returncode == 0:
        fail("unzip -t passed an archive with a gap before its end record")
    for command in (("list", "gap.zip"), ("test", "gap.zip"), ("extract", "gap.zip", "out-gap")):
        code, out, err = azip.run(*command)
        if code != 1 or err != "azip: Error reading zip file\n":
            fail(f"azip {command[0]} of a gap before the end record: exit {code}, stderr {err!r}")


def scenario_errors(azip, work):
    with open(os.path.join(work, "plain.txt"), "wb") as f:
        f.write(b"not an archive\n" * 10)
    # An end record alone, of an empty archive whose directory would lie at 0xF0000000.
    with open(os.path.join(work, "far.zip"), "wb") as f:
        f.write(b"PK\x05\x06" + bytes(12) + (0xF0000000).to_bytes(4, "little") + bytes(2))
    # More entries than 16 bits count: Python's zipfile writes ZIP64 records for them.
    with zipfile.ZipFile(os.path.join(work, "many.zip"), "w") as z:
        for i in range(65537):
            z.writestr(f"f{i}", b"")
    cases = [
        (("test", "far.zip"), 1, "azip: Error reading zip file\n"),
        (("list", "many.zip"), 1, "azip: ZIP64 archives are not supported\n"),
        ((), 2, "usage: azip list ARCHIVE"),
        (("frobnicate", "x.zip"), 2, "usage: azip list ARCHIVE"),
        (("list",), 2, "usage: azip list ARCHIVE"),
        (("extract", "x.zip"), 2, "usage: azip list ARCHIVE"),
        (("list", "plain.txt"), 1, "azip: Error reading zip file\n"),
        (("test", "plain.txt"), 1, "azip: Error reading zip file\n"),
        (("list", "missing.zip"), 1, 'azip: Cannot open file "missing.zip". '),
    ]
    for args, want_code, want_err in cases:
        code, out, err = azip.run(*args)
        if code != want_code or not err.startswith(want_err) or (want_code == 1 and err.count("\n") != 1):
            fail(f"azip {' '.join(args)}: exit {code}, stderr {err!r}; wanted {want_code}, {want_err!r}")
    print("exit codes and messages as expected")


def scenario_hostile(azip, work):
    os.makedirs(os.path.join(work, "target"))
    with zipfile.ZipFile(os.path.join(work, "target", "evil.zip"), "w") as z:
        z.writestr("good.txt", b"good\n")
        z.writestr("../escaped.txt", b"evil\n")
        z.writestr("after.txt", b"after\n")
    # On one thread extraction stops at the refused entry; on several, an entry after it may already
    # be under way when it is refused.
    for threads, allowed in ((["-j", "1"], [["good.txt"]]), ([], [["good.txt"], ["after.txt", "good.txt"]])):
        out_dir = os.path.join("target", "out" + "".join(threads))
        code, out, err = azip.run("extract", os.path.join("target", "evil.zip"), out_dir, *threads)
        if code != 1 or err != "azip: Entry name leads outside the target folder: ../escaped.txt\n":
            fail(f"azip extract {threads} of ../escaped.txt: exit {code}, stderr {err!r}")
        if os.path.exists(os.path.join(work, "target", "escaped.txt")) or os.path.exists(os.path.join(work, "escaped.txt")):
            fail("an entry was written outside the target")
        if sorted(os.listdir(os.path.join(work, out_dir))) not in allowed:
            fail(f"extraction {threads} did not stop at the refused entry")
    print("../escaped.txt refused, nothing written outside")

    # Links already in the target: a folder link (Wine shows these as reparse points too) and, natively,
    # a file link (Wine does not show those as links).
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    with open(os.path.join(elsewhere, "victim.txt"), "wb") as f:
        f.write(b"victim\n")
    cases = [("sub", elsewhere, "sub/x.txt")]
    if not azip.command[:-1]:
        cases.append(("f", os.path.join(elsewhere, "victim.txt"), "f"))
    for link, points_to, entry in cases:
        linked = os.path.join(work, "linked-" + link)
        os.makedirs(linked)
        os.symlink(points_to, os.path.join(linked, link))
        with zipfile.ZipFile(os.path.join(work, "link.zip"), "w") as z:
            z.writestr(entry, b"evil\n")
        code, out, err = azip.run("extract", "link.zip", os.path.basename(linked))
        if code != 1 or err != f"azip: Entry would be written through a link in the target folder: {entry}\n":
            fail(f"azip extract of {entry} through a link: exit {code}, stderr {err!r}")
        if sorted(os.listdir(elsewhere)) != ["victim.txt"] or open(os.path.join(elsewhere, "victim.txt"), "rb").read() != b"victim\n":
            fail(f"{entry} was written through the link")
    print("entries through links refused:", ", ".join(c[2] for c in cases))


def snapshot(folder):
    """name -> bytes of every file directly in `folder`."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


def file_size_limit(limit, killed):
    """For subprocess: files may grow to `limit` bytes; past it the process is killed by SIGXFSZ
    (an interruption) or, with the signal ignored, its write fails (a full disk)."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL if killed else signal.SIG_IGN)
    return apply


def scenario_writing(azip, work):
    """add and create never damage the archive they are given: interrupted, out of room, refused or
    failed, it stays byte for byte; and the archive is never its own source."""
    rng = random.Random(7)
    src = os.path.join(work, "src")
    os.makedirs(src)
    for i in range(50):
        with open(os.path.join(src, f"entry{i:02}.txt"), "wb") as f:
            f.write(b"line %d\n" % i * (i * 37 + 1))
    with open(os.path.join(work, "big.bin"), "wb") as f:
        f.write(rng.randbytes(3 * 1024 * 1024))
    azip.ok("create", "a.zip", "src")
    with open(os.path.join(work, "a.zip"), "rb") as f:
        original = f.read()

    def expect_untouched(what, temporary_allowed=False):
        now = snapshot(work)
        if now.get("a.zip") != original:
            fail(f"{what}: a.zip changed")
        extra = sorted(set(now) - {"a.zip", "big.bin"})
        if extra and not (temporary_allowed and all(re.fullmatch(r"\.[0-9a-v]{8}\.tmp", n) for n in extra)):
            fail(f"{what}: files left behind: {extra}")
        for name in extra:
            os.remove(os.path.join(work, name))
        if subprocess.run(["unzip", "-tq", "a.zip"], cwd=work, capture_output=True).returncode != 0:
            fail(f"{what}: unzip -t fails on a.zip")

    # The size the new archive will have, from a run that may complete.
    shutil.copy(os.path.join(work, "a.zip"), os.path.join(work, "full.zip"))
    azip.ok("add", "full.zip", "big.bin")
    full_size = os.path.getsize(os.path.join(work, "full.zip"))
    with zipfile.ZipFile(os.path.join(work, "full.zip")) as z:
        if z.testzip() is not None or len(z.infolist()) != 51:
            fail("add: the extended archive does not hold 51 good entries")
        directory = z.start_dir
    os.remove(os.path.join(work, "full.zip"))

    if len(azip.command) > 1:
        print("file-size limits: skipped under an emulator (the limit would bind the emulator's own files)")
    else:
        # Killed part-way, while the entry's data or the directory is written.
        for limit in (1000 * 1024, full_size - 100):
            code, _, _ = run_limited(azip, limit, True, "add", "a.zip", "big.bin")
            if code >= 0:
                fail(f"add under a {limit}-byte limit was not killed (exit {code})")
            expect_untouched(f"add killed at {limit} bytes", temporary_allowed=True)
        # Out of room at every kind of place: the entry, the directory, the end record.
        dir_and_end = full_size - directory
        limits = [0, 10, len(original) // 2, len(original) + 1000, directory - 1, directory + 5,
                  full_size - dir_and_end // 2, full_size - 22, full_size - 1]
        for limit in limits:
            code, _, err = run_limited(azip, limit, False, "add", "a.zip", "big.bin")
            if code != 1 or not err.startswith("azip: ") or err.count("\n") != 1:
                fail(f"add with {limit} bytes of room: exit {code}, stderr {err!r}")
            expect_untouched(f"add with {limit} bytes of room")
        code, _, err = run_limited(azip, full_size, False, "add", "a.zip", "big.bin")
        if code != 0:
            fail(f"add with exactly the room it needs: exit {code}, {err!r}")
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(original)
        # create, killed or out of room, leaves the archive it was to replace.
        for killed in (True, False):
            code, _, _ = run_limited(azip, 2000, killed, "create", "a.zip", "src")
            if code == 0:
                fail("create under a 2000-byte limit succeeded")
            expect_untouched(f"create {'killed' if killed else 'out of room'}", temporary_allowed=killed)
        print(f"add and create under {len(limits) + 4} file-size limits: a.zip unchanged every time")

        # Interrupted while it writes: the temporary file goes and the exit code is the shell's.
        noisy = os.path.join(work, "noisy")
        os.makedirs(noisy)
        with open(os.path.join(noisy, "noise.bin"), "wb") as f:
            f.write(rng.randbytes(48 << 20))
        for sig, expected in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            process = subprocess.Popen(azip.command + ["create", "a.zip", "noisy", "-j", "1"], cwd=work, env=ENV,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while process.poll() is None and not [n for n in os.listdir(work) if n.endswith(".tmp")]:
                time.sleep(0.005)
            process.send_signal(sig)
            if process.wait() != expected:
                fail(f"create interrupted by {sig.name}: exit {process.returncode}, not {expected}")
            expect_untouched(f"create interrupted by {sig.name}")
        shutil.rmtree(noisy)
        print("create interrupted by SIGINT, SIGTERM and SIGHUP: no temporary file, exit 130, 143 and 129")

    # An archive to replace that is there and is no regular file: refused before anything is written,
    # and left as it was.
    nodes = {"folder": "a folder"}
    os.makedirs(os.path.join(work, "folder", "inside"))
    if os.name == "posix" and len(azip.command) == 1:
        os.mkfifo(os.path.join(work, "fifo"))
        nodes["fifo"] = "a FIFO"
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(work, "socket"))
        nodes["socket"] = "a socket"
        if os.geteuid() == 0:  # a device like /dev/null, in the scratch folder
            os.mknod(os.path.join(work, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            nodes["null"] = "a character device"
    for node, kind in nodes.items():
        for args in (("create", node, "src"), ("add", node, os.path.join("src", "entry01.txt"))):
            code, _, err = azip.run(*args)
            if code != 1 or err != f"azip: {node}: not a regular file ({kind}); give a file name\n":
                fail(f"azip {' '.join(args)}: exit {code}, stderr {err!r}")
    for node in set(nodes) - {"folder"}:
        kind = os.lstat(os.path.join(work, node)).st_mode
        if stat.S_ISREG(kind):
            fail(f"{node} was replaced by a file")
        os.remove(os.path.join(work, node))
    if nodes.get("socket"):
        listener.close()
    shutil.rmtree(os.path.join(work, "folder"))
    expect_untouched("outputs that are no regular file")
    print(f"create and add refuse {', '.join(nodes.values())} to replace")

    # A folder that cannot be flushed once the new archive is in place: the archive is the new one,
    # so the command succeeds and warns.
    if azip.fsync_shim and len(azip.command) == 1:
        env = dict(ENV, LD_PRELOAD=azip.fsync_shim, ASAN_OPTIONS="verify_asan_link_order=0")
        done = subprocess.run(azip.command + ["add", "a.zip", "big.bin"], cwd=work, env=env, capture_output=True)
        err = done.stderr.decode()
        if done.returncode != 0 or err != ('azip: warning: "a.zip" is replaced, but a power cut may still undo that: '
                                           'Cannot write folder ".". Input/output error\n'):
            fail(f"add with a folder that cannot be flushed: exit {done.returncode}, stderr {err!r}")
        with zipfile.ZipFile(os.path.join(work, "a.zip")) as z:
            if len(z.namelist()) != 51 or z.testzip() is not None:
                fail("add with a folder that cannot be flushed: a.zip is not the new archive")
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(original)
        expect_untouched("after the folder that cannot be flushed")
        print("a folder that cannot be flushed after the rename: exit 0 and a warning")

    # A folder that does not exist is found before anything is written.
    code, _, err = azip.run("create", "a.zip", "no-such-folder")
    if code != 1 or err != "azip: The specified path was not found\n":
        fail(f"create from a missing folder: exit {code}, stderr {err!r}")
    expect_untouched("create from a missing folder")

    # The archive is no source of its own, by whatever name it is reached.
    os.makedirs(os.path.join(work, "sub"))
    os.link(os.path.join(work, "a.zip"), os.path.join(work, "sub", "linked.zip"))
    for name in ("a.zip", os.path.join("sub", "..", "a.zip"), os.path.join("sub", "linked.zip")):
        code, _, err = azip.run("add", "a.zip", name)
        if code != 1 or err != f"azip: Cannot add the archive to itself: {name}\n":
            fail(f"add a.zip {name}: exit {code}, stderr {err!r}")
    os.remove(os.path.join(work, "sub", "linked.zip"))
    os.rmdir(os.path.join(work, "sub"))
    expect_untouched("add of the archive to itself")

    # create of a folder that holds the archive: the archive is left out, run after run.
    for run in range(2):
        azip.ok("create", os.path.join("src", "self.zip"), "src")
        with zipfile.ZipFile(os.path.join(src, "self.zip")) as z:
            names = sorted(z.namelist())
            if z.testzip() is not None or names != sorted(f"entry{i:02}.txt" for i in range(50)):
                fail(f"create into its own folder, run {run}: {names[:3]}... ({len(names)} entries)")

    # An empty file is an empty archive to add to.
    open(os.path.join(work, "empty.zip"), "wb").close()
    azip.ok("add", "empty.zip", os.path.join("src", "entry01.txt"))
    with zipfile.ZipFile(os.path.join(work, "empty.zip")) as z:
        if z.namelist() != ["entry01.txt"] or z.testzip() is not None:
            fail(f"add to an empty file: {z.namelist()}")
    # An archive reached through a link: the file it leads to gets the entry, the link stays a link.
    if os.name == "posix" and len(azip.command) == 1:
        os.makedirs(os.path.join(work, "real"))
        shutil.copy(os.path.join(work, "a.zip"), os.path.join(work, "real", "archive.zip"))
        os.symlink(os.path.join("real", "archive.zip"), os.path.join(work, "link.zip"))
        azip.ok("add", "link.zip", os.path.join("src", "entry02.txt"), "through-the-link.txt")
        if not os.path.islink(os.path.join(work, "link.zip")):
            fail("add through a link: the link was replaced by a file")
        with zipfile.ZipFile(os.path.join(work, "real", "archive.zip")) as z:
            if "through-the-link.txt" not in z.namelist() or z.testzip() is not None:
                fail(f"add through a link: the archive it leads to holds {len(z.namelist())} entries")
        os.remove(os.path.join(work, "link.zip"))
        shutil.rmtree(os.path.join(work, "real"))

    # An archive whose name is 250 bytes long: the temporary name fits beside it.
    long_name = "l" * 246 + ".zip"
    shutil.copy(os.path.join(work, "a.zip"), os.path.join(work, long_name))
    azip.ok("add", long_name, os.path.join("src", "entry03.txt"), "long.txt")
    with zipfile.ZipFile(os.path.join(work, long_name)) as z:
        if "long.txt" not in z.namelist():
            fail("add to an archive with a 250-byte name: the entry is missing")
    os.remove(os.path.join(work, long_name))
    print("missing folder, the archive as its own source, an empty archive file: as expected")


def run_limited(azip, limit, killed, *args):
    done = subprocess.run(azip.command + list(args), cwd=azip.cwd, env=ENV, capture_output=True,
                          preexec_fn=file_size_limit(limit, killed))
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def scenario_messages(azip, work):
    """Errors name the entry and say what is wrong with it."""
    with zipfile.ZipFile(os.path.join(work, "bzip2.zip"), "w") as z:
        z.writestr("first.txt", b"fine\n")
        z.writestr("packed.bin", b"abc" * 1000, zipfile.ZIP_BZIP2)
    listed = azip.ok("list", "bzip2.zip")
    if "packed.bin\t3000\t" not in listed or not listed.rstrip().endswith("\tBZIP2"):
        fail(f"list of a BZIP2 entry: {listed!r}")
    for command in (("test", "bzip2.zip"), ("extract", "bzip2.zip", "out")):
        code, _, err = azip.run(*command)
        if code != 1 or err != "azip: packed.bin: compression method BZIP2 (12) is not supported\n":
            fail(f"azip {command[0]} of a BZIP2 entry: exit {code}, stderr {err!r}")

    # A name that declares UTF-8 (bit 11) and is not: listed escaped, all of the list, then named.
    with zipfile.ZipFile(os.path.join(work, "names.zip"), "w") as z:
        for name in ("good.txt", "bad\u00e9.txt", "after.txt"):
            z.writestr(name, b"data")
    with open(os.path.join(work, "names.zip"), "r+b") as f:
        data = f.read().replace(b"bad\xc3\xa9", b"bad\xe9!")
        f.seek(0)
        f.write(data)
    code, out, err = azip.run("list", "names.zip")
    names = [line.split("\t")[0] for line in out.splitlines()]
    if code != 1 or names != ["good.txt", "bad\\xE9!.txt", "after.txt"] or \
            err != "azip: bad\\xE9!.txt: the name is not valid UTF-8 (entry 2 of 3)\n":
        fail(f"list of an invalid UTF-8 name: exit {code}, names {names}, stderr {err!r}")
    for command in (("test", "names.zip"), ("extract", "names.zip", "out2")):
        code, _, err = azip.run(*command)
        if code != 1 or err != "azip: bad\\xE9!.txt: the name is not valid UTF-8 (entry 2 of 3)\n":
            fail(f"azip {command[0]} of an invalid UTF-8 name: exit {code}, stderr {err!r}")

    open(os.path.join(work, "empty.zip"), "wb").close()
    for command in (("list", "empty.zip"), ("test", "empty.zip"), ("extract", "empty.zip", "out3")):
        code, _, err = azip.run(*command)
        if code != 1 or err != "azip: empty.zip: the file is empty, not a zip archive\n":
            fail(f"azip {command[0]} of an empty file: exit {code}, stderr {err!r}")

    # Folder paths over 248 characters: Windows' limit, not this system's.
    deep = "/".join(["d" * 100] * 3) + "/leaf.txt"
    with zipfile.ZipFile(os.path.join(work, "deep.zip"), "w") as z:
        z.writestr(deep, b"deep\n")
    code, _, err = azip.run("extract", "deep.zip", "deep")
    if len(azip.command) > 1:
        if code != 1 or err != f"azip: {deep}: The specified path is too long\n":
            fail(f"extract of a 300-character folder under Windows: exit {code}, stderr {err!r}")
    elif code != 0 or read_tree(os.path.join(work, "deep")).get(deep) != b"deep\n":
        fail(f"extract of a 300-character folder: exit {code}, stderr {err!r}")
    print("unsupported method, invalid UTF-8 name, empty file and deep folders reported as expected")


def scenario_names(azip, work):
    """azip create warns of the names Windows cannot hold or folds together, a line a name (the first
    20, then a count), and still writes them all with exit code 0; a folder Windows takes as it is
    gets no warning."""
    def make(folder, names):
        for name in names:
            path = os.path.join(work, folder, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(name.encode())

    make("plain", ["index.html", "img/a.png", "img/b.png", "Img2/a.png"])
    code, _, err = azip.run("create", "plain.zip", "plain")
    if code != 0 or err != "":
        fail(f"create of ordinary names: exit {code}, stderr {err!r}")

    # Under Wine the file names are Windows' own, so only the case folding can be shown there.
    folding = ["Page.html", "page.html", "d/x", "D"]
    # Of each pair, the one listed second is named.
    pairs = [('page.html: is the same file as "Page.html" on Windows',
              'Page.html: is the same file as "page.html" on Windows'),
             ('D: is a file and a folder of one name on Windows with "d/x"',
              'd/x: is a file and a folder of one name on Windows with "D"')]
    expected = [line for pair in pairs for line in pair]
    if len(azip.command) == 1:
        folding += ["con.txt", "a:b", "t.html."] + [f"many/q{i:02}?" for i in range(20)]
        expected += ['con.txt: "con.txt" is a device name on Windows', 'a:b: holds ":", which Windows does not allow',
                     't.html.: "t.html." ends in a dot or a space, which Windows drops']
    make("folding", folding)
    code, _, err = azip.run("create", "folding.zip", "folding", "-j", "2")
    lines = err.splitlines()
    warned = sorted(line[len("azip: warning: "):] for line in lines[:-1])
    problems = len(folding) - 2
    count = f"azip: warning: {problems} names that Windows cannot hold or folds together" + \
        (" (the first 20 shown)" if problems > 20 else "")
    if code != 0 or lines[-1] != count or len(lines) != min(problems, 20) + 1 or \
            not all(line.startswith("azip: warning: ") for line in lines):
        fail(f"create of names Windows folds: exit {code}, stderr {err!r}")
    # Which names fill the first 20 depends on the listing order; those that are shown are right.
    for line in warned:
        if line not in expected and not line.endswith(', which Windows does not allow'):
            fail(f"create warned {line!r}")
    if len(folding) < 20 and (len(warned) != len(pairs) or any(a not in warned and b not in warned for a, b in pairs)):
        fail(f"create warned {warned}, not one of each of {pairs}")
    with zipfile.ZipFile(os.path.join(work, "folding.zip")) as z:
        if len(z.namelist()) != len(folding):
            fail(f"create left names out: {z.namelist()}")
    print(f"azip create: {problems} names Windows cannot hold reported as warnings")


def scenario_targets(azip, work):
    """Entries of one target file and a failed entry, on one and several threads: two entries of one
    name give the last; names that differ only in case give what one thread gives (under Wine one
    file); a stored entry with a bad CRC-32 leaves every file already in the folder as it was, its
    own name included, and leaves no temporary file."""
    import warnings
    warnings.simplefilter("ignore")  # zipfile warns of a duplicate name
    rng = random.Random(14)
    second = rng.randbytes(1_000_000)
    with zipfile.ZipFile(os.path.join(work, "repeated.zip"), "w") as z:
        z.writestr("x.bin", rng.randbytes(4_000_000))
        z.writestr("x.bin", second, zipfile.ZIP_DEFLATED)
    for threads in (["-j", "1"], ["-j", "2"], ["-j", "4"]):
        out = "repeated-out" + "".join(threads)
        azip.ok("extract", "repeated.zip", out, *threads)
        if read_tree(os.path.join(work, out)) != {"x.bin": second}:
            fail(f"azip extract {threads} of two entries x.bin does not give the second")

    with zipfile.ZipFile(os.path.join(work, "case.zip"), "w") as z:
        z.writestr("img/Photo.bin", rng.randbytes(2_000_000))
        z.writestr("img/photo.bin", rng.randbytes(300_000))
        z.writestr("img/other.bin", rng.randbytes(300_000))
    trees = []
    for threads in (["-j", "1"], ["-j", "8"], ["-j", "8"], []):
        out = f"case-out{len(trees)}"
        azip.ok("extract", "case.zip", out, *threads)
        trees.append(read_tree(os.path.join(work, out)))
    if any(t != trees[0] for t in trees) or len(trees[0]) != (3 if len(azip.command) > 1 else 4):
        fail(f"names differing in case: the trees of -j 1 and -j 8 differ: {[sorted(t) for t in trees]}")

    with zipfile.ZipFile(os.path.join(work, "badcrc.zip"), "w") as z:
        z.writestr("bad.bin", rng.randbytes(1_000_000))
        for i in range(20):
            z.writestr(f"f/{i}.bin", rng.randbytes(1 << 20), zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
    with open(os.path.join(work, "badcrc.zip"), "r+b") as f:
        data = bytearray(f.read())
        directory = int.from_bytes(data[-6:-2], "little")  # the end record, no comment
        data[directory + 16] ^= 0xFF  # the first entry's recorded CRC-32
        data[14] ^= 0xFF  # and its local header's
        f.seek(0)
        f.write(data)
    kept = ["bad.bin"] + [f"f/{i}.bin" for i in (1, 4, 7, 10, 13, 19)]
    for threads in (["-j", "1"], ["-j", "4"], []):
        out = "badcrc-out" + "".join(threads)
        for name in kept:
            os.makedirs(os.path.dirname(os.path.join(work, out, name)), exist_ok=True)
            with open(os.path.join(work, out, name), "wb") as f:
                f.write(b"kept " + name.encode())
        code, _, err = azip.run("extract", "badcrc.zip", out, *threads)
        if code != 1 or "CRC-32 mismatch in entry: bad.bin" not in err:
            fail(f"azip extract {threads} of a bad CRC-32: exit {code}, stderr {err!r}")
        tree = read_tree(os.path.join(work, out))
        if tree != dict({"f/": None}, **{name: b"kept " + name.encode() for name in kept}):
            fail(f"azip extract {threads} of a bad CRC-32 changed the folder: {sorted(tree)}")
    print("one target, last entry wins; a failed entry leaves the folder as it was")


def presentation_tree(root, seed):
    """A presentation-like folder: many small text files in nested folders, incompressible pictures
    and a few larger media files; deterministic for a seed."""
    import random
    rng = random.Random(seed)
    files = {}
    for i in range(400):
        folder = f"pages/p{i % 13}/" + ("assets/" if i % 3 == 0 else "")
        if i % 10 == 0:
            files[folder + f"picture{i}.jpg"] = rng.randbytes(rng.randrange(50_000, 300_000))
        else:
            files[folder + f"page{i}.html"] = "".join(
                f"<p>{rng.randrange(10**6)} slide text</p>\n" for _ in range(rng.randrange(20, 1500))).encode()
    for i in range(3):
        files[f"media/clip{i}.mp4"] = rng.randbytes(3_000_000) + bytes(2_000_000)
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def scenario_parallel(azip, work):
    """Extraction on many threads writes what one thread writes, on larger archives by the peers, and
    reports the same failure as one thread when several entries are damaged."""
    src = os.path.join(work, "src")
    files = presentation_tree(src, 10)
    names = sorted(files)
    run_tool(["zip", "-r", "-q", "-6", os.path.join(work, "infozip.zip"), "."], src)
    run_tool(["7z", "a", "-tzip", "-mx=5", os.path.join(work, "7zip.zip"), "."], src)
    with zipfile.ZipFile(os.path.join(work, "python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n in names:
            z.write(os.path.join(src, *n.split("/")), n)
    for name in ("infozip.zip", "7zip.zip", "python.zip"):
        trees = []
        for threads in (["-j", "1"], ["-j", "8"], []):
            out_dir = name + "-out" + "".join(threads)
            azip.ok("extract", name, out_dir, *threads)
            trees.append(read_tree(os.path.join(work, out_dir)))
        if any(t != trees[0] for t in trees) or trees[0] != expected_tree(os.path.join(work, name)):
            fail(f"{name}: the trees of -j 1, -j 8 and all processors differ")
        print(f"{name}: {len(trees[0])} entries extracted alike on 1, 8 and all processors")

    # Damage: a large early entry's deflate data near its end (it fails late), and the local headers
    # of small later ones (they fail at once, with another message).
    with zipfile.ZipFile(os.path.join(work, "damaged.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n in names:
            z.write(os.path.join(src, *n.split("/")), n)
    with zipfile.ZipFile(os.path.join(work, "damaged.zip")) as z:
        infos = z.infolist()
    # The largest compressible one: damage inside stored deflate blocks would go unseen.
    text = [k for k in range(len(infos) // 2) if infos[k].filename.endswith(".html")]
    large = max(text, key=lambda k: infos[k].compress_size)
    small = [k for k in range(large + 1, len(infos)) if infos[k].compress_type == zipfile.ZIP_DEFLATED][:: 7][:20]
    with open(os.path.join(work, "damaged.zip"), "r+b") as f:
        f.seek(infos[large].header_offset + 26)
        skip = int.from_bytes(f.read(2), "little") + int.from_bytes(f.read(2), "little")
        f.seek(infos[large].header_offset + 30 + skip + int(infos[large].compress_size * 0.95))
        f.write(b"\xFF" * 16)
        for k in small:
            f.seek(infos[k].header_offset)
            f.write(b"\0" * 4)
    reports = set()
    for threads in (["-j", "1"], ["-j", "4"], []) * 2:
        code, out, err = azip.run("extract", "damaged.zip", "damaged-out", *threads)
        if code != 1 or err.count("\n") != 1:
            fail(f"azip extract {threads} of damaged entries: exit {code}, stderr {err!r}")
        reports.add(err)
    if len(reports) != 1 or "Invalid Zip Local Header signature" in err:
        fail(f"the failure reported is not the first in entry order: {sorted(reports)}")
    print("damaged entries: the same failure on every thread count:", err.strip())

    for bad in (["-j"], ["-j", "0"], ["-j", "x"], ["-j", "-3"]):
        code, out, err = azip.run("extract", "python.zip", "usage-out", *bad)
        if code != 2 or not err.startswith("usage: azip list ARCHIVE"):
            fail(f"azip extract {bad}: exit {code}, stderr {err!r}")


def scenario_interrupted(azip, work):
    """extract interrupted by SIGINT or SIGTERM while it writes a large entry leaves whole, checked
    files only: no file cut short under its own name, no temporary file, every file that was there
    as it was; and it exits with the shell's code for the signal."""
    if len(azip.command) > 1:
        print("interrupted: signals reach a program under an emulator otherwise; skipped")
        return
    rng = random.Random(11)
    small = {"a.txt": b"first\n" * 100, "z.txt": b"last\n" * 100}
    archive = os.path.join(work, "big.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", small["a.txt"])
        z.writestr("data.bin", rng.randbytes(1 << 20) * 256)  # long enough to be caught writing
        z.writestr("z.txt", small["z.txt"])
    old = {"data.bin": b"old data", "z.txt": b"old z"}
    for sig, expected in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        for threads in ("1", "2"):
            for existing in (False, True):
                what = f"extract -j {threads} {'over old files' if existing else 'into a new folder'}, {sig.name}"
                out_dir = os.path.join(work, "out")
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                if existing:
                    for name, content in old.items():
                        with open(os.path.join(out_dir, name), "wb") as f:
                            f.write(content)
                process = subprocess.Popen(azip.command + ["extract", "-j", threads, archive, out_dir], cwd=work,
                                           env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                # The moment: data.bin's file exists (its temporary one over an old data.bin).
                def writing():
                    names = os.listdir(out_dir)
                    return any(n.endswith(".tmp") for n in names) if existing else "data.bin" in names
                deadline = time.monotonic() + 120
                while process.poll() is None and not writing() and time.monotonic() < deadline:
                    time.sleep(0.001)
                if process.poll() is not None:
                    fail(f"{what}: finished (exit {process.returncode}) before it could be interrupted")
                process.send_signal(sig)
                if process.wait() != expected:
                    fail(f"{what}: exit {process.returncode}, not {expected}")
                left = {}
                for name in os.listdir(out_dir):
                    with open(os.path.join(out_dir, name), "rb") as f:
                        left[name] = f.read()
                allowed = dict(old) if existing else {}
                allowed.setdefault("a.txt", small["a.txt"])
                wrong = sorted(n for n in left if allowed.get(n) != left[n])
                missing = sorted(n for n in (old if existing else {}) if n not in left)
                if wrong or missing:
                    fail(f"{what}: left {sorted(left)}; not as they should be: {wrong}; gone: {missing}")
    print("extract interrupted by SIGINT and SIGTERM on 1 and 2 threads: only whole files, old ones kept")


def run_with_terminal(azip, terminal, *args):
    """Runs azip with `terminal` ("stdout" or "stderr") on a pseudo-terminal and the other stream on
    a file. Returns the exit code, what reached the terminal (its "\r\n" back to "\n"), the other
    stream's bytes and the seconds the run took."""
    import pty
    import select
    import time
    master, slave = pty.openpty()
    with tempfile.TemporaryFile() as other:
        streams = {"stdout": other, "stderr": other, terminal: slave}
        start = time.monotonic()
        p = subprocess.Popen(azip.command + list(args), cwd=azip.cwd, env=ENV, stdin=subprocess.DEVNULL,
                             stdout=streams["stdout"], stderr=streams["stderr"])
        os.close(slave)
        seen = b""
        # Until azip has ended and the terminal is quiet: under Wine the wine server may hold the
        # terminal open long after.
        while True:
            readable, _, _ = select.select([master], [], [], 0.2)
            if readable:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has closed it
                    chunk = b""
                if chunk:
                    seen += chunk
                    continue
            if p.poll() is not None and (not readable or not chunk):
                break
        elapsed = time.monotonic() - start
        os.close(master)
        other.seek(0)
        return p.returncode, seen.replace(b"\r\n", b"\n"), other.read(), elapsed


def screen(shown):
    """The lines a terminal shows after `shown`: "\r" returns, "\n" starts a line, ESC [ n C moves
    right and ESC [ K clears to the end, the rest of ESC [ is ignored. Wine's console draws a
    program's output to a terminal with these."""
    import re
    lines, col = [[]], 0
    for m in re.finditer(r"\x1b\[([0-9;?]*)([A-Za-z])|.", shown.decode("utf-8", "replace"), re.S):
        line = lines[-1]
        if m.group(2) == "C":
            col += int(m.group(1) or 1)
        elif m.group(2) == "K":
            del line[col:]
        elif m.group(2):
            pass
        elif m.group(0) == "\r":
            col = 0
        elif m.group(0) == "\n":
            lines.append([])
            col = 0
        else:
            line.extend(" " * (col + 1 - len(line)))
            line[col] = m.group(0)
            col += 1
    return ["".join(line).rstrip() for line in lines]


def progress_text(verb, entries, size):
    scale, unit = (1e3, "KB") if size < 10**6 else (1e6, "MB") if size < 10**9 else (1e9, "GB")
    return f"{verb} {entries:,}/{entries:,} entries, {size / scale:.1f}/{size / scale:.1f} {unit}"


def scenario_terminal(azip, work):
    """--help, and progress: a line on standard error when it is a terminal, nothing anywhere when it
    is not, and never anything on standard output."""
    commands = ["azip list ARCHIVE", "azip extract ARCHIVE FOLDER [-j N]", "azip test ARCHIVE",
                "azip create ARCHIVE FOLDER [--store] [-j N]", "azip add ARCHIVE FILE [NAME]"]
    help_text = None
    for args in (["--help"], ["-h"], ["help"], ["extract", "--help"], ["create", "-h"]):
        code, out, err = azip.run(*args)
        if code != 0 or err or any(c not in out for c in commands) or help_text not in (None, out):
            fail(f"azip {' '.join(args)}: exit {code}, stdout {out[:80]!r}..., stderr {err!r}")
        help_text = out
    code, out, err = azip.run("frobnicate", "--help")
    if code != 2 or out or not all(c in err for c in commands):
        fail(f"azip frobnicate --help: exit {code}, stdout {out!r}, stderr {err!r}")

    rng = random.Random(3)
    with zipfile.ZipFile(os.path.join(work, "many.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(2000):
            z.writestr(f"folder{i % 40}/file{i}.txt", b"%d " % rng.randrange(10**9) * rng.randrange(1, 600))
        infos = z.infolist()
    size = sum(i.file_size for i in infos)
    listing = "".join(f"{i.filename}\t{i.file_size}\t{i.compress_size}\tDeflated\n" for i in infos).encode()
    tested = b"No errors in 2000 entries\n"
    cases = [(("list", "many.zip"), listing, None),
             (("extract", "many.zip", "out-a", "-j", "3"), b"", "extracting"),
             (("extract", "many.zip", "out-b", "-j", "1"), b"", "extracting"),
             (("test", "many.zip"), tested, "testing"),
             (("create", "made.zip", "out-b", "-j", "2"), b"", "creating")]

    # Not a terminal: standard output exactly as always, standard error empty, even with standard
    # output on a terminal (natively byte for byte; Wine's console redraws what reaches a terminal).
    native = len(azip.command) == 1
    for args, stdout, _ in cases:
        done = subprocess.run(azip.command + list(args), cwd=work, env=ENV, capture_output=True)
        if done.returncode != 0 or done.stdout != stdout or done.stderr:
            fail(f"azip {' '.join(args)} into pipes: exit {done.returncode}, stderr {done.stderr[:200]!r}")
        if not native and args[0] == "list":
            continue  # Wine's console takes a minute to draw 2,000 lines on a terminal
        code, shown, err, _ = run_with_terminal(azip, "stdout", *args)
        if code != 0 or (native and shown != stdout) or err:
            fail(f"azip {' '.join(args)} with standard output on a terminal: exit {code}, stderr {err[:200]!r}")

    # Standard error on a terminal: one line, drawn again at most ten times a second, ended by a
    # newline; standard output unchanged.
    for args, stdout, verb in cases:
        code, shown, out, elapsed = run_with_terminal(azip, "stderr", *args)
        if code != 0 or out != stdout:
            fail(f"azip {' '.join(args)} on a terminal: exit {code}, standard output differs")
        expected = [""] if verb is None else [progress_text(verb, 2000, size), ""]
        if screen(shown) != expected:
            fail(f"azip {' '.join(args)} on a terminal shows {screen(shown)}, raw {shown[-300:]!r}")
        draws = shown.count(b"\r")
        if native and draws > 10 * elapsed + 3:
            fail(f"azip {' '.join(args)}: {draws} draws in {elapsed:.2f} s")
        if verb:
            print(f"azip {' '.join(args)} on a terminal: {expected[0]!r}, {draws} draws in {elapsed:.2f} s")

    # A failure part-way: the line ends before the error, which stands on a line of its own.
    with open(os.path.join(work, "many.zip"), "r+b") as f:
        f.seek(infos[1500].header_offset + 30 + len(infos[1500].filename) + 2)
        f.write(b"\xFF" * 8)
    for args in (("extract", "many.zip", "out-c", "-j", "1"), ("test", "many.zip")):
        code, shown, out, _ = run_with_terminal(azip, "stderr", *args)
        lines = screen(shown)
        if code != 1 or out or len(lines) != 3 or lines[2] or not lines[1].startswith("azip: ") \
                or not lines[0].startswith(("extracting 1,", "testing 1,")):
            fail(f"azip {' '.join(args)} of a damaged archive on a terminal: exit {code}, shows {lines}")
    print("damaged entry on a terminal:", " | ".join(lines[:2]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--azip", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fsync-shim", default="", help="a library whose fsync fails on folders (LD_PRELOAD)")
    parser.add_argument("scenario", choices=["peers", "corrupt", "errors", "hostile", "writing", "messages", "parallel",
                                             "terminal", "names", "targets", "interrupted"])
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="azip-test-")
    try:
        azip = Azip(options.azip, options.emulator, work)
        azip.fsync_shim = options.fsync_shim
        globals()["scenario_" + options.scenario](azip, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
