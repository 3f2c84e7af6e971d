"""brisolt-pack as a command, against the peer archive tools.

    brisolt_pack_test.py --pack=PROGRAM --launcher=EXE --fixtures=DIR [--emulator=WINE_RUN] SCENARIO

peers     launchers of both forms (a package under 1 MiB, padded; one of several MiB; stored): the
          final line; the package read from the launcher as the system would is tested clean by
          Info-ZIP unzip, 7-Zip and Python's zipfile, each of which extracts exactly the folder,
          and bsdtar lists exactly the folder, also reading it as a stream
          (order: execonfig.xml and Corvella.exe first; deflated only where it pays)
refusals  bad input gets one line on standard error and exit code 1, and leaves no output behind
          and an earlier output unchanged
usage     --help, wrong command lines and bad option values (exit code 2), and the default launcher
          beside the tool
branding  --icon and --version-info in both forms: icoutils' wrestool reads back the icon's images
          byte for byte (icons made by ImageMagick and by hand, PNG and DIB) and finds no other;
          pefile reads back every version string (Chinese among them), the defaults and the fixed
          versions, their language given or from the title's script; damaged icon files (also damaged
          PNG chunks, truncated or compressed DIBs) are refused in one line naming the file, with no
          output; --title in the shapes of execonfig.xml publishers write replaces only its CDATA
          content, Python's XML parser reads the result, and the version strings say the title the
          launcher reads
contents  what goes into the package is checked before anything is read: names Windows cannot hold,
          paths too long to unpack, links, unreadable folders, the viewer, the output's identity;
          clutter left out; FOLDER.exe by default; the same bytes for the same folder and options
"""
import argparse
import os
import random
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
import zlib
import struct

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts"))
import pe_files  # noqa: E402

CONFIG = ('<?xml version="1.0" encoding="utf-8"?>\n<config>\n  <title><![CDATA[我的书 My Book]]></title>\n'
          '  <pages>2</pages>\n</config>\n')


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Tool:
    def __init__(self, args):
        self.args = args

    def path(self, path):
        """A path as the program sees it: Wine's Z: drive for the Windows build."""
        return "Z:" + os.path.abspath(path).replace("/", "\\") if self.args.emulator else path

    def run(self, *arguments, launcher=True, program=None, cwd=None):
        command = ([self.args.emulator] if self.args.emulator else []) + [program or self.args.pack]
        command += [self.path(a) if isinstance(a, Path) else a for a in arguments]
        if launcher:
            command[1 + bool(self.args.emulator):1 + bool(self.args.emulator)] = ["--launcher", self.path(self.args.launcher)]
        result = subprocess.run(command, capture_output=True, timeout=240, cwd=cwd)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


class Path(str):
    """An argument that is a file path (converted for Wine)."""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def viewer_bytes(rng, size=30_000):
    """What starts as a Windows program: MZ, and the PE signature where the DOS header points."""
    return b"MZ" + rng.randbytes(58) + (64).to_bytes(4, "little") + b"PE\0\0" + rng.randbytes(size - 68)


def sample_folder(root, big=False, config=CONFIG):
    folder = os.path.join(root, "book")
    rng = random.Random(7)
    write(os.path.join(folder, "Corvella.exe"), viewer_bytes(rng))
    if config is not None:
        write(os.path.join(folder, "execonfig.xml"), config)
    write(os.path.join(folder, "pages", "index.html"), "<p>The first page</p>\n" * 400)
    write(os.path.join(folder, "pages", "p2.html"), "<p>The second page</p>\n" * 50)
    write(os.path.join(folder, "images", "cover.png"), rng.randbytes(20_000))
    write(os.path.join(folder, "docs", "deep", "nested", "note.txt"), "nested\n")
    write(os.path.join(folder, "页面", "说明.txt"), "说明\n")
    write(os.path.join(folder, "empty.txt"), b"")
    if big:
        write(os.path.join(folder, "media", "film.bin"), rng.randbytes(4 << 20))
        write(os.path.join(folder, "media", "script.txt"), "".join(f"line {i}\n" for i in range(300_000)))
    return folder


