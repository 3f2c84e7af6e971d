"""brisolt-pack as a command, against the peer archive tools.

    brisolt_pack_test.py --pack=PROGRAM --launcher=EXE --fixtures=DIR [--emulator=WINE_RUN] SCENARIO

peers     launchers of both forms (a package under 1 MiB, padded; one of several MiB; stored): the
          final line; the package read from the launcher as the system would is tested clean by
          Info-ZIP unzip, 7-Zip and Python's zipfile, each of which extracts exactly the folder,
          and bsdtar lists exactly the folder, also reading it as a stream
          (order: execonfig.xml and Corvella.exe first; deflated only where it pays)
refusals  bad input gets one line on standard error and exit code 1, and leaves no output behind
          and an earlier output unchanged
usage     --help, wrong command lines (exit code 2), and the default launcher beside the tool
"""
import argparse
import os
import random

import shutil
import subprocess
import sys
import tempfile
import zipfile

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

    def run(self, *arguments, launcher=True, program=None):
        command = ([self.args.emulator] if self.args.emulator else []) + [program or self.args.pack]
        command += [self.path(a) if isinstance(a, Path) else a for a in arguments]
        if launcher:
            command += ["--launcher", self.path(self.args.launcher)]
        result = subprocess.run(command, capture_output=True, timeout=240)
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
            launcher[optional + 64:optional + 68] = data[optional + 64:optional + 68]
            check(data.startswith(launcher), "an appended launcher starts with the launcher's bytes (checksum aside)")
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
        ("title-with-cdata-end", good, None, ["--title", "a]]>b"], None, 'A title cannot hold "]]>"'),
        ("output-folder-missing", good, os.path.join(work, "absent"), [], None, "Cannot create file"),
        ("output-folder-is-a-file", good, blocked, [], None, "Cannot create file"),
        ("launcher-text-file", good, None, [], text_file, "Not a Brisolt launcher (Not a valid PE32 image"),
        ("launcher-without-resource", good, None, [], os.path.join(fixtures, "tiny-no-package.exe"),
         "Not a Brisolt launcher: it has no MORVAPAK resource"),
        ("launcher-with-appended-data", good, None, ["--form", "appended"], os.path.join(fixtures, "tiny-overlay.exe"),
         "Not a launcher to pack: it has data after its image"),
        ("launcher-carrying-a-package", good, None, [], carrying, "Not a launcher to pack: it carries a package already"),
        ("package-of-2-GiB", huge, None, ["--store", "--form", "appended"], None,
         "a launcher carries at most 2147483640 (2 GiB less 8 bytes)"),
        ("resource-package-over-1-GiB", large, None, ["--store"], None,
         "the resource form carries at most 1073741824 (1 GiB), which a 32-bit launcher can still map; use --form appended"),
        ("no-such-folder", os.path.join(work, "absent-folder"), None, [], None, "No folder"),
    ]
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

    print("-- appended-without-execonfig (a warning, not a refusal)")
    output = os.path.join(work, "appended.exe")
    code, out, err = TOOL.run(Path(no_config), "-o", Path(output), "--form", "appended")
    check(code == 0 and os.path.exists(output), f"exit {code}: {err}")
    check(err.startswith("brisolt-pack: warning: ") and "has no execonfig.xml" in err and err.count("\n") == 1,
          f"a one-line warning: {err!r}")


def scenario_usage(work):
    code, out, err = TOOL.run("--help", launcher=False)
    check(code == 0 and out.startswith("usage: brisolt-pack FOLDER [-o OUTPUT.exe] [--form appended|resource] "
                                       "[--title TEXT] [--store] [--launcher PATH] [-j N]\n"), f"--help: {code} {out!r}")
    for said in ("At most 1 GiB", "--form appended", "may not be the launcher or a", "not exist yet is not packed",
                 "tray icon's hint", "158 characters", "temporary folder of 100 characters", "SOURCE_DATE_EPOCH",
                 "--exclude GLOB", "--include-all", "--follow-links", "even one in an\n                     XML comment"):
        check(said in out, f"--help says {said!r}")
    check("padded to 1 MiB" in out and "between the" in out and "cannot be signed" in out, "--help says how and why")
    folder = sample_folder(work)
    for arguments in ([], [Path(folder), "-o"], [Path(folder), "-o", ""], [Path(folder), "-o", "x.exe", "--form", "zip"],
                      [Path(folder), "-o", "x.exe", "--bogus"], [Path(folder), Path(folder), "-o", "x.exe"],
                      [Path(folder), "-o", "x.exe", "-j", "0"], [Path(folder), "-o", "x.exe", "-j", "two"]):
        code, out, err = TOOL.run(*arguments, launcher=False)
        check(code == 2 and err.count("\n") == 1 and err.startswith("brisolt-pack: "),
              f"{arguments}: exit {code}, {err!r}")

    print("-- the same launcher on one thread and on eight")
    made = []
    for threads in ("1", "8"):
        output = os.path.join(work, f"Threads{threads}.exe")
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
    check(code == 1 and "No launcher found beside brisolt-pack" in err and "--launcher PATH" in err, f"{code} {err!r}")
    if TOOL.args.emulator:
        print("-- the launcher the build made")
        code, out, err = TOOL.run(Path(folder), "-o", Path(output), "--form=appended", launcher=False)
        check(code == 0, f"exit {code}: {err}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("scenario", choices=["peers", "refusals", "usage"])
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
