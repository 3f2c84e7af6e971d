"""The release as a user meets it: what `bash scripts/release` wrote into build/release, installed and
used with the build trees it came from out of the way.

    check_release.py --probe Probe.exe [--source DIR] [--bare-build DIR]

- `cmake --install` of the release-native build into a scratch prefix holds the same files as the two
  Debian packages (unpacked with dpkg-deb), and a build configured without a launcher says so when
  installing and installs the rest;
- with build/release-native and build/release-win32 moved aside: the installed brisolt-pack makes a
  launcher from another working folder (finding the launcher in ../share/brisolt), and it runs the
  sample presentation under Wine; the brisolt-pack.exe of the Windows zip does the same with the
  launcher beside it;
- a consumer project (tests/consumer) builds with find_package(AZip), and again with pkg-config,
  against the prefix and against the unpacked packages, linked to the shared library and to the
  static one (also into a shared object of its own), in C++17, with <prefix>/include as the only
  include folder and an rtl/Text.h, a String and an OnInterrupt of its own; the archives it writes
  read back in Python's zipfile;
- the zip holds the three programs side by side and README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt
  with Windows line ends;
- the notices name every library that the shipped programs' own bytes show them to carry (the zip's
  THIRD-PARTY-NOTICES.txt, each Debian package's copyright);
- the native programs carry Debian's hardening (PIE, RELRO, BIND_NOW, stack protector, fortified
  functions, CET notes in the library's objects) and the Windows ones DYNAMIC_BASE and NX;
- the manual pages pass `man --warnings` with the sections a manual page has, libazip(3) names every
  public member of TZipFile, and the installed examples build against the installed library;
- two clones at paths of different length, one of them built before without SOURCE_DATE_EPOCH, give the
  same bytes (the source's own release stands for one of them when it was built from its clean HEAD);
- every version agrees with the project's: --version of each tool (native and .exe), the version
  resources of the .exe files, the packages, the zip's name, the CMake and pkg-config packages, the
  manual pages and the changelog;
- lintian (-I -E --pedantic) reports no error, warning or pedantic tag, and no informational tag about
  hardening, manual pages, copyright or changelog.
Needs pefile, Wine (WINEPREFIX prepared as for the win32 tests), Xvfb, lintian, dpkg-deb, pkg-config.
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
from run_sample import SAMPLE_TITLE, read_viewer_report, sample_pages  # noqa: E402
from harness import Session, TestFailure, check, check_equal, wait_until, windows_path  # noqa: E402

failures = []


def case(name):
    """Runs one check; a failure is recorded and the next check goes on."""
    def wrap(function):
        def run(*args):
            try:
                function(*args)
                print(f"PASSED {name}")
            except (TestFailure, subprocess.SubprocessError, OSError, zipfile.BadZipFile) as failure:
                print(f"FAILED {name}: {failure}")
                failures.append(name)
        return run
    return wrap


def run(command, cwd=None, env=None, timeout=300):
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=timeout)
    output = result.stdout.decode("utf-8", errors="replace")
    check(result.returncode == 0, f"{' '.join(command)} exited with {result.returncode}:\n{output}")
    return output


def project_version(source):
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*Brisolt\s+VERSION\s+([0-9.]+)", f.read())
    check(found, "no project version in CMakeLists.txt")
    return found.group(1)


def tree(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def pe_versions(path):
    """The version resource of a PE file: its fixed file and product versions and its strings."""
    image = pefile.PE(path)
    fixed = image.VS_FIXEDFILEINFO[0]
    numbers = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"  # noqa: E731
    strings = {}
    for info in image.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return numbers(fixed.FileVersionMS, fixed.FileVersionLS), numbers(fixed.ProductVersionMS,
                                                                      fixed.ProductVersionLS), strings


def members(deb):
    """The member names of a Debian package (an ar archive), in order."""
    return run(["ar", "t", deb]).split()


def package_files(deb):
    return sorted(line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).splitlines() if line.startswith("-"))


# What the shipped programs carry of other works, as their own bytes show it: (the work, a pattern of
# bytes that only that work puts into a program, the name the notices give it). A program that loads
# the work as a shared library (ELF DT_NEEDED, the shared-object name) carries none of it.
EMBEDDED_WORKS = [
    ("zlib", rb"(?:in|de)flate \d+\.\d+\.\d+ Copyright", "zlib", "libz.so"),
    ("the mingw-w64 run-time", rb"Mingw-w64 runtime failure", "mingw-w64 run-time", None),
    ("winpthreads", rb"winpthreads", "winpthreads", None),
    ("libgcc", rb"libgcc_s_dw2-1\.dll|__register_frame_info|_Unwind_Resume", "libgcc", "libgcc_s.so"),
    ("libstdc++", rb"__gnu_cxx|St9bad_alloc", "libstdc++", "libstdc++.so"),
]


def is_program(path):
    """Executables and shared objects, ELF or PE (not static libraries, whose code is nobody's yet)."""
    with open(path, "rb") as f:
        magic = f.read(4)
    return magic == b"\x7fELF" or magic[:2] == b"MZ"


def embedded_works(path):
    with open(path, "rb") as f:
        data = f.read()
    needed = run(["readelf", "-d", path]) if data.startswith(b"\x7fELF") else ""
    return [(work, name) for work, pattern, name, shared in EMBEDDED_WORKS
            if re.search(pattern, data) and not (shared and shared in needed)]


def elf_facts(path):
    header, dynamic = run(["readelf", "-hW", path]), run(["readelf", "-dW", path])
    segments, symbols = run(["readelf", "-lW", path]), run(["readelf", "--dyn-syms", "-W", path])
    return {"pie": "DYN (Position-Independent Executable" in header or re.search(r"FLAGS_1.*\bPIE\b", dynamic),
            "shared object": "DYN (Shared object file)" in header,
            "relro": "GNU_RELRO" in segments,
            "bindnow": bool(re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic)),
            "stack protector": "__stack_chk_fail" in symbols,
            # As lintian asks: some function fortified, or none used that _FORTIFY_SOURCE could fortify.
            "fortified": bool(re.search(r"\b__\w+_chk@", symbols.replace("__stack_chk_fail@", "")))
            or not re.search(r"\b(?:mem(?:cpy|move|set)|str(?:n?cpy|n?cat)|v?s?n?printf|fprintf|read|fread|fgets"
                             r"|realpath|getcwd)@", symbols),
            }