def tree(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return files


def check_final_line(out, output, form, entries):
    size = os.path.getsize(output)
    expected = f"{output if not TOOL.args.emulator else TOOL.path(output)}: {form} form, {size} bytes, {entries} entries"
    if form == "appended":
        expected += "; cannot be signed (use --form resource for that)"
    check(out == expected + "\n", f"final line {out!r}, expected {expected!r}")


def check_peers(package, folder, work, store):
    """unzip, 7-Zip and Python test the package without a warning and extract exactly the folder."""
    archive = os.path.join(work, "package.zip")
    with open(archive, "wb") as f:
        f.write(package)
    expected = tree(folder)
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        check(names[:2] == ["execonfig.xml", "Corvella.exe"], f"first entries {names[:2]}")
        check(sorted(names) == sorted(expected), f"entries {sorted(names)} are the folder's {sorted(expected)}")
        check(z.testzip() is None, "Python's zipfile finds a bad entry")
        for info in z.infolist():
            deflated = info.compress_type == zipfile.ZIP_DEFLATED
            if store or info.file_size == 0:
                check(not deflated, f"{info.filename} is stored")
            elif deflated:
                check(info.compress_size < info.file_size, f"{info.filename} deflated only where it pays")
            else:
                check(len(zipfile.ZipFile(archive).read(info.filename)) == info.file_size, "stored size")
        check({i.filename: i.compress_type for i in z.infolist()}["pages/index.html"] ==
              (zipfile.ZIP_STORED if store else zipfile.ZIP_DEFLATED), "text is deflated")
        check({i.filename: i.compress_type for i in z.infolist()}["Corvella.exe"] == zipfile.ZIP_STORED,
              "random bytes are stored")
        out = os.path.join(work, "python")
        z.extractall(out)
        check(tree(out) == expected, "Python extracts exactly the folder")

    result = subprocess.run(["unzip", "-t", archive], capture_output=True, text=True)
    check(result.returncode == 0 and "No errors detected" in result.stdout, f"unzip -t: {result.stdout}{result.stderr}")
    check("warning" not in (result.stdout + result.stderr).lower(), f"unzip -t warns: {result.stdout}{result.stderr}")
    out = os.path.join(work, "unzip")
    result = subprocess.run(["unzip", "-q", archive, "-d", out], capture_output=True, text=True)
    check(result.returncode == 0 and not result.stderr, f"unzip: {result.stdout}{result.stderr}")
    check(tree(out) == expected, "unzip extracts exactly the folder")

    result = subprocess.run(["7z", "t", archive], capture_output=True, text=True)
    text = result.stdout + result.stderr
    check(result.returncode == 0 and "Everything is Ok" in text, f"7z t: {text}")
    check("warning" not in text.lower() and "error" not in text.lower(), f"7z t warns: {text}")
    out = os.path.join(work, "7z")
    result = subprocess.run(["7z", "x", "-y", f"-o{out}", archive], capture_output=True, text=True)
    check(result.returncode == 0, f"7z x: {result.stdout}{result.stderr}")
    check(tree(out) == expected, "7-Zip extracts exactly the folder")

    # bsdtar both ways: through the directory, and streaming from the first local header on.
    result = subprocess.run(["bsdtar", "-tf", archive], capture_output=True, text=True)
    check(result.returncode == 0 and not result.stderr and sorted(result.stdout.split("\n")[:-1]) == sorted(expected),
          f"bsdtar -t: {result.stdout}{result.stderr}")
    with open(archive, "rb") as f:
        result = subprocess.run(["bsdtar", "-tf", "-"], stdin=f, capture_output=True, text=True)
    check(result.returncode == 0 and not result.stderr and sorted(result.stdout.split("\n")[:-1]) == sorted(expected),
          f"bsdtar -t streaming: {result.stdout}{result.stderr}")


def scenario_peers(work):
    cases = [("small-resource", "resource", False, []), ("large-resource", "resource", True, []),
             ("small-appended", "appended", False, []), ("stored-resource", "resource", False, ["--store"])]
    for name, form, big, extra in cases:
        print(f"-- {name}")
        root = os.path.join(work, name)
        folder = sample_folder(root, big)
        output = os.path.join(root, "Book.exe")
        code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", form, *extra)
        check(code == 0 and not err, f"{name}: exit {code}, {err}")
        check_final_line(out, output, form, len(tree(folder)))
        with open(output, "rb") as f:
            data = f.read()
        _, _, optional = pe_files.headers(data)
        check(pe_files.pe_checksum(data, optional + 64) == pe_files._u32(data, optional + 64), "the PE checksum")
        if form == "resource":
            package = pe_files.resource_bytes(data)
            check(package[:4] == b"PK\x03\x04", "the resource is the archive from its first byte")
            if big:
                check(len(package) > 3 << 20, f"a package of several MiB: {len(package)}")
            else:
                check(len(package) == 0x100000, f"a small package is padded to 1 MiB: {len(package)}")
            with open(TOOL.args.launcher, "rb") as f:
                launcher = f.read()
            check(len(data) < len(launcher) + len(package) + 0x2000, "the launcher grows by the package only")
        else:
            package = pe_files.appended_package(data)
            with open(TOOL.args.launcher, "rb") as f:
                launcher = bytearray(f.read())
            image = data[:len(data) - 8 - len(package)]
            check(pe_files.resource_bytes(image) == pe_files.resource_bytes(bytes(launcher)),
                  "an appended launcher's image keeps its placeholder")
            for old, new in zip(pe_files.headers(bytes(launcher))[0], pe_files.headers(image)[0]):
                if old["name"] != ".rsrc":
                    check(launcher[old["raw_ptr"]:old["raw_ptr"] + old["raw_size"]] ==
                          image[new["raw_ptr"]:new["raw_ptr"] + new["raw_size"]],
                          f"an appended launcher's section {old['name']} is the launcher's")
            check(package[-22:-18] == b"PK\x05\x06", "the end record is the package's last record")
        check_peers(package, folder, root, "--store" in extra)


def scenario_refusals(work):
    fixtures = TOOL.args.fixtures
    good = sample_folder(os.path.join(work, "good"))
    carrying = os.path.join(work, "carrying.exe")
    code, _, err = TOOL.run(Path(good), "-o", Path(carrying))
    check(code == 0, f"making a packed launcher: {err}")

    def folder_without(name, replace=None):
        folder = sample_folder(os.path.join(work, f"without-{name}-{bool(replace)}"))
        os.remove(os.path.join(folder, name))
        if replace:
            write(os.path.join(folder, name), replace)
        return folder

    no_viewer = folder_without("Corvella.exe")
    no_config = folder_without("execonfig.xml")
    latin1 = folder_without("execonfig.xml", "<config><title><![CDATA[Café]]></title></config>".encode("latin-1"))
    huge = sample_folder(os.path.join(work, "huge"))
    with open(os.path.join(huge, "huge.bin"), "wb") as f:
        f.truncate(2 << 30)  # sparse: 2 GiB of nothing on disk
    large = sample_folder(os.path.join(work, "large"))
    with open(os.path.join(large, "large.bin"), "wb") as f:
        f.truncate((1 << 30) + 1)
    text_file = os.path.join(work, "notes.txt")
    write(text_file, "not a program")
    blocked = os.path.join(work, "a-file")
    write(blocked, "a file where a folder should be")

    cases = [  # name, folder, output folder, extra arguments, launcher, the message's part
        ("no-viewer", no_viewer, None, [], None, "has no Corvella.exe at its root"),
        ("resource-without-execonfig", no_config, None, [], None, "has no execonfig.xml, which the resource form needs"),
        ("execonfig-not-utf8", latin1, None, [], None, "is not UTF-8 text: the launcher of the resource form"),
        ("title-not-utf8-to-replace", latin1, None, ["--form", "appended", "--title", "T"], None,
         "is not UTF-8 text, so its title cannot be replaced"),
        ("output-folder-missing", good, os.path.join(work, "absent"), [], None, "no new file can be made in its folder"),
        ("output-folder-is-a-file", good, blocked, [], None, "no new file can be made in its folder"),
        ("launcher-text-file", good, None, [], text_file, "not a Brisolt launcher (Not a valid PE32 image"),
        ("launcher-without-resource", good, None, [], os.path.join(fixtures, "tiny-no-package.exe"),
         "not a Brisolt launcher: it has no MORVAPAK resource"),
        ("launcher-with-appended-data", good, None, ["--form", "appended"], os.path.join(fixtures, "tiny-overlay.exe"),
         "not a launcher to pack: it has data after its image"),
        ("launcher-carrying-a-package", good, None, [], carrying, "not a launcher to pack: it carries a package already"),
        ("package-of-2-GiB", huge, None, ["--store", "--form", "appended"], None,
         "a launcher carries at most 2147483640 (2 GiB less 8 bytes)"),
        ("resource-package-over-1-GiB", large, None, ["--store"], None,
         "the resource form carries at most 1073741824 (1 GiB), which a 32-bit launcher can still map; use --form appended"),
        ("no-such-folder", os.path.join(work, "absent-folder"), None, [], None, "no folder"),
    ] + ([("icon-not-a-file", good, None, ["--icon", "/dev/zero"], None, '--icon "/dev/zero": not a regular file')]
         if not TOOL.args.emulator else [])
    for name, folder, out_dir, extra, launcher, message in cases:
        print(f"-- {name}")
        out_dir = out_dir or os.path.join(work, "out-" + name)
        if not out_dir.startswith(blocked) and "absent" not in out_dir:
            os.makedirs(out_dir, exist_ok=True)
        output = os.path.join(out_dir, "Book.exe")
        arguments = [Path(folder), "-o", Path(output)] + extra
        if launcher:
            arguments += ["--launcher", Path(launcher)]
        for earlier in ([None, b"AN EARLIER LAUNCHER"] if os.path.isdir(out_dir) else [None]):
            if earlier is not None:
                write(output, earlier)
            code, out, err = TOOL.run(*arguments, launcher=launcher is None)
            check(code == 1, f"{name}: exit code {code}; {err}")
            check(out == "", f"{name}: nothing on standard output: {out!r}")
            check(err.count("\n") == 1 and err.startswith("brisolt-pack: ") and message in err,
                  f"{name}: one line naming the fault ({message!r}): {err!r}")
            if earlier is None:
                check(not os.path.exists(output), f"{name}: no output left")
            else:
                with open(output, "rb") as f:
                    check(f.read() == earlier, f"{name}: the earlier output is unchanged")
            if os.path.isdir(out_dir):
                left = sorted(set(os.listdir(out_dir)) - {"Book.exe"})
                check(left == [], f"{name}: nothing else left in the output folder: {left}")
            if earlier is not None:
                os.remove(output)

    print("-- outputs that are no regular file")
    nodes = os.path.join(work, "nodes")
    os.makedirs(os.path.join(nodes, "folder", "inside"))
    kinds = {"folder": "a folder"}
    if not TOOL.args.emulator:
        os.mkfifo(os.path.join(nodes, "fifo"))
        kinds["fifo"] = "a FIFO"
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(nodes, "socket"))
        kinds["socket"] = "a socket"
        if os.geteuid() == 0:  # as /dev/null is, made in the scratch folder
            os.mknod(os.path.join(nodes, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            kinds["null"] = "a character device"
    for node, kind in kinds.items():
        before = os.lstat(os.path.join(nodes, node))
        code, out, err = TOOL.run(Path(good), "-o", Path(os.path.join(nodes, node)))
        check(code == 1 and err == f"brisolt-pack: {TOOL.path(os.path.join(nodes, node))}: not a regular file ({kind}); "
              "give a file name\n", f"-o {node}: exit {code}, {err!r}")
        after = os.lstat(os.path.join(nodes, node))
        check((after.st_mode, after.st_ino) == (before.st_mode, before.st_ino), f"-o {node}: it is still {kind}")
    check(sorted(os.listdir(nodes)) == sorted(kinds), f"nothing made beside them: {sorted(os.listdir(nodes))}")
    if "socket" in kinds:
        listener.close()

    if TOOL.args.fsync_shim and not TOOL.args.emulator:
        print("-- a folder that cannot be flushed once the launcher is in place")
        output = os.path.join(work, "unflushed", "Book.exe")
        os.makedirs(os.path.dirname(output))
        env = dict(os.environ, LD_PRELOAD=TOOL.args.fsync_shim, ASAN_OPTIONS="verify_asan_link_order=0")
        result = subprocess.run([TOOL.args.pack, good, "-o", output, "--launcher", TOOL.args.launcher],
                                capture_output=True, text=True, env=env)
        check(result.returncode == 0 and result.stderr.startswith(
            f'brisolt-pack: warning: "{output}" is replaced, but a power cut may still undo that: Cannot write folder'),
            f"exit {result.returncode}, {result.stderr!r}")
        check(os.listdir(os.path.dirname(output)) == ["Book.exe"], "the launcher in place, nothing beside it")

    print("-- appended-without-execonfig (a warning, not a refusal)")
    output = os.path.join(work, "appended.exe")
    code, out, err = TOOL.run(Path(no_config), "-o", Path(output), "--form", "appended")
    check(code == 0 and os.path.exists(output), f"exit {code}: {err}")
    check(err.startswith("brisolt-pack: warning: ") and "has no execonfig.xml" in err and err.count("\n") == 1,
          f"a one-line warning: {err!r}")

    if not TOOL.args.emulator:
        interrupted_while_writing(work)


def interrupted_while_writing(work):
    """An interrupt while the output is written removes the temporary file and leaves the earlier
    output; the exit code is the shell's for the signal."""
    folder = sample_folder(os.path.join(work, "interrupted"))
    write(os.path.join(folder, "media", "film.bin"), random.Random(8).randbytes(48 << 20))
    out_dir = os.path.join(work, "out-interrupted")
    output = os.path.join(out_dir, "Book.exe")
    write(output, b"AN EARLIER LAUNCHER")
    for sig, expected in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        print(f"-- interrupted by {sig.name}")
        process = subprocess.Popen([TOOL.args.pack, folder, "-o", output, "--store", "--launcher", TOOL.args.launcher],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while process.poll() is None and not [n for n in os.listdir(out_dir) if n.endswith(".tmp")]:
            time.sleep(0.001)
        process.send_signal(sig)
        check(process.wait() == expected, f"interrupted by {sig.name}: exit {process.returncode}, not {expected}")
        check(os.listdir(out_dir) == ["Book.exe"], f"interrupted by {sig.name}: left {sorted(os.listdir(out_dir))}")
        with open(output, "rb") as f:
            check(f.read() == b"AN EARLIER LAUNCHER", f"interrupted by {sig.name}: the earlier output is unchanged")


def scenario_usage(work):
    code, out, err = TOOL.run("--help", launcher=False)
    check(code == 0 and out.startswith("usage: brisolt-pack FOLDER [-o OUTPUT.exe] [--form appended|resource] "
                                       "[--title TEXT]\n"), f"--help: {code} {out!r}")
    for said in ("At most 1 GiB", "--form appended", "may not be the launcher or a", "not exist yet is not packed",
                 "tray icon's hint", "158 characters", "temporary folder of 100 characters", "SOURCE_DATE_EPOCH",
                 "--exclude GLOB", "--include-all", "--follow-links", "even one in an XML comment",
                 "what follows it left as it\n                     was", "--version-language XXXX", "1.2.3.4-beta gives 1.2.3.4",
                 "Han 0804", "at most 65535 bytes"):
        check(said in out, f"--help says {said!r}")
    check("--icon FILE.ico" in out and "--version-info KEY=VALUE" in out, "--help names --icon and --version-info")
    check("padded to 1 MiB" in out and "between the" in out and "cannot be signed" in out, "--help says how and why")
    folder = sample_folder(work)
    for arguments in ([], [Path(folder), "-o"], [Path(folder), "-o", ""], [Path(folder), "-o", "x.exe", "--form", "zip"],
                      [Path(folder), "-o", "x.exe", "--bogus"], [Path(folder), Path(folder), "-o", "x.exe"],
                      [Path(folder), "-o", "x.exe", "-j", "0"], [Path(folder), "-o", "x.exe", "-j", "two"],
                      [Path(folder), "-o", "x.exe", "--version-info", "Company=Us"],
                      [Path(folder), "-o", "x.exe", "--version-info", "CompanyName"],
                      [Path(folder), "-o", "x.exe", "--version-info=FileVersion=1.65536.0.0"],
                      [Path(folder), "-o", "x.exe", "--version-info", "ProductVersion=1.2.99999"]):
        code, out, err = TOOL.run(*arguments, launcher=False)
        check(code == 2 and err.count("\n") == 1 and err.startswith("brisolt-pack: "),
              f"{arguments}: exit {code}, {err!r}")
    # Every bad option value is a usage error (exit 2), and says which option and why.
    for arguments, said in [
            (["-o", "x.exe", "-o", "y.exe"], "-o given twice"),
            (["-o", "x.exe", "--title", "A", "--title", "B"], "--title given twice"),
            (["-o", "x.exe", "-j", "1", "-j", "2"], "-j given twice"),
            (["-o", "x.exe", "--title", "a]]>b"], '--title: a title cannot hold "]]>"'),
            (["-o", "x.exe", "--title", "a\x1bb"], "--title: a title cannot hold control characters"),
            (["-o", "x.exe", "--title", "t" * 20_000], "--title has 20000 characters, more than the 1000 a title may have"),
            (["-o", "x.exe", "--version-info", "Comments=" + "c" * 1001],
             "--version-info Comments has 1001 characters, more than the 1000 a version string may have"),
            (["-o", "x.exe", "--", "-folder"], 'one FOLDER only (a second: "-folder")')] + (
            [(["-o", "x.exe:stream"], '-o "x.exe:stream": a ":" past the drive names a file\'s stream')]
            if TOOL.args.emulator else []):
        code, out, err = TOOL.run(Path(folder), *arguments, launcher=False)
        check(code == 2 and err.startswith("brisolt-pack: " + said) and err.count("\n") == 1,
              f"{said}: exit {code}, {err!r}")
    # "--" ends the options: a FOLDER that starts with "-" is a folder.
    dashed = os.path.join(work, "-dashed")
    shutil.copytree(folder, dashed)
    code, out, err = TOOL.run("-o", Path(os.path.join(work, "dashed.exe")), "--", "-dashed" if not TOOL.args.emulator
                              else TOOL.path(dashed), cwd=work)
    check(code == 0 and os.path.exists(os.path.join(work, "dashed.exe")), f"-- then -dashed: exit {code}, {err!r}")
    usage = " (brisolt-pack --help shows how)\n"
    for arguments, message in [
            (["--version-info", "FileVersion=1.2.3.7000000000"],
             'FileVersion "1.2.3.7000000000": 7000000000 is over 65535, the largest number a version holds'),
            (["--version-info", "CompanyName=Us\r\nThem"],
             "--version-info CompanyName: a version string cannot hold control characters (a tab aside)"),
            (["--version-language", "zh"],
             '--version-language takes a language id of 4 hex digits (0409 English, 0804 Chinese), not "zh"')]:
        code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, "x.exe")), *arguments, launcher=False)
        check((code, out, err) == (2, "", "brisolt-pack: " + message + usage), f"{arguments[0]}: exit {code}, {err!r}")
        check(not os.path.exists(os.path.join(work, "x.exe")), f"{arguments[0]}: no output")

    print("-- the same launcher on one thread and on eight")
    made = []
    for threads in ("1", "8"):
        os.makedirs(os.path.join(work, f"threads{threads}"))
        output = os.path.join(work, f"threads{threads}", "Threads.exe")  # the name goes into OriginalFilename
        code, out, err = TOOL.run(Path(folder), "-o", Path(output), "-j", threads)
        check(code == 0, f"-j {threads}: exit {code}: {err}")
        with open(output, "rb") as f:
            made.append(f.read())
    check(made[0] == made[1], "-j 1 and -j 8 make the same launcher")

    print("-- the launcher beside the tool")
    installed = os.path.join(work, "installed")
    os.makedirs(installed)
    program = os.path.join(installed, os.path.basename(TOOL.args.pack))
    shutil.copy(TOOL.args.pack, program)
    shutil.copy(TOOL.args.launcher, os.path.join(installed, "BrisoltWrapper.exe"))
    output = os.path.join(work, "Beside.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", "resource", launcher=False,
                              program=program)
    check(code == 0 and os.path.exists(output), f"exit {code}: {err}")
    os.remove(os.path.join(installed, "BrisoltWrapper.exe"))
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), launcher=False, program=program)
    check(code == 1 and "no launcher found beside brisolt-pack" in err and "--launcher PATH" in err, f"{code} {err!r}")
    # It names every place it looked, the installed one among them, and nothing only a developer knows.
    for place in (os.path.join(installed, "BrisoltWrapper.exe"), os.path.join(work, "share", "brisolt", "BrisoltWrapper.exe")):
        check(TOOL.path(place) in err, f"{TOOL.path(place)} not named: {err!r}")
    check("preset" not in err, f"the message speaks of the build: {err!r}")
    if TOOL.args.emulator:
        print("-- the launcher the build made")
        code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form=appended", launcher=False)
        check(code == 0, f"exit {code}: {err}")


