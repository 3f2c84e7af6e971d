"""Launchers made by brisolt-pack.exe, run end to end under Wine with the launcher tests' viewer.

    pack_launcher_cases.py --case NAME --emulator WINE_RUN --pack brisolt-pack.exe --probe Probe.exe
                           --viewer TestViewer.exe --work-dir DIR --screenshot-dir DIR

Each case packs a folder (the test viewer as Corvella.exe, pages, a nested folder, a file with a
Chinese name, an empty folder) with brisolt-pack.exe under Wine, starts the launcher in the X server and Wine prefix
of tests/launcher's harness, and checks that the viewer started from the extraction folder with
the launcher's folder as appdir, that the folder held exactly the packed files and folders, and that it is gone
when the viewer has ended:
  appended         the appended form
  resource-small   the resource form of a package under 1 MiB (padded)
  resource-large   the resource form of a package of several MiB
  longest-paths    below a temporary folder whose extraction folders have 100 characters, a file
                   of 158 characters below the package root and a folder of 147, the most that
                   brisolt-pack lets through, unpack
  signed-resource  a resource-form launcher made with --icon and --version-info and signed with a
                   throw-away certificate (openssl, osslsigncode), which osslsigncode verifies,
                   still runs and keeps its icon and version; an appended-form launcher signed the
                   same way no longer ends with its trailer
  branded          both forms made with --icon and --version-info: the version probe reads every
                   value back with GetFileVersionInfoW/VerQueryValueW (Chinese among them) and the
                   system makes the icon from the new group; the launchers run
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "launcher", "scripts"))
sys.path.insert(0, os.path.join(HERE, "scripts"))

import pe_files  # noqa: E402
from harness import Session, case_parser, check, check_equal, read_report, run_cases, wait_until, windows_path  # noqa: E402
from launcher_cases import LAUNCHER_END_S, check_viewer_started, single_extraction_folder  # noqa: E402

from brisolt_pack_test import dib, icon_file, png  # noqa: E402

RT_MANIFEST = 24
CONFIG = '<?xml version="1.0" encoding="utf-8"?>\n<config>\n  <title><![CDATA[Old]]></title>\n</config>\n'


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def files_below(folder):
    """Every file below `folder` and its bytes; an empty folder as "name/" with none."""
    found = {}
    for root, folders, names in os.walk(folder):
        if not folders and not names and root != folder:
            found[os.path.relpath(root, folder) + "/"] = b""
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def presentation(session, viewer, big=False):
    folder = session.path("presentation")
    with open(viewer, "rb") as f:
        write(os.path.join(folder, "Corvella.exe"), f.read())
    write(os.path.join(folder, "execonfig.xml"), CONFIG)
    write(os.path.join(folder, "pages", "index.html"), "<p>First page</p>\n" * 300)
    write(os.path.join(folder, "pages", "deep", "two.html"), "<p>Second page</p>\n")
    write(os.path.join(folder, "说明.txt"), "说明\n")
    os.makedirs(os.path.join(folder, "cache", "thumbnails"))  # an empty folder the viewer may expect
    if big:
        write(os.path.join(folder, "media", "film.bin"), random.Random(3).randbytes(5 << 20))
    return folder


# What --icon and --version-info give, and what the version probe then reads.
BRAND_SETTINGS = ["CompanyName=示例出版社 Example Press", "FileVersion=2.0.7.65535", "ProductVersion=2.1",
                  "LegalCopyright=© 2026 示例", "Comments=第一版"]
BRAND_EXPECTED = {"CompanyName": "示例出版社 Example Press", "FileVersion": "2.0.7.65535", "ProductVersion": "2.1",
                  "LegalCopyright": "© 2026 示例", "Comments": "第一版", "FileDescription": "我的书 My Book",
                  "ProductName": "我的书 My Book", "OriginalFilename": "Book.exe", "fixed-file": "2.0.7.65535",
                  "fixed-product": "2.1.0.0", "translation": "0804 04B0", "icon-groups": "1", "icon-images": "3",
                  "icon-32": "32x32 id 2"}


def brand_options(session):
    icon = session.path("brand.ico")
    write(icon, icon_file([(16, 16, dib(16, 16, 0x40)), (32, 32, dib(32, 32, 0x80)),
                           (256, 256, png(256, 256, (200, 30, 30)))]))
    return ["--icon", windows_path(icon)] + [a for setting in BRAND_SETTINGS for a in ("--version-info", setting)]


def check_brand(session, args, launcher, original_filename="Book.exe"):
    result = subprocess.run(session.wine(args.version_probe, windows_path(launcher)), env=session.env(),
                            capture_output=True, timeout=60)
    check_equal(result.returncode, 0, f"the version probe: {result.stderr!r}")
    found = dict(line.split("=", 1) for line in result.stdout.decode("utf-8").splitlines() if "=" in line)
    check_equal(found, dict(BRAND_EXPECTED, OriginalFilename=original_filename), "what Windows reads of the launcher")
    manifest = pe_files.resource_bytes(launcher, RT_MANIFEST, 1).decode("utf-8")
    check("brisolt" not in manifest.lower() and "<description" not in manifest,
          f"the manifest names no product to the publisher's users: {manifest}")


def pack(session, args, folder, form, *extra):
    """brisolt-pack.exe under Wine; the launcher it finds in the build tree. Returns the launcher."""
    launcher = session.path("My Apps", "Book.exe")
    os.makedirs(os.path.dirname(launcher), exist_ok=True)
    command = session.wine(args.pack, windows_path(folder), "-o", windows_path(launcher), "--form", form,
                           "--title", "我的书 My Book", *extra)
    result = subprocess.run(command, env=session.env(), capture_output=True, timeout=120)
    out = result.stdout.decode("utf-8")
    print(f"brisolt-pack: exit {result.returncode}: {out.strip()} {result.stderr.decode('utf-8').strip()}")
    check_equal(result.returncode, 0, "brisolt-pack's exit code")
    check(f": {form} form, {os.path.getsize(launcher)} bytes, " in out, f"brisolt-pack's final line: {out!r}")
    return launcher


def run_to_the_end(session, launcher, folder):
    """Starts the launcher; checks the viewer's start and the extracted files; lets it end."""
    release = session.path("release.flag")
    env, report_path = session.viewer_settings(wait_for=windows_path(release))
    process = session.start(launcher, env)
    report = wait_until(lambda: read_report(report_path), 60, "the viewer to start")
    extraction = single_extraction_folder(session)
    check_viewer_started(report, extraction, launcher)
    expected = files_below(folder)
    expected["execonfig.xml"] = CONFIG.replace("Old", "我的书 My Book").encode("utf-8")
    extracted = files_below(extraction)
    extracted.pop("~Brisolt.run", None)  # the run's own marker, by which its record proves the folder
    check_equal(sorted(extracted), sorted(expected), "the extracted files")
    check(extracted == expected, "every file extracted unchanged")
    write(release, "")
    check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the launcher's exit code")
    check_equal(session.extraction_folders(), [], "extraction folders left after the end")