def man_page_text(page):
    """The page as man renders it, and what man and groff warn of it."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, timeout=60)
    check_equal(result.returncode, 0, f"man -l {page}'s exit code")
    return result.stdout.decode("utf-8"), result.stderr.decode("utf-8", errors="replace")


def ar_member_time(deb):
    """The time of a Debian package's first member, from its ar header."""
    with open(deb, "rb") as f:
        header = f.read(8 + 60)
    return int(header[8 + 16:8 + 28].decode().strip())


def public_members(header_text, class_name):
    """The names of the public member functions of a class, as its header declares them."""
    body = re.search(r"^class (?:AZIP_API )?" + class_name + r" \{\n(.*?)^\};", header_text, re.M | re.S)
    check(body, f"no class {class_name} in the header")
    names, public = set(), False
    for line in body.group(1).splitlines():
        if re.match(r"^ (public|private|protected):", line):
            public = line.strip() == "public:"
        elif public and not line.lstrip().startswith("//"):
            found = re.match(r"^  (?:static |virtual |explicit |inline )*[^(=]*?~?\b([A-Z][A-Za-z0-9]*)\(", line)
            if found:
                names.add(found.group(1))
    return names


class Release:
    def __init__(self, args):
        self.args = args
        self.source = os.path.abspath(args.source)
        self.version = project_version(self.source)
        self.release = os.path.join(self.source, "build", "release")
        self.scratch = tempfile.mkdtemp(prefix="brisolt-release-")
        self.prefix = os.path.join(self.scratch, "prefix")
        self.deb_root = os.path.join(self.scratch, "deb")
        self.win = os.path.join(self.scratch, "win")
        self.runtime_package = "libazip" + self.version.split(".")[0]
        self.debs = {name: os.path.join(self.release, f"{name}_{self.version}_{arch}.deb")
                     for name, arch in (("brisolt", "amd64"), ("brisolt-common", "all"), (self.runtime_package, "amd64"),
                                        ("libazip-dev", "amd64"))}
        self.zip = os.path.join(self.release, f"brisolt-{self.version}-win32.zip")
        self.win_tools = os.path.join(self.win, f"brisolt-{self.version}-win32")
        # What the Wine sessions need from outside the release: the sample and the probe, copied.
        self.sample = os.path.join(self.scratch, "sample")
        self.probe = os.path.join(self.scratch, "Probe.exe")
        self.harness_args = argparse.Namespace(emulator=os.path.join(self.source, "scripts", "wine-run"),
                                               probe=self.probe, work_dir=os.path.join(self.scratch, "work"),
                                               screenshot_dir=os.path.join(self.scratch, "screenshots"))

    def prepare(self):
        for path in list(self.debs.values()) + [self.zip]:
            check(os.path.isfile(path), f"{path} is missing: run bash scripts/release first")
        run(["cmake", "--install", os.path.join(self.source, "build", "release-native"), "--prefix", self.prefix])
        for deb in self.debs.values():
            run(["dpkg-deb", "-x", deb, self.deb_root])
        with zipfile.ZipFile(self.zip) as archive:
            archive.extractall(self.win)
        shutil.copytree(os.path.join(self.source, "build", "release-win32", "examples", "sample"), self.sample)
        shutil.copy(self.args.probe, self.probe)

    # ---- the trees ------------------------------------------------------------------------------

    @case("InstallMatchesPackages")
    def install_matches_packages(self):
        check_equal(tree(self.prefix), tree(os.path.join(self.deb_root, "usr")),
                    "cmake --install's files against the packages' (under /usr)")
        for name in ("bin/azip", "bin/brisolt-pack", "share/brisolt/BrisoltWrapper.exe",
                     "share/man/man1/azip.1.gz", "share/man/man1/brisolt-pack.1.gz", "share/man/man3/libazip.3.gz",
                     "include/azip/AZip.h", "share/doc/brisolt/copyright", "share/doc/brisolt-common/copyright",
                     "share/doc/libazip-dev/changelog.gz", "share/doc/libazip-dev/examples/CMakeLists.txt"):
            check(os.path.isfile(os.path.join(self.prefix, name)), f"{name} is not installed")
        for name, deb in self.debs.items():
            check_equal(members(deb)[-1], "data.tar.xz", f"the data member of {name}")
        check_equal(package_files(self.debs["brisolt-common"]), ["./usr/share/brisolt/BrisoltWrapper.exe",
                                                                  "./usr/share/doc/brisolt-common/changelog.gz",
                                                                  "./usr/share/doc/brisolt-common/copyright"],
                    "the files of brisolt-common")
        fields = {name: run(["dpkg-deb", "-f", deb]) for name, deb in self.debs.items()}
        check(re.search(r"^Architecture: all$", fields["brisolt-common"], re.M)
              and re.search(r"^Multi-Arch: foreign$", fields["brisolt-common"], re.M),
              f"brisolt-common is not Architecture: all, Multi-Arch: foreign:\n{fields['brisolt-common']}")
        check(re.search(rf"^Depends: .*brisolt-common \(= {re.escape(self.version)}\)", fields["brisolt"], re.M),
              f"brisolt does not depend on its brisolt-common:\n{fields['brisolt']}")
        for name in ("libazip-dev", self.runtime_package):
            check(re.search(r"^Multi-Arch: same$", fields[name], re.M), f"{name} is not Multi-Arch: same:\n{fields[name]}")

    @case("InstalledHeadersArePublicOnes")
    def installed_headers(self):
        include = os.path.join(self.prefix, "include")
        check_equal(tree(include), ["azip/AZip.h", "azip/rtl/Exceptions.h", "azip/rtl/Export.h", "azip/rtl/Streams.h",
                                    "azip/rtl/Text.h", "azip/zip/ZipEntryNames.h"], "the installed headers")
        for header in tree(include):
            with open(os.path.join(include, header), encoding="utf-8") as f:
                first = f.readline()
            check(first.startswith("// ") and len(first) > 20, f"{header} opens with no comment: {first!r}")

    @case("InstallWithoutLauncherSaysSo")
    def install_without_launcher(self):
        bare = os.path.join(self.scratch, "bare")
        output = run(["cmake", "--install", self.args.bare_build, "--prefix", bare, "--component", "tools"])
        check("BRISOLT_WINDOWS_LAUNCHER is not set" in output and "BrisoltWrapper.exe" in output,
              f"the install did not say that it leaves out the launcher:\n{output}")
        check(os.path.isfile(os.path.join(bare, "bin", "brisolt-pack")), "the rest was not installed")
        check(not os.path.exists(os.path.join(bare, "share", "brisolt")), "a launcher was installed")

    @case("WindowsZipLayout")
    def windows_zip(self):
        with zipfile.ZipFile(self.zip) as archive:
            names = sorted(archive.namelist())
        top = f"brisolt-{self.version}-win32/"
        check_equal(names, sorted(top + n for n in ("BrisoltWrapper.exe", "LICENSE.txt", "README.txt",
                                                     "THIRD-PARTY-NOTICES.txt", "azip.exe", "brisolt-pack.exe")),
                    "the zip's files")
        for text in ("README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
            with open(os.path.join(self.win_tools, text), "rb") as f:
                data = f.read()
            check(data.count(b"\n") > 5 and data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r"),
                  f"{text} has other line ends than CRLF")
        with open(os.path.join(self.source, "LICENSE"), "rb") as f:
            license_text = f.read()
        with open(os.path.join(self.win_tools, "LICENSE.txt"), "rb") as f:
            check_equal(f.read(), license_text.replace(b"\n", b"\r\n"), "LICENSE.txt")
        with open(os.path.join(self.win_tools, "README.txt"), "rb") as f:
            readme = f.read()
        for name in (b"LICENSE.txt", b"THIRD-PARTY-NOTICES.txt"):
            check(name in readme, f"README.txt does not name {name.decode()}")

    # ---- notices, hardening, pages -------------------------------------------------------------

    @case("NoticesNameEmbeddedWorks")
    def notices(self):
        found = set()
        with open(os.path.join(self.win_tools, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
            zip_notices = f.read()
        shipped = [(os.path.join(self.win_tools, name), zip_notices, "THIRD-PARTY-NOTICES.txt")
                   for name in ("BrisoltWrapper.exe", "azip.exe", "brisolt-pack.exe")]
        for name in self.debs:
            with open(os.path.join(self.deb_root, "usr", "share", "doc", name, "copyright"), encoding="utf-8") as f:
                copyright_text = f.read()
            for file in package_files(self.debs[name]):
                path = os.path.join(self.deb_root, file)
                if is_program(path):
                    shipped.append((path, copyright_text, f"{name}'s copyright"))
        for path, notices, where in shipped:
            for work, name in embedded_works(path):
                found.add(work)
                check(name.lower() in notices.lower(), f"{path} carries {work}, which {where} does not name")
        # The table finds what the programs are known to carry; a pattern gone stale would find nothing.
        check_equal(sorted(found), sorted(w[0] for w in EMBEDDED_WORKS), "the works found in the shipped programs")

    @case("ProgramsAreHardened")
    def hardening(self):
        programs = [os.path.join(self.deb_root, f) for name in self.debs for f in package_files(self.debs[name])
                    if open(os.path.join(self.deb_root, f), "rb").read(4) == b"\x7fELF"]
        check(len(programs) >= 2, f"no native programs in the packages: {programs}")
        for path in programs:
            facts = elf_facts(path)
            wanted = ["relro", "bindnow", "stack protector", "fortified"]
            wanted += [] if facts["shared object"] else ["pie"]
            check_equal([w for w in wanted if not facts[w]], [], f"what {path} lacks of Debian's hardening")
        # -fcf-protection: every object of the library carries the IBT and SHSTK properties (the programs
        # lose them in the link, as Debian's C run-time's objects have none).
        library = glob.glob(os.path.join(self.deb_root, "usr", "lib", "*", "libazip.a"))
        check(library, "no libazip.a in libazip-dev")
        notes = run(["readelf", "-n", library[0]])
        objects = len(run(["ar", "t", library[0]]).split())
        check_equal(notes.count("IBT, SHSTK"), objects, f"the objects of {library[0]} with CET properties")
        for name in ("BrisoltWrapper.exe", "azip.exe", "brisolt-pack.exe"):
            image = pefile.PE(os.path.join(self.win_tools, name), fast_load=True)
            flags = image.OPTIONAL_HEADER.DllCharacteristics
            check(flags & 0x0040 and flags & 0x0100, f"{name} lacks DYNAMIC_BASE or NX_COMPAT: {flags:#06x}")
            # HIGH_ENTROPY_VA (64-bit address space layout) has no meaning for a 32-bit program.
            if image.FILE_HEADER.Machine != 0x014C:
                check(flags & 0x0020, f"{name} (64-bit) lacks HIGH_ENTROPY_VA: {flags:#06x}")

    @case("ManualPages")
    def manual_pages(self):
        man = os.path.join(self.deb_root, "usr", "share", "man")
        sections = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES",
                    "SEE ALSO"]
        for page, needs in (("man1/azip.1.gz", sections + ["TZ", "SOURCE_DATE_EPOCH"]),
                            ("man1/brisolt-pack.1.gz", sections + ["TZ", "SOURCE_DATE_EPOCH",
                                                                   "/usr/share/brisolt/BrisoltWrapper.exe",
                                                                   "--launcher path"]),
                            ("man3/libazip.3.gz", ["NAME", "SYNOPSIS", "DESCRIPTION", "ERRORS", "SEE ALSO"])):
            text, warnings = man_page_text(os.path.join(man, page))
            check_equal(warnings, "", f"what man --warnings says of {page}")
            headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
            check_equal([n for n in needs if n not in (headings if n in sections else text)], [],
                        f"what {page} lacks (sections, or words in its text)")
        with open(os.path.join(self.deb_root, "usr", "include", "azip", "AZip.h"), encoding="utf-8") as f:
            members = public_members(f.read(), "TZipFile")
        with gzip.open(os.path.join(man, "man3", "libazip.3.gz"), "rt", encoding="utf-8") as page:
            source = page.read()  # the roff source: man hyphenates long names where it renders them
        check_equal(sorted(m for m in members if not re.search(rf"\b{m}\b", source)), [],
                    "TZipFile's members that libazip(3) leaves out")

    @case("InstalledExamplesBuild")
    def examples(self):
        for prefix, name in ((self.prefix, "install"), (os.path.join(self.deb_root, "usr"), "deb")):
            source = os.path.join(self.scratch, f"examples-{name}")
            shutil.copytree(os.path.join(prefix, "share", "doc", "libazip-dev", "examples"), source)
            build = source + "-build"
            run(["cmake", "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}"])
            run(["cmake", "--build", build])
            programs = [p for p in glob.glob(os.path.join(build, "*")) if os.path.isfile(p) and os.access(p, os.X_OK)]
            check(programs, f"the examples built no program in {build}")
            for program in programs:
                run([program], cwd=build)

    @case("SameBytesFromTwoClones")
    def same_bytes(self):
        epoch = run(["git", "-C", self.source, "log", "-1", "--format=%ct"]).strip()
        clean = run(["git", "-C", self.source, "status", "--porcelain"]).strip() == ""
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}

        def clone(folder):
            path = os.path.join(self.scratch, folder, "brisolt")
            run(["git", "clone", "-q", self.source, path])
            return path

        def release(path, zone):
            run(["bash", "scripts/release"], cwd=path, env=dict(env, TZ=zone), timeout=3600)
            return os.path.join(path, "build", "release")

        # The one: the source's own release if it was made from its clean HEAD, else a clone's.
        if clean and ar_member_time(self.debs["brisolt"]) == int(epoch):
            first = self.release
        else:
            first = release(clone("c"), "UTC")
        # The other, at a longer path, its Windows build made first without SOURCE_DATE_EPOCH at all.
        other = clone("a-clone-at-a-path-longer-than-the-other-one")
        run(["cmake", "--preset", "release-win32"], cwd=other, env=env)
        run(["cmake", "--build", "--preset", "release-win32"], cwd=other, env=env, timeout=3600)
        second = release(other, "Pacific/Auckland")
        check_equal(sorted(os.listdir(second)), sorted(os.listdir(first)), "the files of the two releases")
        differ = []
        for name in sorted(os.listdir(first)):
            with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
                if a.read() != b.read():
                    differ.append(name)
        check_equal(differ, [], f"the files that differ between {first} and {second}")
        with zipfile.ZipFile(os.path.join(second, os.path.basename(self.zip))) as archive:
            for info in archive.infolist():
                check_equal(info.date_time, time.gmtime(int(epoch))[:5] + (time.gmtime(int(epoch))[5] // 2 * 2,),
                            f"the time of {info.filename} in the zip")
                if info.filename.endswith(".exe"):
                    image = pefile.PE(data=archive.read(info), fast_load=True)
                    check_equal(str(image.FILE_HEADER.TimeDateStamp), epoch, f"the TimeDateStamp of {info.filename}")

    # ---- the launchers --------------------------------------------------------------------------

    def run_launcher(self, session, launcher):
        """Runs a launcher packed from the sample, checks what the viewer saw, and that it ends and cleans up."""
        report_path, close_flag = session.path("viewer-report.txt"), session.path("close.flag")
        process = session.start(launcher, {"CORVELLA_REPORT": windows_path(report_path),
                                           "CORVELLA_CLOSE_WHEN": windows_path(close_flag)})
        report = wait_until(lambda: read_viewer_report(report_path), 60, "the demo viewer's window")
        check_equal(report["title"], SAMPLE_TITLE, "the package title the viewer read")
        check_equal(report["appdir"], windows_path(os.path.dirname(launcher)), "the appdir the viewer was given")
        check_equal(report["page"], sample_pages(self.sample), "the pages the viewer found")
        with open(close_flag, "w"):
            pass
        session.wait_exit(process, 20, "the launcher to end after its viewer")
        check_equal(session.extraction_folders(), [], "extraction folders left behind")

    @case("InstalledPackerMakesLauncher")
    def installed_packer(self):
        with Session("installed-pack", self.harness_args) as session:
            elsewhere = session.path("elsewhere")
            os.makedirs(elsewhere)
            # Relative paths, from a folder that is neither the tool's nor the sample's.
            output = run([os.path.join(self.prefix, "bin", "brisolt-pack"), os.path.relpath(self.sample, elsewhere),
                          "-o", "Book.exe"], cwd=elsewhere)
            check("resource form" in output.splitlines()[-1], f"brisolt-pack's last line: {output}")
            self.run_launcher(session, os.path.join(elsewhere, "Book.exe"))
        # The unpacked Debian package finds its launcher the same way.
        output = run([os.path.join(self.deb_root, "usr", "bin", "brisolt-pack"), self.sample, "-o",
                      os.path.join(self.scratch, "FromDeb.exe"), "--form", "appended"], cwd=self.scratch)
        check("appended form" in output.splitlines()[-1], f"brisolt-pack's last line: {output}")

    @case("WindowsZipPackerMakesLauncher")
    def zip_packer(self):
        with Session("zip-pack", self.harness_args) as session:
            elsewhere = session.path("elsewhere")
            os.makedirs(elsewhere)
            packed = subprocess.run(
                session.wine(os.path.join(self.win_tools, "brisolt-pack.exe"), windows_path(self.sample), "-o",
                             "Book.exe", "--form", "appended"),
                cwd=elsewhere, env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            output = packed.stdout.decode("utf-8", errors="replace").strip()
            check_equal(packed.returncode, 0, f"brisolt-pack.exe's exit code (it said: {output})")
            self.run_launcher(session, os.path.join(elsewhere, "Book.exe"))

    # ---- the library ----------------------------------------------------------------------------

    def check_archive(self, path):
        with zipfile.ZipFile(path) as archive:
            check_equal(archive.testzip(), None, f"the first bad entry of {path}")
            check_equal(sorted(archive.namelist()), ["data/bytes.bin", "text.txt"], f"the entries of {path}")
            check_equal(archive.read("data/bytes.bin"), b"\x00\x01\x02\xff", "data/bytes.bin")
            check(archive.read("text.txt").startswith(b"line 0 of a text"), "text.txt")
            check_equal(archive.getinfo("text.txt").compress_type, zipfile.ZIP_DEFLATED, "text.txt's method")
            check_equal(archive.comment, b"made by the consumer", "the archive comment")

    def consumer_with_cmake(self, prefix, name):
        build = os.path.join(self.scratch, f"consumer-{name}")
        output = run(["cmake", "-S", os.path.join(self.source, "tests", "consumer"), "-B", build, "-G", "Ninja",
                      f"-DCMAKE_PREFIX_PATH={prefix}"])
        found = re.search(r"AZip (\S+) from (\S+)", output)
        check(found, f"the consumer did not report the AZip it found:\n{output}")
        check_equal(found.group(1), self.version, "the version of find_package(AZip)")
        check(os.path.realpath(found.group(2)).startswith(os.path.realpath(prefix)),
              f"find_package(AZip) took {found.group(2)}, not the one in {prefix}")
        run(["cmake", "--build", build])
        major = self.version.split(".")[0]
        for program, shared in (("write_archive", True), ("write_archive_static", False)):
            needed = run(["readelf", "-d", os.path.join(build, program)])
            check((f"[libazip.so.{major}]" in needed) == shared,
                  f"{program} {'does not need' if shared else 'needs'} libazip.so.{major}:\n{needed}")
            archive = os.path.join(build, program + ".zip")
            run([os.path.join(build, program), archive])
            self.check_archive(archive)

    def consumer_with_pkg_config(self, prefix, name):
        env = dict(os.environ, PKG_CONFIG_PATH=os.pathsep.join(glob.glob(os.path.join(prefix, "lib*", "**",
                                                                                           "pkgconfig"),
                                                                             recursive=True)))
        check_equal(run(["pkg-config", "--modversion", "azip"], env=env).strip(), self.version,
                    "pkg-config --modversion azip")
        flags = run(["pkg-config", "--cflags", "--libs", "azip"], env=env).split()
        check(any(os.path.realpath(f[2:]).startswith(os.path.realpath(prefix)) for f in flags if f.startswith("-I")),
              f"pkg-config's include folders are not in {prefix}: {flags}")
        static_flags = run(["pkg-config", "--static", "--cflags", "--libs", "azip"], env=env).split()
        static_flags[static_flags.index("-lazip")] = "-l:libazip.a"
        consumer = os.path.join(self.source, "tests", "consumer")
        libdir = next(f[2:] for f in flags if f.startswith("-L"))
        for kind, link in (("shared", flags), ("static", static_flags)):
            # The consumer's own folder, with its own rtl/Text.h, comes first; C++17 and no warning.
            program = os.path.join(self.scratch, f"write_archive-pc-{name}-{kind}")
            run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I" + consumer,
                 os.path.join(consumer, "WriteArchive.cpp"), "-o", program] + link)
            archive = program + ".zip"
            run([program, archive], env=dict(os.environ, LD_LIBRARY_PATH=libdir))
            self.check_archive(archive)
        # libazip.a is position-independent: it links into a shared object.
        run(["g++", "-std=c++17", "-shared", "-fPIC", os.path.join(consumer, "Plugin.cpp"), "-o",
             os.path.join(self.scratch, f"plugin-{name}.so")] + static_flags)

    @case("ConsumerWithFindPackage")
    def consumer_cmake(self):
        self.consumer_with_cmake(self.prefix, "install")
        self.consumer_with_cmake(os.path.join(self.deb_root, "usr"), "deb")

    @case("ConsumerWithPkgConfig")
    def consumer_pkg_config(self):
        self.consumer_with_pkg_config(self.prefix, "install")
        self.consumer_with_pkg_config(os.path.join(self.deb_root, "usr"), "deb")

    # ---- versions and lintian -------------------------------------------------------------------

    @case("EveryVersionAgrees")
    def versions(self):
        v = self.version
        for tool in ("azip", "brisolt-pack"):
            check_equal(run([os.path.join(self.prefix, "bin", tool), "--version"]).strip(), f"{tool} {v}",
                        f"{tool} --version")
            check_equal(run([self.harness_args.emulator, os.path.join(self.win_tools, tool + ".exe"),
                             "--version"]).strip(), f"{tool} {v}", f"{tool}.exe --version")
            with gzip.open(os.path.join(self.prefix, "share", "man", "man1", tool + ".1.gz"), "rt") as page:
                check(f'"{tool} {v}"' in page.read(), f"{tool}(1) does not give version {v}")
        for exe in (os.path.join(self.win_tools, "BrisoltWrapper.exe"), os.path.join(self.win_tools, "azip.exe"),
                    os.path.join(self.win_tools, "brisolt-pack.exe"),
                    os.path.join(self.prefix, "share", "brisolt", "BrisoltWrapper.exe")):
            file_version, product_version, strings = pe_versions(exe)
            check_equal((file_version, product_version, strings.get("FileVersion"), strings.get("ProductVersion")),
                        (v + ".0", v + ".0", v, v), f"the version resource of {exe}")
        for name, deb in self.debs.items():
            check_equal(run(["dpkg-deb", "-f", deb, "Version"]).strip(), v, f"the version of {name}")
            with gzip.open(os.path.join(self.prefix, "share", "doc", name, "changelog.gz"), "rt") as changelog:
                check(changelog.readline().startswith(f"brisolt ({v})"), f"{name}'s changelog does not start at {v}")
        check(os.path.isfile(self.zip), f"no {os.path.basename(self.zip)}")

    @case("PackagesPassLintian")
    def lintian(self):
        result = subprocess.run(["lintian", "-I", "-E", "--pedantic", "--fail-on", "error", "--tag-display-limit", "0"]
                                + list(self.debs.values()), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=300)
        output = result.stdout.decode("utf-8", errors="replace")
        # Informational tags about what the release takes care of count as well; others (unneeded
        # .comment sections) do not.
        tags = re.findall(r"^(?:[EWP]: .*|I: \S+: (?:hardening|manpage|copyright|changelog|spelling)\S*.*)$", output, re.M)
        check(result.returncode == 0 and not tags, f"lintian:\n{output}")
        with open(os.path.join(self.prefix, "share", "doc", "brisolt", "copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        check("MIT License" in copyright_text and "The Brisolt developers" in copyright_text,
              "the copyright file does not carry the MIT license")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    parser.add_argument("--probe", required=True, help="the launcher tests' Probe.exe (win32 build)")
    parser.add_argument("--bare-build", required=True,
                        help="a native build configured without BRISOLT_WINDOWS_LAUNCHER (build/native)")
    args = parser.parse_args()
    release = Release(args)
    build = os.path.join(release.source, "build")
    hidden = [os.path.join(build, name) for name in ("release-native", "release-win32")]
    moved = []
    try:
        release.prepare()
        release.install_matches_packages()
        release.installed_headers()
        release.install_without_launcher()
        release.windows_zip()
        release.lintian()
        release.notices()
        release.hardening()
        release.manual_pages()
        release.same_bytes()
        # From here on the release's build trees are out of the way: only installed files are used.
        for folder in hidden:
            shutil.rmtree(folder + ".hidden", ignore_errors=True)  # left by a run that was killed
            os.rename(folder, folder + ".hidden")
            moved.append(folder)
        release.installed_packer()
        release.zip_packer()
        release.consumer_cmake()
        release.consumer_pkg_config()
        release.examples()
        release.versions()
    except TestFailure as failure:
        print(f"FAILED preparing the release check: {failure}")
        failures.append("prepare")
    finally:
        for folder in moved:
            os.rename(folder + ".hidden", folder)
        shutil.rmtree(release.scratch, ignore_errors=True)
    print("release check: " + (f"FAILED {', '.join(failures)}" if failures else "all passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