def png(width, height, rgb):
    """A real PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def dib(width, height, shade):
    """A 32-bit DIB icon image: the header (its height counting the mask), pixels, mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes([shade]) * (width * height * 4) + b"\0" * ((width + 31) // 32 * 4 * height)


def dib8(width, height, compression=0):
    """An 8-bit DIB icon image: the header, a palette of 256 colours, pixels, mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 8, compression, 0, 0, 0, 0, 0)
    return header + b"\x10" * 1024 + b"\1" * ((width + 3) // 4 * 4 * height) + b"\0" * ((width + 31) // 32 * 4 * height)


def icon_file(images, kind=1):
    """An .ico of (width, height, data) images, in that order."""
    out = struct.pack("<HHH", 0, kind, len(images))
    offset = 6 + 16 * len(images)
    for width, height, data in images:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


def icon_images(data):
    """The image bytes of an .ico, in its directory's order."""
    _, kind, count = struct.unpack_from("<HHH", data)
    check(kind == 1, "an icon file")
    return [data[offset:offset + size] for size, offset in
            (struct.unpack_from("<II", data, 6 + 16 * i + 8) for i in range(count))]


def import_pefile():
    try:
        import pefile
    except ImportError:  # Debian's python3-pefile, when the python3 in use is not Debian's
        sys.path.append("/usr/lib/python3/dist-packages")
        import pefile
    return pefile


def version_strings(path, language="0409"):
    """The version resource's strings and fixed versions, as pefile reads them; its string table and
    translation are in `language` (4 hex digits)."""
    pe = import_pefile().PE(path)
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                check(table.LangID == language.encode() + b"04B0", f"the string table's language: {table.LangID}")
                strings.update({k.decode("utf-8"): v.decode("utf-8") for k, v in table.entries.items()})
        elif info.Key == b"VarFileInfo":
            check(info.Var[0].entry == {b"Translation": f"0x{language.lower()} 0x04b0"}, f"the translation: {info.Var[0].entry}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    check(fixed.Signature == 0xFEEF04BD, "the fixed information's signature")
    pe.close()
    return strings, (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS)


def scenario_branding(work):
    folder = sample_folder(work)
    icons = {"handmade.ico": icon_file([(16, 16, dib(16, 16, 0x40)), (256, 256, png(256, 256, (200, 30, 30))),
                                        (32, 32, dib(32, 32, 0x80))])}
    magick = os.path.join(work, "magick.ico")
    subprocess.run(["convert", "-size", "256x256", "gradient:navy-gold", "-define", "icon:auto-resize=256,48,32,16",
                    magick], check=True, capture_output=True, timeout=60)
    with open(magick, "rb") as f:
        icons["magick.ico"] = f.read()
    settings = ["CompanyName=示例出版社 Example Press", "FileVersion=1.2.3.4", "ProductVersion=5.6",
                "LegalCopyright=© 2026 示例", "Comments=a=b", "InternalName=book", "LegalTrademarks=TM"]
    for form in ("appended", "resource"):
        os.makedirs(os.path.join(work, form))
        for icon_name, icon in icons.items():
            print(f"-- {form} form, {icon_name}")
            icon_path = os.path.join(work, icon_name)
            write(icon_path, icon)
            output = os.path.join(work, form, "我的 Book.exe")
            code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", form, "--icon", Path(icon_path),
                                      *[a for s in settings for a in ("--version-info", s)])
            check(code == 0 and not err, f"exit {code}: {err}")
            extracted = os.path.join(work, form, "extracted.ico")
            subprocess.run(["wrestool", "-x", "-t", "14", "-o", extracted, output], check=True, timeout=60)
            check(icon_images(open(extracted, "rb").read()) == icon_images(icon),
                  "wrestool reads back the icon's images byte for byte, in the file's order")
            listed = subprocess.run(["wrestool", "-l", "-t", "3", output], capture_output=True, text=True, timeout=60)
            check(len(listed.stdout.splitlines()) == len(icon_images(icon)), f"no other icon image: {listed.stdout}")
            groups = subprocess.run(["wrestool", "-l", "-t", "14", output], capture_output=True, text=True, timeout=60)
            check(len(groups.stdout.splitlines()) == 1, f"one icon: {groups.stdout}")
            strings, fixed = version_strings(output, "0804")
            expected = {"FileDescription": "我的书 My Book", "ProductName": "我的书 My Book",
                        "OriginalFilename": "我的 Book.exe"}
            expected.update(s.split("=", 1) for s in settings)
            check(strings == expected, f"the version strings: {strings}")
            check(fixed == (0x00010002, 0x00030004, 0x00050006, 0), f"the fixed versions: {fixed}")

    print("-- no options: the version is the publisher's, never ours")
    output = os.path.join(work, "Plain.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", "appended")
    check(code == 0, f"exit {code}: {err}")
    strings, fixed = version_strings(output, "0804")
    check(strings == {"FileDescription": "我的书 My Book", "ProductName": "我的书 My Book", "OriginalFilename": "Plain.exe"},
          f"the default strings: {strings}")

    print("-- the language given; version strings with text after the numbers")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", "appended", "--version-language", "0404",
                              "--version-info", "FileVersion=1.2.3.4-beta", "--version-info", "ProductVersion= 2.0 (draft)",
                              "--version-info", "Comments=v1")
    check(code == 0 and not err, f"exit {code}: {err}")
    strings, fixed = version_strings(output, "0404")
    check((strings["FileVersion"], strings["ProductVersion"]) == ("1.2.3.4-beta", " 2.0 (draft)"), f"as given: {strings}")
    check(fixed == (0x00010002, 0x00030004, 0x00020000, 0), f"the fixed versions from the leading numbers: {fixed}")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", "appended", "--version-info", "FileVersion=v1.2")
    check(code == 0 and err == 'brisolt-pack: warning: FileVersion "v1.2" does not start with a version number (a.b.c.d): '
          "its fixed version stays 0.0.0.0\n", f"a version string without numbers is said: {code} {err!r}")

    print("-- the title's shapes: only the CDATA content is replaced, the version strings say what the launcher reads")
    check_title_shapes(work)

    print("-- damaged icon files")
    good = icons["handmade.ico"]
    damaged = [
        ("empty.ico", b"", "the file is empty"),
        ("short.ico", good[:4], "the file is too short for an icon directory"),
        ("cursor.ico", icon_file([(16, 16, dib(16, 16, 0))], kind=2), "not an icon file"),
        ("text.ico", b"not an icon at all\n", "not an icon file"),
        ("count.ico", good[:6 + 16 * 2], "its directory counts 3 images but holds 2 entries"),
        ("cut.ico", good[:-100], "image 3 (4264 bytes at"),
        ("garbage.ico", icon_file([(16, 16, b"x" * 64)]), "image 1 is neither a PNG nor a DIB"),
        # Images that Windows makes no icon of, though the directory agrees with them.
        ("cut-png.ico", icon_file([(32, 32, png(32, 32, (1, 2, 3))[:50])]),
         "image 1 is a damaged PNG (a chunk of "),
        ("cut-dib.ico", icon_file([(32, 32, dib8(32, 32)[:100])]),
         "image 1 is a damaged DIB: 32x32 at 8 bits takes 2216 bytes with its palette and mask, and it has 100"),
        ("rle8.ico", icon_file([(32, 32, dib8(32, 32, compression=1))]),
         "image 1 is a DIB of 8 bits compressed with BI_RLE8; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)"),
    ]
    earlier = os.path.join(work, "Earlier.exe")
    write(earlier, b"earlier output")
    for name, data, fault in damaged:
        path = os.path.join(work, "damaged", name)
        write(path, data)
        code, out, err = TOOL.run(Path(folder), "-o", Path(earlier), "--icon", Path(path))
        check(code == 1 and err.count("\n") == 1 and err.startswith("brisolt-pack: ") and TOOL.path(path) in err
              and fault in err, f"{name}: exit {code}, {err!r}")
        check(open(earlier, "rb").read() == b"earlier output", f"{name}: the earlier output is unchanged")
        check(sorted(os.listdir(work)).count("Earlier.exe") == 1 and not [n for n in os.listdir(work) if ".tmp" in n],
              f"{name}: nothing left beside it")


