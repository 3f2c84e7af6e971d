#!/usr/bin/env python3
"""The benchmark: azip against the archive tools people use, side by side in one run.

    python3 bench/run.py            the full run (after `bash bench/setup` as root)
    python3 bench/run.py --quick    corpora of a tenth the size and 3 runs: for trying it

Extraction (into a fresh, empty folder each time) by azip on one thread and on all cores, Info-ZIP
unzip, 7-Zip, bsdtar, libzip (bench/libzip_extract.c) and Python's zipfile, with the bounds of
bench/zlib_bound.cpp (zlib alone, into memory and into files, one thread and all cores); creation by
azip, Info-ZIP zip -6, 7-Zip (-tzip -mx5) and Python's zipfile (level 6); the launcher under Wine
against azip.exe under Wine. Every measurement is repeated; the rounds interleave the tools (each
round runs every tool once, in an order that rotates) after one unmeasured warm-up round that also
checks each tool's output against the corpus. Times are medians of wall-clock seconds, ratios are to
the fastest peer (a tool that is not ours) on the same input, memory is the peak resident size of
the process and its children (GNU time). The tables go to standard output and to
build/bench/results.md, the raw times to build/bench/results.json.
"""
import argparse
import datetime
import hashlib
import glob
import json
import os
import platform
import pwd
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import corpus  # noqa: E402

BUILD = os.path.join(ROOT, "build", "bench")
BIN = os.path.join(BUILD, "bin")
CORES = len(os.sched_getaffinity(0))
# The launcher extracts on this many threads (launcher/Worker.cpp: one a processor, at most 8); Wine
# gives a program every processor of the machine.
LAUNCHER_THREADS = min(CORES, 8)
TIMEOUT = 1800
GNU_TIME = "/usr/bin/time"
VERBOSE = False


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---- running and measuring ---------------------------------------------------------------------

class Result:
    def __init__(self, seconds, max_rss_kib, returncode, error=""):
        self.seconds, self.max_rss_kib, self.returncode, self.error = seconds, max_rss_kib, returncode, error


def measure(argv, cwd=None, env=None, timeout=TIMEOUT):
    """Runs ARGV to its end; its wall time, its (and its children's) peak RSS and its exit code.
    The peak comes from GNU time: a child forked from this Python would count Python's own pages,
    which the kernel carries into the child's peak across exec."""
    with tempfile.TemporaryFile() as errors, tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        process = subprocess.Popen([GNU_TIME, "-q", "-f", "%M", "-o", rss.name, *argv], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                   start_new_session=True)
        # A blocking wait: Popen.wait with a time limit polls, in steps of up to 50 ms.
        killer = threading.Timer(timeout, lambda: os.killpg(process.pid, signal.SIGKILL))
        killer.start()
        try:
            process.wait()
        finally:
            killer.cancel()
        seconds = time.perf_counter() - start
        errors.seek(0)
        text = errors.read().decode(errors="replace").strip()
        try:
            peak = int(rss.read().strip().splitlines()[-1])
        except (ValueError, IndexError):
            peak = None
    return Result(seconds, peak, process.returncode, text[-400:])


def run_quietly(argv, timeout=None, **kwargs):
    """Runs ARGV to its end, its output in a file rather than a pipe: a Wine program can leave
    helpers running (wineserver's services) that would hold a pipe open after it ends."""
    with tempfile.TemporaryFile() as output:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                              timeout=timeout, **kwargs)
        output.seek(0)
        done.stdout = output.read().decode(errors="replace")
    return done


