"""The launcher's end-to-end harness: one X server, one Wine prefix and one work folder per test.

Each test gets
- its own Xvfb (it picks a free display itself through -displayfd, so parallel tests never clash);
- its own copy of the Wine prefix from the environment (WINEPREFIX): the programs are hard-linked,
  the registry is copied, and the user's TEMP and TMP point into the test's work folder, so the
  extraction folders are this test's alone and its windows are the only ones the probe sees
  (Wine ignores TEMP from the Unix environment, hence the registry);
- a work folder under the build tree, removed at the start of the next run of the same test.
Every wait has a time limit; whatever a test starts is ended when it finishes, also when the case
runs over its time or is terminated, and the X server ends with the harness however it ends.
"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

WINDOW_CLASS = "TBrisoltExeWrapper"
APPLICATION_CLASS = "TBrisoltApplication"
RECORD_FOLDER = "Brisolt.runs"  # the launcher's run records, in the temporary folder
# Wine takes its locale from LANG, whether or not glibc has that locale: C.UTF-8 gives 0x0409.
LOCALES = {"en": "C.UTF-8", "zh": "zh_CN.UTF-8"}


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


def windows_path(path):
    """The Z:\\ form under which a Windows program under Wine sees a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            out.append({"\\": "\\", "t": "\t", "r": "\r", "n": "\n"}.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_records(text):
    records = []
    for line in text.splitlines():
        if not line.strip():
            continue
        record = {}
        for field in line.split("\t"):
            key, _, value = field.partition("=")
            record[key] = unescape(value)
        records.append(record)
    return records


def read_report(path):
    """The viewer's report: key=value lines; repeated keys (event) collect into lists. None until the
    viewer has written its start lines, the last of which is pid: the lines are appended one by one,
    so a report read too soon holds only some of them."""
    report = {"event": []}
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "event":
                report["event"].append(value)
            else:
                report[key] = value
    return report if "pid" in report else None


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Session:
    """One test's X server, Wine prefix and work folder."""

    def __init__(self, name, args, lang="en", dpi=96, temp="temp"):
        self.name = name
        self.args = args
        self.lang = lang
        self.dpi = dpi
        self.work = os.path.join(args.work_dir, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.temp = os.path.join(self.work, temp)  # the user's TEMP and TMP (an absolute path stays)
        os.makedirs(self.temp)
        self.processes = []
        self.xvfb = None
        self.display = None
        self.prefix = os.path.join(self.work, "prefix")

    def __enter__(self):
        try:
            self._start_xvfb()
            self._clone_prefix()
            # The first Wine program starts the prefix's wineserver; programs started together later
            # then join it rather than race to start one each.
            records = self.probe("locale")
            check(records and "system_lcid" in records[0], f"the probe did not run under Wine: {records}")
            self.locale = records[0]
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        # The case's time limit must not cut the clean-up short, and no step may skip the next ones:
        # each has a time limit of its own.
        signal.alarm(0)
        for process in self.processes:
            _quietly(lambda: (process.kill(), process.wait(timeout=10)) if process.poll() is None else None)
        if os.path.isdir(self.prefix):
            _quietly(lambda: subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, timeout=30))
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        shutil.rmtree(self.prefix, ignore_errors=True)
        return False

    # ---- environment ------------------------------------------------------------------------

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        check(number.strip().isdigit(), "Xvfb did not report its display")
        self.display = ":" + number.strip().decode()

    def _clone_prefix(self):
        source = os.environ.get("WINEPREFIX")
        check(source and os.path.isdir(source), "WINEPREFIX must name a prepared Wine prefix")
        # A prefix just made by wineboot gets its registry files only when its wineserver saves them:
        # when it ends, a few seconds after its last program, or on its periodic save.
        wait_until(lambda: all(os.path.exists(os.path.join(source, f)) for f in ("system.reg", "user.reg")),
                   60, f"the registry files of {source}", interval=0.2)
        os.makedirs(self.prefix)
        for entry in os.listdir(source):
            path = os.path.join(source, entry)
            target = os.path.join(self.prefix, entry)
            if entry == "drive_c":
                self._link_drive(path, target)
            elif entry == "dosdevices":
                subprocess.run(["cp", "-a", path, target], check=True, timeout=60)
            elif os.path.isfile(path) and entry != "wineserver":
                shutil.copy2(path, target)
        user_reg = os.path.join(self.prefix, "user.reg")
        with open(user_reg, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        temp = windows_path(self.temp).replace("\\", "\\\\")
        text, count = re.subn(r'^"(TEMP|TMP)"=".*"$', lambda m: f'"{m.group(1)}"="{temp}"', text,
                              flags=re.M)
        check(count == 2, "the prefix's user.reg has no TEMP and TMP to redirect")
        # Xvfb has no window manager: let Wine draw the captions itself, so screenshots show them.
        text += '\n[Software\\\\Wine\\\\X11 Driver]\n"Managed"="N"\n'
        if self.dpi != 96:
            text += f'\n[Control Panel\\\\Desktop]\n"LogPixels"=dword:{self.dpi:08x}\n'
        with open(user_reg, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)

    @staticmethod
    def _link_drive(source, target):
        """The prefix's drive C, hard-linked (hundreds of MB of system files) or, across file systems,
        copied but for the Windows folder, which is then shared through a link. Temporary folders
        come empty: tests running meanwhile make and remove their files in the prepared prefix's."""
        def temporary_contents(folder, names):
            return names if os.path.basename(folder).lower() == "temp" else []

        try:
            shutil.copytree(source, target, symlinks=True, ignore=temporary_contents, copy_function=os.link)
            return
        except (shutil.Error, OSError):
            shutil.rmtree(target, ignore_errors=True)

        def temporary_contents_and_windows(folder, names):
            skipped = temporary_contents(folder, names)
            return skipped + ["windows"] if folder == source and "windows" in names else skipped

        shutil.copytree(source, target, symlinks=True, ignore=temporary_contents_and_windows)
        os.symlink(os.path.join(source, "windows"), os.path.join(target, "windows"))

    def env(self, extra=None):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env["BRISOLT_DISPLAY"] = self.display or ""
        env["LANG"] = env["LC_ALL"] = LOCALES[self.lang]
        env.pop("TESTVIEWER_CFG", None)
        if extra:
            env.update(extra)
        return env

    def wine(self, *program):
        return ([self.args.emulator] if self.args.emulator else []) + list(program)

    # ---- files ------------------------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, relative, data):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def viewer_settings(self, name="viewer", **settings):
        """Writes the viewer's settings for this test; returns (environment, report path)."""
        report = self.path(f"{name}-report.txt")
        lines = [f"report={windows_path(report)}"] + [f"{k}={v}" for k, v in settings.items()]
        cfg = self.write(f"{name}.cfg", "\n".join(lines) + "\n")
        return {"TESTVIEWER_CFG": windows_path(cfg)}, report

    def extraction_folders(self):
        """The folders in the temporary folder but the launcher's hidden folder of run records."""
        return sorted(os.path.join(self.temp, entry) for entry in os.listdir(self.temp)
                      if os.path.isdir(os.path.join(self.temp, entry)) and entry != RECORD_FOLDER)

    def run_records(self):
        """The run records' texts, by file name."""
        folder = os.path.join(self.temp, RECORD_FOLDER)
        records = {}
        for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, entry), "rb") as f:
                records[entry] = f.read().decode("utf-8", errors="replace")
        return records

    def end_session(self):
        """wineboot --end-session, as at the end of the user's session: every program with a window is
        asked, then told the session ends."""
        return subprocess.run(self.wine("wineboot", "--end-session"), env=self.env(), cwd=self.work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                              timeout=120).returncode

    # ---- programs ---------------------------------------------------------------------------

    def start(self, exe, extra_env=None, *arguments):
        """Starts a program under Wine; its output goes to the file named by the process's log."""
        log_path = self.path(os.path.basename(exe) + f".{len(self.processes)}.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(self.wine(exe, *arguments), env=self.env(extra_env), cwd=self.work,
                                       stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       preexec_fn=_end_with_parent)
        process.log = log_path
        self.processes.append(process)
        return process

    def wait_exit(self, process, timeout, what="the launcher to end"):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"timed out after {timeout} s waiting for {what}") from None

    def probe_command(self, mode, options):
        command = self.wine(self.args.probe, mode)
        for key, value in options.items():
            value = str(value)
            if not value.isascii():
                value = "u8hex:" + value.encode("utf-8").hex()
            command.append(f"{key}={value}")
        return command

    def probe(self, mode, **options):
        """Runs the probe once; returns its records. Every option goes to the probe: its "timeout",
        "hold_limit_ms" and "hold_ms" are how long it waits (ms; "timeout" 10 s unless given); the
        probe program itself is given a minute more than these waits add up to."""
        waits_ms = sum(int(options.get(key, default)) for key, default in
                       (("timeout", 10000), ("hold_limit_ms", 0), ("hold_ms", 0), ("menu_timeout", 0)))
        result = subprocess.run(self.probe_command(mode, options), env=self.env(), cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, timeout=waits_ms / 1000 + 60)
        return parse_records(result.stdout.decode("utf-8", errors="replace"))

    def probe_start(self, mode, **options):
        """Starts the probe in the background (for watch); collect it with probe_collect."""
        out = open(self.path(f"probe-{mode}-{len(self.processes)}.txt"), "wb+")
        with open(self.path(f"probe-{mode}-{len(self.processes)}.log"), "wb") as log:
            process = subprocess.Popen(self.probe_command(mode, options), env=self.env(), cwd=self.work,
                                       stdout=out, stderr=log, stdin=subprocess.DEVNULL,
                                       preexec_fn=_end_with_parent)
        process.output = out
        self.processes.append(process)
        return process

    def probe_collect(self, process, timeout):
        self.wait_exit(process, timeout, "the probe")
        process.output.seek(0)
        records = parse_records(process.output.read().decode("utf-8", errors="replace"))
        process.output.close()
        return records

    def window(self, exe, timeout_ms=20000, **criteria):
        """The launcher window's state once it exists (of the process started from exe)."""
        records = self.probe("wait", **{"class": WINDOW_CLASS, "exe": windows_path(exe),
                                        "timeout": timeout_ms, **criteria})
        check(records and records[0].get("result") == "found",
              f"no {WINDOW_CLASS} window of {os.path.basename(exe)} appeared: {records}")
        return records[0]

    def screenshot(self, name):
        os.makedirs(self.args.screenshot_dir, exist_ok=True)
        path = os.path.join(self.args.screenshot_dir, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"screenshot: {path}")
        return path