# execonfig.xml as publishers write it (Old in the title's CDATA section), and the same after --title New.
TITLE_SHAPES = [
    ("line-break-before-close", "<execonfig>\n  <title><![CDATA[Old]]>\n  </title>\n  <chapter>\n"
                                "    <title><![CDATA[One]]></title>\n  </chapter>\n</execonfig>\n"),
    ("space-in-close-tag", "<execonfig><title><![CDATA[Old]]></title ><pages>2</pages></execonfig>"),
    ("text-after-cdata", "<execonfig>\n<title><![CDATA[Old]]> (draft)</title>\n</execonfig>\n"),
    ("second-title-deeper", '<?xml version="1.0" encoding="utf-8"?>\n<execonfig>\n  <title><![CDATA[Old]]></title>\n'
                            "  <chapter><title><![CDATA[One]]></title></chapter>\n</execonfig>\n"),
]


def launcher_reads_title(config):
    """The launcher's reading of the title: the CDATA section that the first "<title><![CDATA["
    opens, up to its own "]]>"."""
    start = config.find("<title><![CDATA[")
    end = config.find("]]>", start + 16) if start >= 0 else -1
    return config[start + 16:end] if end >= 0 else ""


def check_title_shapes(work):
    import xml.etree.ElementTree as ElementTree
    for name, config in TITLE_SHAPES:
        folder = sample_folder(os.path.join(work, "shapes", name), config=config)
        for title, expected_config in ((None, config), ("New", config.replace("[Old]", "[New]"))):
            output = os.path.join(work, "shapes", name, f"{title}.exe")
            code, out, err = TOOL.run(Path(folder), "-o", Path(output), *(["--title", title] if title else []))
            check(code == 0 and not err, f"{name}: exit {code}: {err}")
            packed = entries_of(output)["execonfig.xml"][1].decode("utf-8")
            check(packed == expected_config, f"{name}: everything after the CDATA section as it was: {packed!r}")
            root = ElementTree.fromstring(packed)
            check(root.find("title").text.startswith(title or "Old"), f"{name}: an XML reader's title: {root.find('title').text!r}")
            strings, _ = version_strings(output)
            check(strings["FileDescription"] == strings["ProductName"] == launcher_reads_title(packed) == (title or "Old"),
                  f"{name}: the version strings say what the launcher reads: {strings}")
    folder = sample_folder(os.path.join(work, "shapes", "plain"), config="<execonfig><title>Old</title></execonfig>")
    output = os.path.join(work, "shapes", "plain.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form", "appended")
    check(code == 0 and err == f"brisolt-pack: warning: {TOOL.path(os.path.join(folder, 'execonfig.xml'))}: the title is not "
          "in a CDATA section (<title><![CDATA[...]]></title>), so the launcher and the version information take none "
          "from it\n", f"a title without its CDATA section is said: {code} {err!r}")
    check("FileDescription" not in version_strings(output)[0], "no title: no FileDescription")