def fresh(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def settle():
    """Between two measurements: the last one's writes reach the disk outside anyone's time."""
    os.sync()


class Case:
    """One tool on one input: ARGV runs it (or TIMER measures it), OUTPUT is made fresh before each
    run, CHECK (in the warm-up round) returns what is wrong with the output, or None. PEER: a tool
    that is not ours, one the ratios compare with."""

    def __init__(self, name, argv, peer, output=None, check=None, cwd=None, env=None, timer=None):
        self.name, self.argv, self.peer, self.output, self.check = name, argv, peer, output, check
        self.cwd, self.env, self.timer = cwd, env, timer
        self.times, self.rss, self.failure, self.extra = [], [], None, {}


def run_group(title, cases, runs, warmup=True):
    """Runs every case RUNS times, interleaved, after a checked warm-up round."""
    rounds = ([True] if warmup else []) + [False] * runs
    for number, is_warmup in enumerate(rounds):
        shift = number % len(cases)
        for case in cases[shift:] + cases[:shift]:
            if case.failure or (case.argv is None and case.timer is None):
                continue
            if case.output:
                fresh(case.output.path)
                case.output.prepare()
            settle()
            if case.timer:
                result = case.timer(case)
            else:
                result = measure(case.argv, cwd=case.cwd, env=case.env)
            if result.returncode != 0:
                case.failure = f"exit code {result.returncode}: {result.error}"
                log(f"  {title} / {case.name}: FAILED ({case.failure})")
                continue
            if is_warmup and case.check:
                problem = case.check(case)
                if problem:
                    case.failure = f"wrong output: {problem}"
                    log(f"  {title} / {case.name}: {case.failure}")
                    continue
            if case.output and case.output.keep_size:
                case.extra["size"] = os.path.getsize(case.output.path)
            if VERBOSE:
                log(f"    {case.name}: {result.seconds:.3f} s, {result.max_rss_kib} KiB{' (warm-up)' if is_warmup else ''}"
                    + "".join(f", {k} {v[-1]:.3f} s" for k, v in case.extra.items() if isinstance(v, list)))
            if not is_warmup:
                case.times.append(result.seconds)
                case.rss.append(result.max_rss_kib)
            if case.output:
                fresh(case.output.path)
        log(f"  {title}: round {number + 1} of {len(rounds)}{' (warm-up)' if is_warmup else ''} done")


class Output:
    def __init__(self, path, folder=True, keep_size=False):
        self.path, self.folder, self.keep_size = path, folder, keep_size

    def prepare(self):
        if self.folder:
            os.makedirs(self.path)
        else:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)


def median(values):
    return statistics.median(values) if values else None


# ---- the corpora and their checks --------------------------------------------------------------