def _quietly(step):
    try:
        step()
    except Exception as failure:  # noqa: BLE001 - clean-up goes on whatever one step met
        print(f"clean-up: {failure!r}")


def _end_with_parent():
    """In a child before it starts: the kernel ends it when the harness ends, even by SIGKILL."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def case_parser(description, cases, time_limit=150):
    """The command line every case script takes (one case, the Wine emulator, the probe, where the
    work and the screenshots go, the time limit); a script adds its own options."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", required=True, choices=sorted(cases))
    parser.add_argument("--emulator", default="")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--screenshot-dir", required=True)
    parser.add_argument("--time-limit", type=int, default=time_limit)
    return parser


def run_cases(cases, args):
    """Runs one named case with an overall time limit; prints a closing line and returns an exit code."""
    case = cases[args.case]

    def on_alarm(signum, frame):
        raise TestFailure(f"the case ran over its {args.time_limit} s limit")

    def on_terminate(signum, frame):
        raise TestFailure(f"terminated by signal {signum}")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_terminate)
    signal.signal(signal.SIGINT, on_terminate)
    signal.alarm(args.time_limit)
    start = time.monotonic()
    try:
        case(args)
    except TestFailure as failure:
        print(f"FAILED {args.case}: {failure}")
        return 1
    finally:
        signal.alarm(0)
    print(f"PASSED {args.case} in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit("harness.py is a module; run launcher_cases.py")