def refused(name, code, out, err, message, output=None):
    check(code == 1, f"{name}: exit code {code}; {err}")
    check(out == "", f"{name}: nothing on standard output: {out!r}")
    check(err.startswith("brisolt-pack: ") and message in err, f"{name}: names the fault ({message!r}): {err!r}")
    if output:
        check(not os.path.exists(output), f"{name}: no output left")


def entries_of(output):
    with open(output, "rb") as f:
        data = f.read()
    package = pe_files.resource_bytes(data)
    archive = os.path.join(os.path.dirname(output), os.path.basename(output) + ".zip")
    with open(archive, "wb") as f:
        f.write(package)
    with zipfile.ZipFile(archive) as z:
        return {i.filename: (i.date_time, z.read(i)) for i in z.infolist()}


def scenario_contents(work):
    native = not TOOL.args.emulator
    counter = [0]

    def fresh(*names, data=b"x"):
        counter[0] += 1
        folder = sample_folder(os.path.join(work, f"case{counter[0]}"))
        for name in names:
            if isinstance(name, bytes):
                with open(os.path.join(os.fsencode(folder), name), "wb") as f:
                    f.write(data)
            else:
                write(os.path.join(folder, name), data)
        return folder

    long_folder = "/".join(["f" * 60] * 4) + "/page.html"
    many = [f"bad{i:02}?.html" for i in range(25)]
    # Natively only where Windows itself cannot make such names (Wine's file system refuses them).
    cases = [  # name, the folder's extra files, the refusal's parts, native only
        ("device-names", ["con.txt", "aux", "COM1", "nul.html", "sub/lpt\u00b9.txt", "Prn.Log"],
         ["6 names cannot go into the package:", "\n  con.txt: ", "is a device name on Windows", "\n  aux: ", "\n  COM1: ",
          "\n  nul.html: ", "\n  sub/lpt\u00b9.txt: ", "\n  Prn.Log: "], True),
        # Control characters are shown escaped: a name can neither split the line nor command the terminal.
        ("characters", ["a:b", "x?.html", "star*.html", "back\\slash.html", "q\"uote", "lt<gt>", "bar|bar", "tab\there",
                        "esc\x1b]0;title\x07", "line\nbreak", "Icon\r"],
         ["11 names cannot go into the package:", "a:b", "x?.html", "star*.html", "back\\slash.html", "\n  tab\\there: ",
          "\n  esc\\x1B]0;title\\x07: ", "\n  line\\nbreak: ", "\n  Icon\\r: "], True),
        ("trailing-dot-or-space", ["t.html.", "dir /x.html"], ["2 names", "t.html.: ", "dir /x.html: "], True),
        ("case-only", ["Page.html", "page.html", "X/a.html", "x/b.html"], ["Page.html", "page.html"], True),
        ("file-and-folder", ["d", "D/x.html"], ["1 name cannot go into the package:", "\n  d: "], True),
        ("not-utf8", [b"bad\xff.txt"], ["bad\\xFF.txt: not valid UTF-8"], True),
        ("path-too-long", [long_folder, "n" * 159], ["2 names", "more than 147", "more than 158",
                                                    "less an extraction folder of 100 characters"], False),
        ("first-twenty", many, ["25 names cannot go into the package (the first 20 follow):", "bad19?.html"], True),
    ]
    for name, files, parts, native_only in cases:
        if native_only and not native:
            continue
        print(f"-- {name}")
        folder = fresh(*files)
        output = os.path.join(work, name + ".exe")
        code, out, err = TOOL.run(Path(folder), "-o", Path(output))
        for part in parts:
            refused(name, code, out, err, part, output)
        if name == "first-twenty":
            check(err.count("\n  ") == 20 and "bad20?.html" not in err, f"twenty listed: {err!r}")

    if not native:
        print("-- names Wine shows with characters a Windows path cannot hold")
        folder = fresh("a<b.html", "p|q", "q\"x", "ctl\x01x")
        code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, "wine-names.exe")))
        for part in ("4 names cannot go into the package:", "\n  a<b.html: holds a character that a Windows path "
                     "cannot hold (< > \" | or a control character)", "\n  p|q: ", "\n  q\"x: ", "\n  ctl\\x01x: "):
            refused("wine-names", code, out, err, part)

    print("-- a file too large for an entry, named before anything is read")
    folder = fresh("media/huge.bin")
    with open(os.path.join(folder, "media", "huge.bin"), "wb") as f:
        f.truncate((4 << 30) - 1)  # sparse
    code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, "huge.exe")))
    refused("file-of-4-GiB", code, out, err, "\n  media/huge.bin: it has 4294967295 bytes, more than the 4294967294 a file "
                                            "in a package may have")

    print("-- the longest paths that fit")
    folder = fresh("/".join(["g" * 73, "h" * 73]) + "/" + "i" * 10, "j" * 158)
    code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, "fits.exe")))
    check(code == 0, f"158 and 147 characters fit: {err}")

    print("-- the viewer first, cheaply")
    for name, data, message in [("empty-viewer", b"", "is not a Windows program"),
                                ("text-viewer", b"MZ is how this text starts" * 10, "is not a Windows program"),
                                ("no-viewer", None, "has no Corvella.exe at its root")]:
        folder = fresh()
        os.remove(os.path.join(folder, "Corvella.exe"))
        if data is not None:
            write(os.path.join(folder, "Corvella.exe"), data)
        if native:  # refused before the walk would find the link
            os.symlink("/etc/hostname", os.path.join(folder, "outside"))
        code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, name + ".exe")))
        refused(name, code, out, err, message)
    folder = fresh()
    for i in range(65_536 - len(tree(folder)) if native else 0):  # Wine opens 65,536 files slowly
        write(os.path.join(folder, "many", str(i)), b"")
    if native:
        code, out, err = TOOL.run(Path(folder), "-o", Path(os.path.join(work, "many.exe")))
        refused("too-many-entries", code, out, err,
                "holds more than 65535 files and folders: a package holds at most 65535 entries")
        check("compressing" not in err, "refused before compressing")

    print("-- the output")
    folder = fresh()
    viewer = os.path.join(folder, "Corvella.exe")
    with open(viewer, "rb") as f:
        viewer_before = f.read()
    for name, output, message in [
            ("output-is-the-viewer", viewer, "is Corvella.exe of the folder to pack"),
            ("output-is-a-page-by-another-name", os.path.join(folder, "pages", "..", "pages", "index.html"),
             "is pages/index.html of the folder to pack"),
            ("output-is-the-launcher", TOOL.args.launcher, "is the launcher it is made from")]:
        code, out, err = TOOL.run(Path(folder), "-o", Path(output))
        refused(name, code, out, err, message)
    if native:
        hard = os.path.join(work, "hard-link-to-launcher.exe")
        os.link(TOOL.args.launcher, hard)
        code, out, err = TOOL.run(Path(folder), "-o", Path(hard))
        refused("output-is-a-hard-link-to-the-launcher", code, out, err, "is the launcher it is made from")
    with open(viewer, "rb") as f:
        check(f.read() == viewer_before, "the viewer is untouched")
    inside = os.path.join(folder, "Book.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(inside))
    check(code == 0, f"an output below FOLDER that does not exist yet: {err}")
    check("Book.exe" not in entries_of(inside), "is not packed")
    code, out, err = TOOL.run(Path(folder), "-o", Path(inside))
    refused("repacking-into-the-folder", code, out, err, "is Book.exe of the folder to pack")

    print("-- FOLDER.exe beside FOLDER")
    folder = fresh()
    code, out, err = TOOL.run(Path(folder + os.sep))
    check(code == 0 and os.path.exists(folder + ".exe"), f"FOLDER.exe: {code} {err}")
    check(out.startswith(TOOL.path(folder + ".exe") + ": resource form"), f"named in the last line: {out!r}")

    print("-- clutter and --exclude")
    folder = fresh(".git/config", ".git/objects/ab", ".DS_Store", "pages/Thumbs.db", "__MACOSX/._x", "Desktop.ini",
                   ".svn/entries", ".hg/store", "art/cover.psd", "drafts/a/b.html", "keep/drafts.txt")
    expected = set(tree(folder))
    output = os.path.join(work, "clutter.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--exclude", "*.PSD", "--exclude", "drafts/**")
    check(code == 0, f"clutter: {err}")
    left = {".git/config", ".git/objects/ab", ".DS_Store", "pages/Thumbs.db", "__MACOSX/._x", "Desktop.ini",
            ".svn/entries", ".hg/store", "art/cover.psd", "drafts/a/b.html"}
    # art/ held only what was left out: it stays, as a folder entry.
    check(set(entries_of(output)) == expected - left | {"art/"}, f"left out: {sorted(expected - set(entries_of(output)))}")
    check(out.endswith("; 9 files and folders left out (version control and system files unless --include-all, "
                       "and --exclude)\n"), f"the count in the last line: {out!r}")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--include-all")
    check(code == 0 and set(entries_of(output)) == expected and "left out" not in out, f"--include-all: {out} {err}")

    print("-- --exclude as publishers write it")
    folder = fresh("z.PSD", "a/y.psd", "a/b/x.psd", "index.html", "pages/01-arrival.html", "pages/02.html",
                   "notes/pages/keep.txt", "\u00c9COLE.txt", "cache/.keep", "misc/m.txt")
    os.makedirs(os.path.join(folder, "empty", "deeper"))
    output = os.path.join(work, "globs.exe")
    globs = {  # glob: what it leaves out (nothing: warned of)
        "**/*.psd": {"z.PSD", "a/b/x.psd"}, "a/**/*.psd": {"a/y.psd"}, "./index.html": {"index.html"},
        "/docs/index.html": set(), "pages\\01-arrival.html": {"pages/01-arrival.html"},
        "pages\\*": {"pages/02.html", "pages/index.html", "pages/p2.html"},
        "notes/pages/": {"notes/pages/keep.txt"}, "\u00e9cole.txt": {"\u00c9COLE.txt"}, "cache/.keep": {"cache/.keep"},
        "misc": {"misc/m.txt"}, "nothing/": set()}
    arguments = [a for glob in globs for a in ("--exclude", glob)]
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), *arguments)
    check(code == 0, f"globs: {err}")
    packed = set(entries_of(output))
    left = set().union(*globs.values())
    # Folders that held only what was left out, and empty ones, are folder entries (a/ holds a/b/).
    check(packed == (set(tree(folder)) - left) | {"a/b/", "notes/", "cache/", "empty/deeper/", "pages/"},
          f"globs x paths: {sorted(packed)}")
    warned = [line for line in err.splitlines() if line.endswith(": matched nothing")]
    check(warned == ["brisolt-pack: warning: --exclude '/docs/index.html': matched nothing",
                     "brisolt-pack: warning: --exclude 'nothing/': matched nothing"], f"the warnings: {err!r}")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--exclude", "./corvella.EXE")
    refused("viewer-excluded", code, out, err, "Corvella.exe is left out by --exclude './corvella.EXE', and the package "
                                               "needs it at its root")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--exclude", "z.psd")
    check(code == 0 and out.endswith("; 1 file or folder left out (version control and system files unless "
                                     "--include-all, and --exclude)\n"), f"one left out: {out!r}")

    print("-- the title: control characters")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--title", "a\nb")
    check(code == 2 and "--title: a title cannot hold control characters (a tab aside)" in err, f"{code} {err!r}")

    print("-- the same bytes, seconds apart")
    folder = fresh()
    os.remove(os.path.join(folder, "execonfig.xml"))
    made = []
    for attempt in range(2):
        output = os.path.join(work, f"again{attempt}", "Again.exe")  # the name goes into the version resource
        os.makedirs(os.path.dirname(output))
        code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--title", "Again")
        check(code == 0, f"again: {err}")
        with open(output, "rb") as f:
            made.append(f.read())
        if attempt == 0:
            time.sleep(2.5)
    check(made[0] == made[1], "packing twice with --title gives the same bytes")
    newest = max(os.path.getmtime(os.path.join(r, n)) for r, _, ns in os.walk(folder) for n in ns)
    check(entries_of(output)["execonfig.xml"][0] == time.localtime(newest)[:5] + (time.localtime(newest)[5] // 2 * 2,),
          "the title's execonfig.xml takes the newest file's time")

    print("-- SOURCE_DATE_EPOCH")
    epoch = 1_600_000_001
    made = []
    for zone in ("UTC", "Asia/Tokyo"):
        output = os.path.join(work, f"epoch-{zone.replace('/', '-')}", "Again.exe")
        os.makedirs(os.path.dirname(output))
        os.environ.update(SOURCE_DATE_EPOCH=str(epoch), TZ=zone)
        try:
            code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--title", "Again")
        finally:
            del os.environ["SOURCE_DATE_EPOCH"], os.environ["TZ"]
        check(code == 0, f"SOURCE_DATE_EPOCH: {err}")
        with open(output, "rb") as f:
            made.append(f.read())
    check(made[0] == made[1], "with SOURCE_DATE_EPOCH the time zone does not change the bytes")
    times = {t for t, _ in entries_of(output).values()}
    check(times == {time.gmtime(epoch - 1)[:6]}, f"every time clamped to the epoch, as UTC: {times}")

    if not native:
        return
    print("-- links")
    folder = fresh()
    os.symlink("pages/index.html", os.path.join(folder, "alias.html"))
    os.symlink("pages", os.path.join(folder, "more"))
    output = os.path.join(work, "links.exe")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output))
    check(code == 0, f"links inside: {err}")
    packed = entries_of(output)
    check(packed["alias.html"][1] == packed["pages/index.html"][1] and "more/p2.html" in packed,
          "links inside FOLDER are taken as their targets")
    outside = os.path.join(work, "outside")
    write(os.path.join(outside, "secret.txt"), "a secret")
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(folder, "secret.txt"))
    os.symlink(outside, os.path.join(folder, "elsewhere"))
    code, out, err = TOOL.run(Path(folder), "-o", Path(output))
    refused("links-outside", code, out, err, f'secret.txt: a link to "{outside}/secret.txt", outside the folder '
                                             "(--follow-links takes it)")
    check(f'elsewhere: a link to "{outside}"' in err, f"the folder link named too: {err!r}")
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--follow-links")
    check(code == 0 and {"secret.txt", "elsewhere/secret.txt"} <= set(entries_of(output)), f"--follow-links: {err}")
    os.symlink("..", os.path.join(folder, "pages", "up"))
    os.symlink("nowhere", os.path.join(folder, "broken"))
    code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--follow-links")
    refused("loops", code, out, err, "pages/up: a link back to a folder it lies in (a loop)")
    check('broken: a link that leads nowhere (to "nowhere")' in err, f"the broken link: {err!r}")

    print("-- unreadable folders and files")
    folder = fresh("locked/page.html", "closed.html", "unsearchable/page.html")
    os.chmod(os.path.join(folder, "locked"), 0)
    os.chmod(os.path.join(folder, "closed.html"), 0)
    os.chmod(os.path.join(folder, "unsearchable"), 0o444)  # listed, but nothing in it can be looked at
    command = [TOOL.args.pack, folder, "-o", os.path.join(work, "locked.exe"), "--launcher", TOOL.args.launcher]
    if os.geteuid() == 0:  # root reads everything: ask as nobody
        if not shutil.which("setpriv"):
            print("   (skipped: root, and no setpriv)")
            return
        # The tool and the launcher as well, from a place nobody can reach: the checkout may lie in
        # a folder of root's own.
        tools = os.path.join(work, "as-nobody")
        os.makedirs(tools)
        pack, launcher = (shutil.copy2(p, tools) for p in (TOOL.args.pack, TOOL.args.launcher))
        command = [pack, folder, "-o", os.path.join(work, "locked.exe"), "--launcher", launcher]
        for path in [work] + [os.path.join(r, d) for r, ds, _ in os.walk(work) for d in ds]:
            os.chmod(path, os.stat(path).st_mode | 0o005)
        os.chmod(os.path.join(folder, "locked"), 0)
        os.chmod(os.path.join(folder, "unsearchable"), 0o444)
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    result = subprocess.run(command, capture_output=True, text=True)
    refused("unreadable", result.returncode, result.stdout, result.stderr, "3 names cannot go into the package")
    check("\n  unsearchable/page.html: cannot be searched for (its folder can be listed but not searched)"
          in result.stderr, f"the folder that cannot be searched: {result.stderr!r}")
    check('locked/: Cannot read folder' in result.stderr and "closed.html: Cannot open file" in result.stderr,
          f"both named: {result.stderr!r}")

    print("-- a full disk")
    folder = fresh()
    output = os.path.join(work, "full.exe")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
    result = subprocess.run([TOOL.args.pack, folder, "-o", output, "--launcher", TOOL.args.launcher],
                            capture_output=True, text=True, preexec_fn=small_files)
    refused("full-disk", result.returncode, result.stdout, result.stderr, f'cannot write "{output}" (is its disk full?)',
            output)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fsync-shim", default="", help="a library whose fsync fails on folders (LD_PRELOAD)")
    parser.add_argument("scenario", choices=["peers", "refusals", "usage", "branding", "contents"])
    args = parser.parse_args()
    global TOOL
    TOOL = Tool(args)
    work = tempfile.mkdtemp(prefix="brisolt-pack-test-")
    try:
        globals()["scenario_" + args.scenario](work)
    except Failure as failure:
        print(f"FAILED {args.scenario}: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASSED {args.scenario}")
    return 0


TOOL = None

if __name__ == "__main__":
    sys.exit(main())