def manifest(root):
    """Relative path of every file -> (size, SHA-1)."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest = hashlib.file_digest(f, "sha1").hexdigest() if hasattr(hashlib, "file_digest") \
                    else hashlib.sha1(f.read()).hexdigest()
            files[os.path.relpath(path, root)] = (os.path.getsize(path), digest)
    return files


def tree_check(expected):
    def check(case):
        got = manifest(case.output.path)
        if got == expected:
            return None
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        differ = sorted(k for k in set(got) & set(expected) if got[k] != expected[k])
        return f"{len(missing)} missing, {len(extra)} unexpected, {len(differ)} different " \
               f"(first: {(missing + extra + differ)[:1]})"
    return check


def archive_check(expected):
    def check(case):
        with zipfile.ZipFile(case.output.path) as archive:
            got = {i.filename: i.file_size for i in archive.infolist() if not i.is_dir()}
        want = {name.replace(os.sep, "/"): size for name, (size, _) in expected.items()}
        if got != want:
            return f"entries differ: {len(set(want) - set(got))} missing, {len(set(got) - set(want))} unexpected"
        tested = run_quietly(["unzip", "-tqq", case.output.path])
        return None if tested.returncode == 0 else f"unzip -t: {tested.stdout.strip()[-200:]}"
    return check


# ---- tools ---------------------------------------------------------------------------------------

def find_7zip():
    if shutil.which("7zz"):
        return "7zz", "7zz"
    if shutil.which("7z"):
        return "7z", "7z (p7zip-full; 7zz was not found)"
    return None, None


def first_match(argv, pattern):
    import re
    try:
        text = run_quietly(argv, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(pattern, text)
    return found.group(1) if found else None


def peer_versions(seven):
    """The peers' versions, for the table's heading."""
    import zlib
    versions = [("Info-ZIP zip", first_match(["zip", "-v"], r"This is Zip ([\d.]+)")),
                ("unzip", first_match(["unzip", "-v"], r"UnZip ([\d.]+)")),
                ("7-Zip", first_match([seven], r"7-Zip[^\d]*([\d.]+)") if seven else None),
                ("bsdtar", first_match(["bsdtar", "--version"], r"bsdtar ([\d.]+)")),
                ("libzip", first_match(["pkg-config", "--modversion", "libzip"], r"([\d.]+)")),
                ("Python", platform.python_version()),
                ("zlib", zlib.ZLIB_RUNTIME_VERSION)]
    return ", ".join(f"{name} {version}" for name, version in versions if version)


def build_helpers(args):
    os.makedirs(BIN, exist_ok=True)
    jobs = str(min(CORES, 8))
    if not args.no_build:
        log("building azip (native preset)")
        for step in (["cmake", "--preset", "native"], ["cmake", "--build", "--preset", "native", "-j", jobs, "--target", "azip"]):
            done = run_quietly(step, cwd=ROOT)
            if done.returncode != 0:
                sys.exit(f"bench: {' '.join(step)} failed:\n{done.stdout[-2000:]}")
    builds = [
        (["cc", "-O2", "-Wall", "-Wextra", "-o", os.path.join(BIN, "libzip_extract"),
          os.path.join(HERE, "libzip_extract.c"), "-lzip"], "libzip_extract"),
        (["c++", "-O2", "-std=c++20", "-Wall", "-Wextra", "-o", os.path.join(BIN, "zlib_bound"),
          os.path.join(HERE, "zlib_bound.cpp"), "-lz", "-pthread"], "zlib_bound"),
    ]
    for step, name in builds:
        done = run_quietly(step)
        if done.returncode != 0:
            sys.exit(f"bench: building {name} failed (bash bench/setup installs libzip-dev):\n{done.stdout[-2000:]}")


def jobs_form(run_azip, command, archive_or_folder, scratch):
    """How this azip takes a thread count for COMMAND: the argument lists for N threads, or None.
    A trial run in SCRATCH decides, since the option's place on the line is the tool's business."""
    fresh(scratch)
    os.makedirs(scratch)
    for where in ("before", "after"):
        target = os.path.join(scratch, f"trial-{where}" + (".zip" if command == "create" else ""))
        operands = [archive_or_folder, target] if command == "extract" else [target, archive_or_folder]
        argv = [command, "-j", "2", *operands] if where == "before" else [command, *operands, "-j", "2"]
        if run_azip(argv).returncode == 0 and os.path.exists(target):
            fresh(scratch)
            if where == "before":
                return lambda n, operands: [command, "-j", str(n), *operands]
            return lambda n, operands: [command, *operands, "-j", str(n)]
    fresh(scratch)
    return None


# ---- extraction ----------------------------------------------------------------------------------

def extraction_cases(azip, azip_jobs, archive, out, expected, seven):
    check = tree_check(expected)
    here = lambda name: Output(os.path.join(out, name))  # noqa: E731
    cases = []

    def add(name, argv, peer, output=True):
        o = here(f"{len(cases)}") if output else None
        cases.append(Case(name, argv(o.path if o else None), peer, o, check if output else None))

    if azip_jobs:
        add("azip extract -j 1", lambda d: [azip, *azip_jobs(1, [archive, d])], False)
        add(f"azip extract -j {CORES}", lambda d: [azip, *azip_jobs(CORES, [archive, d])], False)
        # Its own choice: one thread a processor, fewer for small entries.
        add("azip extract, threads by default", lambda d: [azip, "extract", archive, d], False)
    else:
        add("azip extract (takes no -j)", lambda d: [azip, "extract", archive, d], False)
        cases.append(Case(f"azip extract -j {CORES}", None, False))
    add("unzip", lambda d: ["unzip", "-qq", "-o", archive, "-d", d], True)
    if seven:
        add(f"{seven} x", lambda d: [seven, "x", "-y", "-bd", "-bso0", "-bsp0", f"-o{d}", archive], True)
    add("bsdtar -xf", lambda d: ["bsdtar", "-xf", archive, "-C", d], True)
    add("libzip", lambda d: [os.path.join(BIN, "libzip_extract"), archive, d], True)
    add("Python zipfile", lambda d: [sys.executable, "-c",
                                      "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                                      archive, d], True)
    bound = os.path.join(BIN, "zlib_bound")
    add("zlib bound: inflate into memory, 1 thread", lambda d: [bound, "memory", archive, "-j", "1"], False, output=False)
    add(f"zlib bound: inflate into memory, {CORES} threads", lambda d: [bound, "memory", archive, "-j", str(CORES)], False, output=False)
    add("zlib bound: inflate and write, 1 thread", lambda d: [bound, "write", archive, d, "-j", "1"], False)
    add(f"zlib bound: inflate and write, {CORES} threads", lambda d: [bound, "write", archive, d, "-j", str(CORES)], False)
    return cases


PYTHON_CREATE = """
import os, sys, zipfile
archive, root = sys.argv[1:3]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, root))
"""


def creation_cases(azip, azip_jobs, folder, out, expected, seven):
    check = archive_check(expected)
    cases = []

    def add(name, argv, peer, cwd=None):
        o = Output(os.path.join(out, f"{len(cases)}.zip"), folder=False, keep_size=True)
        cases.append(Case(name, argv(o.path), peer, o, check, cwd=cwd))

    if azip_jobs:
        add("azip create -j 1", lambda a: [azip, *azip_jobs(1, [a, folder])], False)
        add(f"azip create -j {CORES}", lambda a: [azip, *azip_jobs(CORES, [a, folder])], False)
    else:
        add("azip create (takes no -j)", lambda a: [azip, "create", a, folder], False)
        cases.append(Case(f"azip create -j {CORES}", None, False))
    add("zip -r -6", lambda a: ["zip", "-qq", "-r", "-6", a, "."], True, cwd=folder)
    if seven:
        add(f"{seven} a -tzip -mx5", lambda a: [seven, "a", "-tzip", "-mx5", "-bd", "-bso0", "-bsp0", a, "."], True, cwd=folder)
    add("Python zipfile, level 6", lambda a: [sys.executable, "-c", PYTHON_CREATE, a, folder], True)
    return cases


# ---- the launcher under Wine ---------------------------------------------------------------------

class WineSession:
    """A fresh Wine prefix with a persistent wineserver and an X server of its own; ends both."""

    def __init__(self, base, keeper):
        self.keeper_program, self.keeper = keeper, None
        self.prefix = tempfile.mkdtemp(prefix="wineprefix.", dir=base)
        self.xvfb = None
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    def __enter__(self):
        try:
            read, write = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                         pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                display = f.readline().strip()
            if not display:
                raise RuntimeError("Xvfb did not start")
            self.env["DISPLAY"] = ":" + display
            # A persistent server, started first, saves every program the server's start (it detaches
            # itself, so it must not hold a pipe of ours).
            subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, check=True)
            boot = run_quietly(["wineboot", "--init"], env=self.env, timeout=300)
            if boot.returncode != 0:
                raise RuntimeError(f"wineboot failed: {boot.stdout[-500:]}")
            # Without a program that stays, Wine ends its desktop and services after each program and
            # the next one waits for them (up to 10 s, for RpcSs); a real system has them running.
            self.keeper = subprocess.Popen(["wine", self.keeper_program, "--hold"], env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
            if self.keeper.poll() is not None:
                raise RuntimeError("the program that keeps Wine's desktop up ended at once")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for step in (["wineserver", "-k"], ["wineserver", "-w"]):
            subprocess.run(step, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if self.keeper:
            try:
                self.keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
                self.keeper.wait()
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)
        return False

    def windows_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def temp_folder(self):
        return os.path.join(self.prefix, "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name, "Temp")


def build_win32(args):
    if args.no_build:
        return
    log("building BrisoltWrapper.exe and azip.exe (win32 preset)")
    jobs = str(min(CORES, 8))
    for step in (["cmake", "--preset", "win32"],
                 ["cmake", "--build", "--preset", "win32", "-j", jobs, "--target", "BrisoltWrapper", "azip"]):
        done = run_quietly(step, cwd=ROOT)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed:\n{done.stdout[-2000:]}")


def append_package(wrapper, package, launcher):
    """LAUNCHER: a copy of WRAPPER with PACKAGE and its trailer appended."""
    shutil.copyfile(wrapper, launcher)
    with open(launcher, "ab") as out, open(package, "rb") as f:
        shutil.copyfileobj(f, out)
        out.write(struct.pack("<I", os.path.getsize(package)) + bytes.fromhex("F8F7F6F5"))


def make_launcher(presentation_archive, work):
    """The presentation with the stamp viewer as Corvella.exe, appended to a copy of the launcher."""
    os.makedirs(work, exist_ok=True)
    viewer = os.path.join(work, "Corvella.exe")
    done = run_quietly(["i686-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-D_WIN32_WINNT=0x0A00", "-mwindows", "-s",
                        "-static", "-o", viewer, os.path.join(HERE, "stamp_viewer.c")])
    if done.returncode != 0:
        raise RuntimeError(f"building the stamp viewer failed:\n{done.stdout[-2000:]}")
    package = os.path.join(work, "package.zip")
    shutil.copyfile(presentation_archive, package)
    done = run_quietly(["zip", "-qq", "-6", "-X", package, "Corvella.exe"], cwd=work)
    if done.returncode != 0:
        raise RuntimeError(f"adding the viewer to the package failed: {done.stdout}")
    launcher = os.path.join(work, "Presentation.exe")
    append_package(os.path.join(ROOT, "build", "win32", "launcher", "BrisoltWrapper.exe"), package, launcher)
    return viewer, package, launcher


class ExtractionWatch:
    """Watches, every 5 ms, the folders FOLDERS() names (a run's extraction folder): when the first
    of them first holds an entry, and when the viewer, the package's last entry, appeared in one.
    Seconds from START; both are what anyone could see of the run from outside."""

    def __init__(self, folders):
        self.folders, self.seen, self.done = folders, {}, threading.Event()
        self.thread = threading.Thread(target=self._watch)

    def _look(self, now):
        for folder in self.folders():
            try:
                if "first_entry" not in self.seen and os.listdir(folder):
                    self.seen["first_entry"] = now
                if "last_entry" not in self.seen and os.path.exists(os.path.join(folder, "Corvella.exe")):
                    self.seen["last_entry"] = now
            except OSError:
                pass

    def _watch(self):
        while not self.done.is_set():
            self._look(time.time())
            self.done.wait(0.005)

    def __enter__(self):
        self.start = time.time()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        # What appeared after the last look, as the program ended, appeared at its end.
        self._look(time.time())
        return False

    def record(self, case):
        """One value a run for each key (None when not seen), so that runs stay aligned."""
        for key in ("first_entry", "last_entry"):
            at = self.seen.get(key)
            case.extra.setdefault(key, []).append(None if at is None else at - self.start)


def stamped_run(wine, argv, stamp, watch_extraction=False):
    """Runs a Wine program whose viewer writes its start time to STAMP: seconds to that stamp. With
    WATCH_EXTRACTION, also when the launcher's folder in Temp first held an entry and the viewer."""
    def timer(case):
        fresh(stamp)
        env = dict(wine.env, BENCH_STAMP=wine.windows_path(stamp))
        temp = wine.temp_folder()
        watch = ExtractionWatch(lambda: glob.glob(os.path.join(glob.escape(temp), "*", "")) if watch_extraction else [])
        with watch:
            result = measure(argv, env=env, timeout=600)
        try:
            with open(stamp) as f:
                at = float(f.read().strip())
            case.extra.setdefault("to_exit", []).append(result.seconds)
            if watch_extraction:
                watch.record(case)
            result.seconds = at - watch.start
        except (OSError, ValueError):
            if result.returncode == 0:
                result.returncode, result.error = -1, "the viewer wrote no time stamp"
        for leftover in os.listdir(temp) if os.path.isdir(temp) else []:
            fresh(os.path.join(temp, leftover))
        return result
    return timer


def watched_run(argv, env, folder):
    """Runs ARGV, which extracts into FOLDER: its time to its exit, and when FOLDER first held an
    entry and the viewer."""
    def timer(case):
        watch = ExtractionWatch(lambda: [folder])
        with watch:
            result = measure(argv, env=env, timeout=600)
        watch.record(case)
        return result
    return timer


def launcher_section(args, presentation_archive, presentation_manifest, runs):
    build_win32(args)
    work = os.path.join(BUILD, "launcher")
    fresh(work)
    viewer, package, launcher = make_launcher(presentation_archive, work)
    azip_exe = os.path.join(ROOT, "build", "win32", "tools", "azip.exe")
    stripped = os.path.join(work, "BrisoltWrapper.stripped.exe")
    shutil.copyfile(os.path.join(ROOT, "build", "win32", "launcher", "BrisoltWrapper.exe"), stripped)
    run_quietly(["i686-w64-mingw32-strip", stripped])
    size = os.path.getsize(stripped)
    expected = dict(presentation_manifest)
    with open(viewer, "rb") as f:
        expected["Corvella.exe"] = (os.path.getsize(viewer), hashlib.sha1(f.read()).hexdigest())
    with WineSession(BUILD, viewer) as wine:
        out_root = os.path.join(wine.prefix, "drive_c", "bench-out")
        os.makedirs(out_root)
        run_azip = lambda argv: run_quietly(["wine", azip_exe, *[wine.windows_path(a) if os.path.isabs(a) else a for a in argv]],  # noqa: E731
                                            env=wine.env, timeout=600)
        trial = os.path.join(BUILD, "corpus", "probe.zip")
        azip_jobs = jobs_form(run_azip, "extract", trial, os.path.join(out_root, "trial"))
        cases = [Case("Wine start-up: the viewer alone", ["wine", viewer], False,
                      timer=stamped_run(wine, ["wine", viewer], os.path.join(work, "stamp-viewer"))),
                 Case(f"launcher ({LAUNCHER_THREADS} threads): start to the viewer's start", ["wine", launcher], False,
                      timer=stamped_run(wine, ["wine", launcher], os.path.join(work, "stamp-launcher"), True))]
        for number, other in enumerate(args.also_launcher or []):
            other_launcher = os.path.join(work, f"Other{number}.exe")
            append_package(other, package, other_launcher)
            cases.append(Case(f"launcher {os.path.basename(other)} ({number + 1}): start to the viewer's start",
                              ["wine", other_launcher], False,
                              timer=stamped_run(wine, ["wine", other_launcher], os.path.join(work, f"stamp-other{number}"), True)))
        check = tree_check(expected)
        jobs_list = sorted({1, LAUNCHER_THREADS, CORES}) if azip_jobs else [None]
        for n in jobs_list:
            o = Output(os.path.join(out_root, f"azip-{n}"))
            operands = [wine.windows_path(package), "C:\\bench-out\\" + f"azip-{n}"]
            argv = ["wine", azip_exe, *(azip_jobs(n, operands) if n else ["extract", *operands])]
            cases.append(Case(f"azip.exe extract -j {n}" if n else "azip.exe extract (takes no -j)", argv, False, o, check,
                              env=wine.env, timer=watched_run(argv, wine.env, o.path)))
        run_group("launcher under Wine", cases, runs)
    return {"cases": cases, "stripped_size": size, "azip_jobs": bool(azip_jobs),
            "package_size": os.path.getsize(package), "package_entries": len(expected)}


def extraction_span(case):
    """Seconds from the first entry's appearance to the last's, each measured run (not the warm-up)."""
    firsts, lasts = case.extra.get("first_entry", [])[1:], case.extra.get("last_entry", [])[1:]
    return [last - first for first, last in zip(firsts, lasts) if first is not None and last is not None]


# ---- tables ----------------------------------------------------------------------------------------

def seconds_cell(case, fastest):
    if case.failure:
        return "failed"
    t = median(case.times)
    if t is None:
        return "n/a"
    return f"{t:.2f} s ({t / fastest:.2f}×)" if fastest else f"{t:.2f} s"


def mib(kib):
    return f"{kib / 1024:.0f}" if kib is not None else "n/a"


def matrix(title, columns, groups, cell):
    """A table of tools (rows, in the first group's order) by inputs (columns)."""
    names = []
    for cases in groups.values():
        for case in cases:
            if case.name not in names:
                names.append(case.name)
    lines = [f"| {title} | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    for name in names:
        cells = []
        for column in columns:
            case = next((c for c in groups[column] if c.name == name), None)
            cells.append(cell(case, groups[column]) if case else "")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def fastest_peer(cases):
    times = [median(c.times) for c in cases if c.peer and not c.failure and c.times]
    return min(times) if times else None


def render(info, extraction, creation, launcher):
    out = [f"Measured {info['date']} on {info['machine']}; {info['runs']} runs each after a warm-up round, "
           f"interleaved; medians of wall-clock time; (n×) is the ratio to the fastest peer on the same input "
           f"(below 1 is faster than every peer); memory is peak RSS in MiB. {info['notes']}", ""]
    if extraction:
        out += ["Extraction into a fresh folder (seconds):", "",
                matrix("tool", list(extraction), extraction, lambda c, g: seconds_cell(c, fastest_peer(g))), "",
                "Extraction, peak memory (MiB):", "",
                matrix("tool", list(extraction), extraction,
                       lambda c, g: "failed" if c.failure else mib(max(c.rss) if c.rss else None)), ""]
    if creation:
        def size_cell(case, group):
            reference = next((c.extra.get("size") for c in group if c.name == "zip -r -6"), None)
            size = case.extra.get("size")
            if case.failure or size is None:
                return "failed" if case.failure else "n/a"
            return f"{size / 1e6:.1f} MB ({size / reference * 100 - 100:+.2f}%)" if reference else f"{size / 1e6:.1f} MB"
        out += ["Creation (seconds):", "",
                matrix("tool", list(creation), creation, lambda c, g: seconds_cell(c, fastest_peer(g))), "",
                "Creation, archive size (against zip -6's):", "",
                matrix("tool", list(creation), creation, size_cell), "",
                "Creation, peak memory (MiB):", "",
                matrix("tool", list(creation), creation,
                       lambda c, g: "failed" if c.failure else mib(max(c.rss) if c.rss else None)), ""]
    if launcher:
        cases = launcher["cases"]
        by_name = {c.name: c for c in cases}
        out += [f"The launcher under Wine: the presentation (zip -6) with the stamp viewer as Corvella.exe, "
                f"{launcher['package_entries']} files, {launcher['package_size'] / 1e6:.1f} MB, appended to "
                f"BrisoltWrapper.exe; the launcher's time runs from its start to the viewer's first instruction "
                f"(the viewer writes the time), azip.exe's to its exit. Every row includes Wine's start of a "
                f"program (the first row); the launcher's includes it twice (itself and the viewer). Its time to its "
                f"exit includes two waits of 2 s in Wine's X11 driver, which looks for a window manager (the "
                f"run's X server has none) when the launcher hides its window; the viewer's start does not wait "
                f"for them. The rows of first and last entry say when the run's folder first held an entry and "
                f"when the viewer, the package's last entry, appeared in it (looked for every 5 ms); between them "
                f"lies the extraction itself, without the start and end of either program.", "",
                f"| under Wine | median s | × azip.exe -j 1 | × azip.exe -j {LAUNCHER_THREADS} (the launcher's) "
                f"| × azip.exe -j all | peak MiB | spread s (min–max) |", "|---|---:|---:|---:|---:|---:|---:|"]
        one = next((c for c in cases if c.name in ("azip.exe extract -j 1", "azip.exe extract (takes no -j)")), None)
        same = by_name.get(f"azip.exe extract -j {LAUNCHER_THREADS}")
        many = by_name.get(f"azip.exe extract -j {CORES}")
        for case in cases:
            t = median(case.times)
            if case.failure or t is None:
                out.append(f"| {case.name} | {'failed: ' + case.failure[:80] if case.failure else 'n/a'} | | | | | |")
                continue
            r1 = f"{t / median(one.times):.2f}" if one and one.times and case is not cases[0] else ""
            rs = f"{t / median(same.times):.2f}" if same and same.times and case is not cases[0] else "n/a"
            rn = f"{t / median(many.times):.2f}" if many and many.times and case is not cases[0] else "n/a"
            spread = f"{min(case.times):.2f}–{max(case.times):.2f}"
            out.append(f"| {case.name} | {t:.2f} | {r1} | {rs} | {rn} | {mib(max(case.rss))} | {spread} |")
            for key, what in (("first_entry", "… when its first entry appeared"),
                              ("last_entry", "… when its last entry (the viewer) appeared"),
                              ("span", "… extraction: first entry to last"),
                              ("to_exit", "… and to its exit")):
                t = median(extraction_span(case) if key == "span" else [v for v in case.extra.get(key, [])[1:] if v is not None])
                if t is None:
                    continue
                base = median(extraction_span(same) if key == "span" else same.times) if same and same.times else None
                rs = f"{t / base:.2f}" if base else ""
                out.append(f"| {what} | {t:.2f} | | {rs} | | | |")
        if not launcher["azip_jobs"]:
            out.append(f"| azip.exe extract -j {CORES} | n/a (azip.exe takes no -j yet) | | | | | |")
        out += ["", f"BrisoltWrapper.exe stripped: {launcher['stripped_size']:,} bytes "
                    f"({launcher['stripped_size'] / 1024:.0f} KiB).", ""]
    return "\n".join(out)


# ---- main ----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="corpora of a tenth the size, 3 runs")
    parser.add_argument("--runs", type=int, help="measured runs of each case (default 5, quick 3)")
    parser.add_argument("--only", default="extract,create,launcher", help="sections: extract,create,launcher")
    parser.add_argument("--corpora", default="presentation,bigtext,tiny", help="corpora to use")
    parser.add_argument("--azip", help="the native azip to measure (default: build it, build/native/tools/azip)")
    parser.add_argument("--no-build", action="store_true", help="use the builds that are there")
    parser.add_argument("--work", default=os.path.join(BUILD, "work"),
                        help="where outputs go (default build/bench/work, on the corpora's disk)")
    parser.add_argument("--results", default=os.path.join(BUILD, "results.md"))
    parser.add_argument("--verbose", action="store_true", help="every measurement as it is made")
    parser.add_argument("--also-launcher", action="append", metavar="EXE",
                        help="another BrisoltWrapper.exe (one built from another commit, say) measured beside "
                             "the build's in the launcher section; repeatable")
    args = parser.parse_args()
    global VERBOSE
    VERBOSE = args.verbose
    runs = args.runs or (3 if args.quick else 5)
    sections = set(args.only.split(","))
    started = time.monotonic()

    build_helpers(args)
    azip = args.azip or os.path.join(ROOT, "build", "native", "tools", "azip")
    seven, seven_label = find_7zip()
    notes = []
    if seven is None:
        notes.append("7-Zip was not found: its rows are missing.")
    elif seven == "7z":
        notes.append("7-Zip is p7zip-full's 7z: 7zz was not found.")

    scale = 0.1 if args.quick else 1.0
    base = os.path.join(BUILD, "corpus", "quick" if args.quick else "full")
    corpora = {}
    for name in args.corpora.split(","):
        root, archives = corpus.ensure(base, name, scale, log)
        corpora[name] = (root, archives, manifest(root))

    probe = os.path.join(BUILD, "corpus", "probe.zip")
    with zipfile.ZipFile(probe, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("probe/a.txt", "probe " * 100)
    run_local = lambda argv: run_quietly([azip, *argv], timeout=120)  # noqa: E731
    extract_jobs = jobs_form(run_local, "extract", probe, os.path.join(args.work, "trial"))
    probe_folder = os.path.join(BUILD, "corpus", "probe")
    fresh(probe_folder)
    os.makedirs(probe_folder)
    with open(os.path.join(probe_folder, "a.txt"), "w") as f:
        f.write("probe " * 100)
    create_jobs = jobs_form(run_local, "create", probe_folder, os.path.join(args.work, "trial"))
    if not extract_jobs or not create_jobs:
        notes.append(f"azip takes no -j on {' and '.join(x for x, j in (('extract', extract_jobs), ('create', create_jobs)) if not j)}: "
                     f"it runs once as it is, and its all-cores rows are n/a.")

    info = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "machine": f"{CORES} cores ({platform.processor() or platform.machine()}), "
                       f"{'quick corpora' if args.quick else 'full corpora'}",
            "runs": runs, "notes": " ".join(notes + [f"Peers: {peer_versions(seven)}."])}
    extraction, creation, launcher = {}, {}, None
    out = args.work
    fresh(out)
    os.makedirs(out)
    try:
        if "extract" in sections:
            for name, (root, archives, expected) in corpora.items():
                for level in (6, 0):
                    column = f"{name} -{level}"
                    cases = extraction_cases(azip, extract_jobs, archives[level], out, expected, seven)
                    run_group(f"extract {column}", cases, runs)
                    extraction[column] = cases
        if "create" in sections:
            for name, (root, _, expected) in corpora.items():
                cases = creation_cases(azip, create_jobs, root, out, expected, seven)
                run_group(f"create {name}", cases, runs)
                creation[name] = cases
        if "launcher" in sections and "presentation" in corpora:
            root, archives, expected = corpora["presentation"]
            try:
                launcher = launcher_section(args, archives[6], expected, runs)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                log(f"bench: the launcher section failed: {e}")
                info["notes"] += f" The launcher section failed: {str(e)[:200]}"
    finally:
        fresh(out)
    minutes = (time.monotonic() - started) / 60
    info["notes"] += f" The run took {minutes:.0f} minutes."
    table = render(info, extraction, creation, launcher)
    print(table)
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as f:
        f.write(table + "\n")
    raw = {"info": info,
           "extraction": {k: {c.name: {"times": c.times, "rss_kib": c.rss, "failure": c.failure} for c in v} for k, v in extraction.items()},
           "creation": {k: {c.name: {"times": c.times, "rss_kib": c.rss, "failure": c.failure, **c.extra} for c in v} for k, v in creation.items()},
           "launcher": {c.name: {"times": c.times, "rss_kib": c.rss, "failure": c.failure, **c.extra} for c in launcher["cases"]} if launcher else None}
    with open(os.path.splitext(args.results)[0] + ".json", "w") as f:
        json.dump(raw, f, indent=1)
    log(f"bench: wrote {args.results}")


if __name__ == "__main__":
    main()