def resource_package(launcher):
    with open(launcher, "rb") as f:
        return pe_files.resource_bytes(f.read())


def appended(args):
    with Session("packed-appended", args) as session:
        folder = presentation(session, args.viewer)
        launcher = pack(session, args, folder, "appended")
        run_to_the_end(session, launcher, folder)


def resource_small(args):
    with Session("packed-resource-small", args) as session:
        folder = presentation(session, args.viewer)
        launcher = pack(session, args, folder, "resource")
        check_equal(len(resource_package(launcher)), 0x100000, "the padded package's size")
        run_to_the_end(session, launcher, folder)


def resource_large(args):
    with Session("packed-resource-large", args) as session:
        folder = presentation(session, args.viewer, big=True)
        launcher = pack(session, args, folder, "resource")
        size = len(resource_package(launcher))
        check(size > 5 << 20, f"a package of several MiB: {size}")
        run_to_the_end(session, launcher, folder)


def longest_paths(args):
    # The extraction folder is TEMP\tmpXXXX.tmp: TEMP of 88 characters gives one of 100. The case works
    # in a short folder of its own, so that the room it has does not depend on where the build tree is.
    short = tempfile.mkdtemp(prefix="bl.", dir="/tmp")
    try:
        session = Session("packed-longest-paths", argparse.Namespace(**dict(vars(args), work_dir=short)))
        session.temp = os.path.join(session.temp, "t" * (88 - len(windows_path(session.temp)) - 1))
        os.makedirs(session.temp)
        check_equal(len(windows_path(session.temp)), 88, "TEMP's length")
        with session:
            folder = presentation(session, args.viewer)
            write(os.path.join(folder, "n" * 154 + ".txt"), "the longest file name\n")
            write(os.path.join(folder, "f" * 147, "a.html"), "in the longest folder\n")
            launcher = pack(session, args, folder, "resource")
            run_to_the_end(session, launcher, folder)
    finally:
        shutil.rmtree(short, ignore_errors=True)


def sign(session, unsigned, signed):
    key, cert = session.path("key.pem"), session.path("cert.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=Brisolt test publisher"], check=True, capture_output=True,
                       timeout=60)
    result = subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Brisolt test",
                             "-in", unsigned, "-out", signed], capture_output=True, text=True, timeout=60)
    check_equal(result.returncode, 0, f"osslsigncode sign: {result.stdout}{result.stderr}")
    return cert


def signed_resource(args):
    with Session("packed-signed-resource", args) as session:
        folder = presentation(session, args.viewer)
        unsigned = pack(session, args, folder, "resource", *brand_options(session))
        launcher = os.path.join(os.path.dirname(unsigned), "Signed Book.exe")
        cert = sign(session, unsigned, launcher)
        os.remove(unsigned)
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", launcher], capture_output=True,
                                text=True, timeout=60)
        print(result.stdout.strip().splitlines()[-1] if result.stdout.strip() else result.stderr)
        check_equal(result.returncode, 0, f"osslsigncode verify: {result.stdout}{result.stderr}")
        check("Signature verification: ok" in result.stdout, f"the signature verifies: {result.stdout}")
        with open(launcher, "rb") as f:
            data = f.read()
        _, directories, _ = pe_files.headers(data)
        check(directories[4][1] > 0, "the signed launcher has a certificate table")
        check_brand(session, args, launcher)
        run_to_the_end(session, launcher, folder)

        # The appended form: the signature goes after the trailer, which then is not the file's end.
        appended_launcher = pack(session, args, folder, "appended")
        signed_appended = session.path("Signed appended.exe")
        sign(session, appended_launcher, signed_appended)
        with open(signed_appended, "rb") as f:
            check(f.read()[-4:] != pe_files.TRAILER_MAGIC, "a signed appended launcher no longer ends with its trailer")


def branded(args):
    for form in ("appended", "resource"):
        with Session(f"packed-branded-{form}", args) as session:
            folder = presentation(session, args.viewer)
            launcher = pack(session, args, folder, form, *brand_options(session))
            check_brand(session, args, launcher)
            run_to_the_end(session, launcher, folder)


CASES = {"appended": appended, "resource-small": resource_small, "resource-large": resource_large,
         "longest-paths": longest_paths, "signed-resource": signed_resource, "branded": branded}


def main():
    parser = case_parser(__doc__, CASES, time_limit=200)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--version-probe", required=True)
    return run_cases(CASES, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
