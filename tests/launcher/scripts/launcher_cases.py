"""End-to-end cases of the launcher, each run under Wine in its own X server and Wine prefix.

    launcher_cases.py --case NAME --emulator WINE_RUN --probe Probe.exe --viewer TestViewer.exe
                      --wrapper BrisoltWrapper.exe --launchers DIR --work-dir DIR --screenshot-dir DIR

A case drives the launcher from outside, as a user and the operating system would: it reads the
launcher's windows through the probe, the viewer's report of how it was started, and the files
in the test's temporary folder.
"""
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import packages  # noqa: E402
from harness import (APPLICATION_CLASS, RECORD_FOLDER, WINDOW_CLASS, Session, case_parser, check,  # noqa: E402
                     check_equal, read_report, run_cases, wait_until, windows_path)

TEXTS = {
    "en": {"caption": "Loading", "status": "Loading, please wait...", "exit": "Exit",
           "invalid": "Invalid exe file, please re-publish",
           "load_error": "Load resource error, please republish again."},
    "zh": {"caption": "加载中", "status": "正在打开, 请稍后...", "exit": "退出",
           "invalid": "无效的exe文件，请重新发布", "load_error": "加载资源错误，请重新发布."},
}
SYSTEM_OK = {"en": "OK", "zh": "确定"}  # the message box's button, in the system's language
EXTRACTION_FOLDER = re.compile(r"^tmp[0-9A-F]{1,4}\.tmp$", re.I)  # Wine writes the digits in lower case
LAUNCHER_END_S = 60  # a launcher whose viewer has ended is gone well within this, on a busy machine too
# ... unless it removes the resource test package's 12,000 files first: under Wine on a busy machine
# that alone takes 20 s and more.
RESOURCE_PACKAGE_END_S = 120
# launcher/Leftovers.h: what one start's sweep removes at most, and its time.
SWEEP_FOLDERS_PER_START, SWEEP_RECORDS_PER_START, SWEEP_TIME_S = 64, 256, 1.5
WS_EX_APPWINDOW = 0x00040000
WS_EX_TOOLWINDOW = 0x00000080
SCREEN = (1024, 768)  # the harness's X screen; without a taskbar the work area is all of it


# ---- helpers ------------------------------------------------------------------------------------

def install(session, relative, data):
    """Writes a launcher into the test's work folder; returns its path."""
    path = session.write(relative, data)
    os.chmod(path, 0o755)
    return path


def test_launcher(args, name):
    return os.path.join(args.launchers, name + ".exe")


def copy_launcher(session, args, name, relative=None):
    with open(test_launcher(args, name), "rb") as f:
        return install(session, relative or name + ".exe", f.read())


def check_locale(session):
    record = session.locale
    expected = "0x804" if session.lang == "zh" else "0x409"
    check_equal(record.get("system_lcid"), expected, f"Wine's system locale for LANG of {session.lang}")


def scaled(designed, dpi):
    """Designed 96-dpi pixels at dpi, rounded as MulDiv rounds (halves away from zero)."""
    return (designed * dpi + 48) // 96


def numbers(text):
    return [int(v) for v in text.split(",")]


def check_loading_window(state, lang, dpi=96, failure=None):
    """The loading window's texts, geometry and border; with `failure`, the window after a start-up
    failure: that text in the label, and the single border."""
    texts = TEXTS[lang]
    check_equal(state.get("caption"), texts["caption"], "the window caption while loading")
    check_equal(state.get("label"), failure or texts["status"], "the status label while loading")
    if "rect" in state:  # the designed geometry at the system's DPI, kept on the screen
        left, top, right, bottom = numbers(state["rect"])
        expected_left = min(scaled(520, dpi), SCREEN[0] - (right - left))
        expected_top = min(scaled(381, dpi), SCREEN[1] - (bottom - top))
        check_equal([left, top], [expected_left, expected_top], f"the window's designed place at {dpi} dpi")
        check_equal(numbers(state["client"]), [scaled(444, dpi), scaled(98, dpi)],
                    f"the window's client size at {dpi} dpi")
        x, y = numbers(state["client_origin"])
        label = numbers(state["label_rect"])
        check_equal([label[0] - x, label[1] - y], [scaled(8, dpi), scaled(24, dpi)], "the label's place")
        check(label[3] - label[1] >= scaled(12, dpi), f"the label's font is scaled: {state['label_rect']}")
        bar = numbers(state["bar_rect"])
        check_equal([bar[0] - x, bar[1] - y, bar[2] - bar[0], bar[3] - bar[1]],
                    [scaled(16, dpi), scaled(44, dpi), scaled(409, dpi), scaled(25, dpi)], "the bar's place and size")
    if "border" in state:
        check_equal(state["border"], "single" if failure else "dialog", "the window's border")
        check_equal((state["sysmenu"], state["minbox"], state["maxbox"]), ("1", "0", "0"),
                    "only the close box while loading")
    if "progress_max" in state:
        check_equal((state["progress_min"], state["progress_max"]), ("0", "100"), "the bar's range")


def application_window(session, launcher):
    """The state of the application's window, which owns the launcher's taskbar button."""
    records = [r for r in session.probe("state", **{"class": APPLICATION_CLASS, "exe": windows_path(launcher)})
               if r.get("class") == APPLICATION_CLASS]
    check_equal(len(records), 1, "application windows of the launcher")
    return records[0]


def check_taskbar_button(session, launcher, window_state, shown):
    """The button belongs to the application window: shown with it, gone while the window is hidden."""
    check_equal(window_state["owner_class"], APPLICATION_CLASS, "the launcher window's owner")
    check(not int(window_state["exstyle"], 16) & WS_EX_APPWINDOW, "the launcher window has no button of its own")
    application = application_window(session, launcher)
    # The application's title is the loading window's caption: it names no product.
    check_equal(application["caption"], TEXTS[session.lang]["caption"], "the application title on the taskbar button")
    check(not int(application["exstyle"], 16) & WS_EX_TOOLWINDOW, "the application window has a taskbar button")
    check_equal(application["visible"], "1" if shown else "0",
                f"the application window (the taskbar button) while the launcher window is "
                f"{'shown' if shown else 'hidden'}")


def single_extraction_folder(session):
    folders = session.extraction_folders()
    check_equal(len(folders), 1, f"extraction folders in {session.temp}")
    check(EXTRACTION_FOLDER.match(os.path.basename(folders[0])),
          f"the extraction folder's name {os.path.basename(folders[0])!r} is a temporary file name")
    return folders[0]


RUN_MARKER = "~Brisolt.run"  # the hidden file by which a run's record proves its folder


def leftovers(folder):
    """The files below `folder` but the run's marker."""
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, f), folder) for f in files if f != RUN_MARKER or root != folder]
    return sorted(found)


def check_viewer_started(report, folder, launcher):
    """The viewer ran from the extraction folder with appdir and the launcher's folder."""
    check(report is not None, "the viewer was not started")
    viewer = windows_path(os.path.join(folder, packages.VIEWER_NAME))
    check_equal(report["exe"].lower(), viewer.lower(), "the viewer's own path")
    check_equal(report["cwd"].lower(), windows_path(folder).lower(), "the viewer's working folder")
    expected_tail = f' appdir "{windows_path(os.path.dirname(launcher))}"'
    check(report["cmdline"].endswith(expected_tail),
          f"the viewer's command line {report['cmdline']!r} ends with {expected_tail!r}")
    program = report["cmdline"][: -len(expected_tail)].strip().strip('"')
    check_equal(program.lower(), viewer.lower(), "the program on the viewer's command line")


def box_then_error_state(session, launcher, lang, text, shot=None):
    """The error box for an invalid or unreadable package, then the red label and fixed border."""
    box = session.probe("box", exe=windows_path(launcher), timeout=20000)[0]
    check(box.get("result") == "found", f"no message box appeared: {box}")
    check_equal(box["box_caption"], "Error", "the error box's caption")
    check_equal(box["box_text"], text, "the error box's text")
    check_equal(box["box_buttons"], SYSTEM_OK[lang], "the error box's buttons")
    check_equal(box["box_icon"], "1", "the error box shows an icon")
    check_equal(box["box_icon_kind"], "error", "the error box's icon is the system's error icon")
    check_equal(box["box_owner_class"], WINDOW_CLASS, "the error box's owner")
    if shot:
        session.screenshot(f"{shot}-box")
    pressed = session.probe("box", exe=windows_path(launcher), press="ok", settle=0, timeout=20000)[0]
    check_equal(pressed.get("pressed"), "ok", "pressing OK closes the box")
    wait_until(lambda: session.window(launcher).get("label") == text, 30, "the label to show the error")
    state = wait_until(lambda: red_label(session, launcher), 30, "the label to be drawn in red")
    check_equal(state["label"], text, "the label after the error")
    check_equal(state["visible"], "1", "the window stays visible with the error")
    label = numbers(state["label_rect"])
    check(label[2] - label[0] > 123, f"the label has grown to show the whole error text: {state['label_rect']}")
    check(int(state.get("label_red_pixels", 0)) > 30,
          f"the label is drawn in red ({state.get('label_red_pixels')} red, "
          f"{state.get('label_dark_pixels')} dark pixels)")
    check_equal(state["border"], "single", "the border after the error")
    check_equal((state["sysmenu"], state["minbox"], state["maxbox"]), ("1", "0", "0"),
                "only the close box after the error")
    if shot:
        session.screenshot(f"{shot}-red")
    return state


def red_label(session, launcher):
    """The window's state once its label is drawn in red, else None (it paints after the text is set)."""
    state = session.window(launcher, pixels=1)
    return state if int(state.get("label_red_pixels", 0)) > 30 else None


def close_and_wait(session, launcher, process):
    session.probe("close", **{"class": WINDOW_CLASS, "exe": windows_path(launcher), "timeout": 20000})
    session.wait_exit(process, LAUNCHER_END_S)


# ---- cases --------------------------------------------------------------------------------------

def appended_end_to_end(args):
    """Appended form: viewer parameters and folder, hidden window, clean end."""
    with Session("appended-end-to-end", args) as session:
        package = packages.viewer_package(args.viewer)
        launcher = install(session, "My Apps/Book.exe", packages.appended_launcher(args.wrapper, package))
        release = session.path("release.flag")
        env, report_path = session.viewer_settings(window_after_ms=300, wait_for=windows_path(release))
        watch = session.probe_start("watch", **{"class": WINDOW_CLASS, "exe": windows_path(launcher),
                                                "timeout": 120000, "interval": 2})
        process = session.start(launcher, env)
        report = wait_until(lambda: read_report(report_path), 30, "the viewer to start")
        wait_until(lambda: "window" in read_report(report_path)["event"], 30, "the viewer's window")
        folder = single_extraction_folder(session)
        check_viewer_started(report, folder, launcher)
        with open(os.path.join(folder, "data", "big.bin"), "rb") as f:
            check(f.read() == packages.random_bytes(300_000, 1), "data/big.bin extracted unchanged")
        check(os.path.isdir(os.path.join(folder, "empty")), "the folder entry empty/ was made")
        mode = stat.S_IMODE(os.stat(folder).st_mode)
        check(not mode & 0o007, f"the extraction folder is private (Wine's mode for its access list: {mode:o})")
        state = session.window(launcher)
        check_equal(state["visible"], "0", "the launcher window while the viewer runs")
        # The package may be unpacked before the window exists: the bar gets where the worker got.
        check_equal(state.get("progress"), "100", "the bar's position while the viewer runs")
        check_taskbar_button(session, launcher, state, shown=False)
        check(process.poll() is None, "the launcher waits while the viewer runs")
        session.write("release.flag", "")
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the launcher's exit code")
        check_equal(session.extraction_folders(), [], "extraction folders left after the end")
        history = session.probe_collect(watch, 150)
        changes = [r for r in history if "visible" in r]
        shown = [r for r in changes if r["visible"] == "1"]
        check(shown, f"the window was shown while loading: {changes}")
        check_loading_window(shown[0], "en")
        check_equal(changes[-1]["visible"], "0", "the window's last state")
        check_equal(history[-1].get("end"), "gone", "the window went away")
        check(all("box_caption" not in r for r in history), "no message box in a good run")


def resource_exit(args, lang):
    """Resource form: reads the package's title without complaint, offers Exit, Exit cleans up."""
    with Session(f"resource-exit-{lang}", args, lang) as session:
        check_locale(session)
        launcher = copy_launcher(session, args, "TestLauncherResource")
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)
        state = session.window(launcher, visible=1)
        check_loading_window(state, lang)
        check_taskbar_button(session, launcher, state, shown=True)
        # Photograph the bar part way, while the worker is still at it.
        state = wait_until(lambda: (lambda r: r if 0 < int(r.get("progress", 0)) < 100 else None)(
            session.window(launcher)), 20, "the bar to move", interval=0.01)
        session.screenshot(f"loading-{lang}")
        folder = single_extraction_folder(session)
        texts = TEXTS[lang]
        other = TEXTS["zh" if lang == "en" else "en"]["exit"]
        menu_probe = session.probe_start("menu", **{"class": WINDOW_CLASS, "exe": windows_path(launcher),
                                                    "expect1": texts["exit"], "expect2": other,
                                                    "choose": 1, "hold_ms": 1000, "menu_timeout": 20000})
        time.sleep(0.7)
        session.screenshot(f"menu-{lang}")
        menu = session.probe_collect(menu_probe, 60)[0]
        print(f"right-click at progress {state['progress']}; menu: {menu}")
        check_equal(menu.get("menu"), "shown", "the right-click menu")
        if menu.get("menu_readable") == "1":
            check_equal((menu.get("menu_count"), menu.get("menu_item1")), ("1", texts["exit"]),
                        "the menu's items")
        else:
            check_equal(menu.get("expect1_missing_glyphs"), "0", "the menu font has the Exit text's glyphs")
            check_equal((menu.get("expect1_found"), menu.get("expect2_found")), ("1", "0"),
                        f"the menu shows {texts['exit']!r} and not {other!r}")
        check_equal(menu.get("menu_closed"), "1", "choosing the item closes the menu")
        check_equal(session.wait_exit(process, LAUNCHER_END_S, "Exit to end the launcher"), 0,
                    "the launcher's exit code after Exit")
        check(not os.path.exists(report_path), "the viewer was not started before Exit")
        # Exit removes the folder while the worker is still writing; what it wrote in between stays.
        left = leftovers(folder) if os.path.isdir(folder) else []
        print(f"after Exit: extraction folder {'still there' if os.path.isdir(folder) else 'gone'}, "
              f"{len(left)} files left")
        check(len(left) <= 3, f"Exit removed the extraction folder; left: {left[:10]}")


def resource_start_up_error(args, name, launcher_name, text):
    """A resource package that FormCreate cannot take: the standard error box, no folder, no viewer."""
    with Session(name, args) as session:
        launcher = copy_launcher(session, args, launcher_name)
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)
        check_start_up_error(session, launcher, text)
        check_equal(session.extraction_folders(), [], "extraction folders after the failure")
        close_and_wait(session, launcher, process)
        check(not os.path.exists(report_path), "no viewer ran")


def missing_resource(args):
    with Session("missing-resource", args) as session:
        launcher = copy_launcher(session, args, "TestLauncherNoResource")
        process = session.start(launcher)
        check_start_up_error(session, launcher, "Resource morvapak not found.")
        close_and_wait(session, launcher, process)


def check_start_up_error(session, launcher, text):
    """The application's standard error box, then the window showing the failure in red, which does
    nothing more."""
    box = session.probe("box", exe=windows_path(launcher), timeout=20000, press="ok")[0]
    check(box.get("result") == "found", f"no message box appeared: {box}")
    check_equal(box["box_caption"], TEXTS[session.lang]["caption"], "the standard error box's caption (the application title)")
    check_equal(box["box_text"], text, "the standard error box's text")
    check_equal((box["box_buttons"], box["box_icon"], box["box_icon_kind"]), ("OK", "1", "error"),
                "the box's button and the system's error icon")
    check_equal(box.get("pressed"), "ok", "pressing OK closes the box")
    state = session.window(launcher, visible=1)
    check_equal(state.get("caption"), TEXTS["en"]["caption"], "the window caption after the failure")
    wait_until(lambda: session.window(launcher).get("label") == text, 30, "the label to show the failure")
    again = wait_until(lambda: red_label(session, launcher), 30, "the failure to be drawn in red")
    check_equal((again["visible"], again["progress"], again["border"]), ("1", "0", "single"),
                "the window after the failure")
    check(int(again.get("label_red_pixels", 0)) > 30, f"the failure is drawn in red: {again}")
    boxes = session.probe("state", exe=windows_path(launcher), **{"class": "#32770"})
    check(not any(r.get("class") == "#32770" for r in boxes), f"only one error box: {boxes}")


def scaled_geometry(args):
    """At 144 dpi the designed geometry and fonts are scaled by 1.5; the window stays on the screen."""
    with Session("scaled-geometry", args, dpi=144) as session:
        launcher = copy_launcher(session, args, "TestLauncherNoConfig")
        process = session.start(launcher)
        box = session.probe("box", exe=windows_path(launcher), timeout=20000, press="ok")[0]
        check_equal(box.get("pressed"), "ok", "the start-up error box is dismissed")
        failure = "The specified file was not found."
        state = wait_until(lambda: (lambda r: r if r.get("label") == failure else None)(
            session.window(launcher, visible=1)), 30, "the label to show the failure")
        check_loading_window(state, "en", dpi=144, failure=failure)
        session.screenshot("loading-144dpi")
        close_and_wait(session, launcher, process)


def invalid_package(args, variant, lang):
    """An appended package that fails the trailer test: the localised box, then red text."""
    with Session(f"invalid-{variant}-{lang}", args, lang) as session:
        check_locale(session)
        package = packages.viewer_package(args.viewer)
        if variant == "placeholder-1048575":
            launcher = copy_launcher(session, args, "TestLauncherPlaceholder", "Book.exe")
        else:
            launcher = install(session, "Book.exe", packages.appended_launcher(args.wrapper, package, variant))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)
        shot = f"error-{lang}" if variant == "bad-magic" else None
        box_then_error_state(session, launcher, lang, TEXTS[lang]["invalid"], shot)
        if variant == "bad-magic":
            menu = session.probe("menu", **{"class": WINDOW_CLASS, "exe": windows_path(launcher),
                                            "menu_timeout": 1000})[0]
            check_equal(menu.get("menu"), "none", "the appended form's window has no right-click menu")
        folder = single_extraction_folder(session)
        check_equal(leftovers(folder), [], "the extraction folder made before the trailer test is empty")
        close_and_wait(session, launcher, process)
        check_equal(session.extraction_folders(), [], "extraction folders after closing the window")
        check(not os.path.exists(report_path), "no viewer ran")


def check_written_before(folder, package, victim):
    """Every file entry before VICTIM is in FOLDER whole (the failure in entry order lets them all
    finish); VICTIM is not. Returns the file names after VICTIM, in entry order."""
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        names = [i.filename for i in archive.infolist()]
        at = names.index(victim)
        for name in names[:at]:
            if name.endswith("/"):
                continue
            path = os.path.join(folder, name)
            check(os.path.isfile(path), f"{name}, before the damaged entry, was written")
            with open(path, "rb") as f:
                check(f.read() == archive.read(name), f"{name}, before the damaged entry, was written whole")
    damaged = os.path.join(folder, victim)
    check(not os.path.exists(damaged) or os.path.getsize(damaged) == 0, "the damaged entry was not extracted whole")
    return [n for n in names[at + 1:] if not n.endswith("/")]


def damaged_entry(args, lang="en", pages=0, victim="docs/readme.txt"):
    """A deflate error in the worker shows the load-error box and red text, and starts no viewer.
    With many entries after the damaged one, those far behind it were never started."""
    with Session(f"damaged-entry-{lang}-{pages}", args, lang) as session:
        check_locale(session)
        package = packages.damaged_package(args.viewer, pages, victim)
        launcher = install(session, "Book.exe", packages.appended_launcher(args.wrapper, package))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)
        box_then_error_state(session, launcher, lang, TEXTS[lang]["load_error"])
        folder = single_extraction_folder(session)
        after = check_written_before(folder, package, victim)
        # The threads take entries in order; only those under way at the failure (one a thread) can
        # have been written after it. A hundred entries on, none can be.
        far = [n for n in after[100:] if os.path.exists(os.path.join(folder, n))]
        check(not far, f"entries far behind the damaged one were written: {far[:5]}")
        check(not os.path.exists(report_path), "no viewer ran")
        close_and_wait(session, launcher, process)
        check_equal(session.extraction_folders(), [], "extraction folders after closing the window")


def resource_threshold(args):
    """1,048,575 bytes of resource are a placeholder; exactly 1,048,576 are the package."""
    with Session("resource-threshold", args) as session:
        package = packages.viewer_package(args.viewer)
        appended = {
            # a placeholder: the package appended to it must be the one used
            "TestLauncherPlaceholder": package + len(package).to_bytes(4, "little") + packages.TRAILER_MAGIC,
            # a package in the resource: whatever follows the executable is never looked at
            "TestLauncherExact": b"JUNK AFTER A RESOURCE PACKAGE",
        }
        for name, tail in appended.items():
            with open(test_launcher(args, name), "rb") as f:
                data = f.read() + tail
            launcher = install(session, f"{name}/Book.exe", data)
            env, report_path = session.viewer_settings(name, exit_after_ms=0)
            process = session.start(launcher, env)
            check_equal(session.wait_exit(process, 40), 0, f"{name}'s exit code")
            report = read_report(report_path)
            check(report is not None, f"{name}: the viewer ran")
            check(report["cmdline"].endswith(f' appdir "{windows_path(os.path.dirname(launcher))}"'),
                  f"{name}: the viewer's parameters {report['cmdline']!r}")
            check_equal(session.extraction_folders(), [], f"{name}: extraction folders after the end")


def no_viewer(args):
    """A package without the viewer cannot run: the load error, nothing extracted, cleaned up on close."""
    with Session("no-viewer", args) as session:
        launcher = install(session, "Book.exe", packages.appended_launcher(
            args.wrapper, packages.viewer_package(args.viewer, with_viewer=False)))
        process = session.start(launcher)
        box_then_error_state(session, launcher, "en", TEXTS["en"]["load_error"])
        check_equal(leftovers(single_extraction_folder(session)), [], "nothing was extracted")
        close_and_wait(session, launcher, process)
        check_equal(session.extraction_folders(), [], "extraction folders after the end")
        check_no_records(session, "after the end")


def progress_sequence(args):
    """Nine entries move the bar through 0, 12, 25, 38, 50, 62, 75, 88, 100."""
    expected = [0, 12, 25, 38, 50, 62, 75, 88, 100]
    with Session("progress-sequence", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.progress_package(args.viewer)))
        env, _ = session.viewer_settings(exit_after_ms=1000)
        watch = session.probe_start("watch", **{"class": WINDOW_CLASS, "exe": windows_path(launcher),
                                                "timeout": 120000, "interval": 1})
        process = session.start(launcher, env)
        check_equal(session.wait_exit(process, 60), 0, "the launcher's exit code")
        history = session.probe_collect(watch, 150)
        seen = []
        for record in history:
            if record.get("visible") == "1" and "progress" in record:
                value = int(record["progress"])
                if not seen or seen[-1] != value:
                    seen.append(value)
        last_shown = max((i for i, r in enumerate(history) if r.get("visible") == "1"), default=len(history))
        hidden = [r for r in history[last_shown + 1:] if r.get("visible") == "0" and "progress" in r]
        print(f"progress seen: {seen}; when hidden: {[r['progress'] for r in hidden[:1]]}")
        check(all(v in expected for v in seen), f"every position is a rounded step: {seen}")
        check_equal(seen, sorted(seen), "the bar only moves forward")
        # The last value can be too brief to catch while the window shows; the hidden window keeps it.
        check(hidden, f"the window was seen hidden while the viewer runs: {history[-3:]}")
        check_equal(hidden[0]["progress"], "100", "the bar's position when the window hides")
        check(len([v for v in seen if 0 < v < 100]) >= 2, f"intermediate steps were seen: {seen}")


def two_at_once(args):
    """The same launcher started twice at once unpacks into two folders and cleans up both."""
    with Session("two-at-once", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        release = windows_path(session.path("release.flag"))
        runs = []
        for name in ("first", "second"):
            env, report_path = session.viewer_settings(name, wait_for=release)
            runs.append((session.start(launcher, env), report_path))
        reports = [wait_until(lambda p=p: read_report(p), 40, "both viewers to start") for _, p in runs]
        folders = session.extraction_folders()
        check_equal(len(folders), 2, "extraction folders while both viewers run")
        cwds = sorted(r["cwd"].lower() for r in reports)
        check_equal(cwds, sorted(windows_path(f).lower() for f in folders), "each viewer runs in its own folder")
        session.write("release.flag", "")
        for process, _ in runs:
            check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "each launcher's exit code")
        check_equal(session.extraction_folders(), [], "extraction folders after both ended")


def held_file(args):
    """The clean-up after the viewer: a file that the viewer's child keeps open stays behind; read-only,
    hidden and system files and folders go; a link to a folder outside is not entered; the launcher
    ends."""
    with Session("held-file", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        release = session.path("holder-release.flag")
        viewer_release = session.path("viewer-release.flag")
        env, report_path = session.viewer_settings(
            child_hold="data\\big.bin", child_release=windows_path(release), wait_for=windows_path(viewer_release),
            attributes="docs\\readme.txt:RHS;docs\\deep\\nested\\page.txt:R;docs\\deep:RHS;empty:H;viewer.cfg:R")
        process = session.start(launcher, env)
        report = wait_until(lambda: (lambda r: r if r and {"child-holding", "child-failed"} & set(r["event"]) else None)(
            read_report(report_path)), 30, "the viewer to mark its files and start the holder")
        check("attributes-set" in report["event"], f"the viewer marked its files: {report}")
        check("child-holding" in report["event"], f"the viewer's child holds the file: {report}")
        folder = single_extraction_folder(session)
        outside = session.write("outside/keep.txt", "not the launcher's")
        os.symlink(os.path.dirname(outside), os.path.join(folder, "docs", "link"))
        session.write("viewer-release.flag", "")
        # The hidden launcher tries again for about 30 s, then leaves the held file to a later start.
        check_equal(session.wait_exit(process, 90), 0, "the launcher's exit code")
        check_equal(len(session.run_records()), 1, "the run's record stays for what is left")
        check(os.path.exists(outside), "the folder behind the link was not entered")
        left = leftovers(folder)
        # The holder runs from a copy of the viewer, so Corvella.exe is in use as well.
        check_equal(sorted(set(left) - {"Corvella.exe"}), ["data/big.bin"], "files left after the clean-up")
        check(not os.path.exists(os.path.join(folder, "empty")), "empty folders were removed")
        check(not os.path.exists(os.path.join(folder, "docs", "deep")), "read-only, hidden folders were removed")
        session.write("holder-release.flag", "")


def planted_dlls(args):
    """No DLL planted beside the launcher runs: a copy of a DLL that marks every load, under the name
    of each DLL that a whole run loads (as Wine's loader lists them), writes no marker; loaded the
    ordinary way, by a program in the same folder, it does."""
    with Session("planted-dlls", args) as session:
        launcher = install(session, "Downloads/Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        folder = os.path.dirname(launcher)
        env, report_path = session.viewer_settings(exit_after_ms=0)
        # The names: every DLL a whole run loads, the viewer's start included.
        process = session.start(launcher, {**env, "WINEDEBUG": "+loaddll"})
        check_equal(session.wait_exit(process, 40), 0, "the listing run's exit code")
        check(read_report(report_path) is not None, "the listing run started the viewer")
        with open(process.log, encoding="utf-8", errors="replace") as f:
            loaded = re.findall(r'Loaded L"([^"]+)"', f.read())
        names = sorted({path.replace("\\\\", "\\").split("\\")[-1].lower() for path in loaded} - {"book.exe"})
        names = [name for name in names if name.endswith(".dll")]
        print(f"{len(names)} DLL names planted: {' '.join(names)}")
        check({"shell32.dll", "comctl32.dll", "shcore.dll"} <= set(names),
              f"the run loaded shell32, comctl32 and their dependencies: {names}")

        # Control: a program beside the planted DLL that loads it by name gets it, and the marker.
        shutil.copy(args.planted_dll, os.path.join(folder, "shcore.dll"))
        with open(args.probe, "rb") as f:
            control = install(session, "Downloads/Control.exe", f.read())
        result = session.start(control, None, "load", "name=shcore.dll")
        session.wait_exit(result, 30, "the control program")
        check(os.path.exists(os.path.join(folder, "shcore.dll.loaded")),
              "the planted DLL marks a load from the program's folder")
        for name in ("Control.exe", "shcore.dll.loaded"):
            os.remove(os.path.join(folder, name))

        for name in names:
            shutil.copy(args.planted_dll, os.path.join(folder, name))
        os.remove(report_path)
        process = session.start(launcher, env)
        check_equal(session.wait_exit(process, 40), 0, "the launcher's exit code among the planted DLLs")
        check(read_report(report_path) is not None, "the viewer ran")
        markers = sorted(f for f in os.listdir(folder) if f.endswith(".loaded"))
        check_equal(markers, [], "planted DLLs that were loaded")
        check_equal(session.extraction_folders(), [], "extraction folders after the end")


def close_while_viewer_runs(args):
    """A close that reaches the hidden window while the viewer runs deletes nothing and ends nothing:
    the folder stays the viewer's until it ends, then goes with the launcher."""
    with Session("close-while-viewer-runs", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        env, report_path = session.viewer_settings(wait_for=windows_path(session.path("release.flag")))
        process = session.start(launcher, env)
        wait_until(lambda: read_report(report_path), 30, "the viewer to start")
        folder = single_extraction_folder(session)
        before = leftovers(folder)
        posted = session.probe("close", **{"class": WINDOW_CLASS, "exe": windows_path(launcher), "timeout": 20000})
        check_equal(posted[0].get("result"), "posted", "WM_CLOSE posted to the hidden window")
        time.sleep(2.0)
        check(process.poll() is None, "the launcher still waits for the viewer")
        check_equal(leftovers(folder), before, "the viewer's files after the close")
        check("exit" not in read_report(report_path)["event"], "the viewer still runs")
        session.write("release.flag", "")
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the launcher's exit code")
        check_equal(session.extraction_folders(), [], "extraction folders after the viewer's end")


def exit_while_viewer_runs(args):
    """The Exit item of a menu that was open when the window hid for the viewer does nothing."""
    with Session("exit-while-viewer-runs", args) as session:
        launcher = copy_launcher(session, args, "TestLauncherResource")
        env, report_path = session.viewer_settings(wait_for=windows_path(session.path("release.flag")))
        process = session.start(launcher, env)
        session.window(launcher, visible=1)
        # The resource package's 12,000 files take long to unpack on a busy machine.
        menu = session.probe("menu", **{"class": WINDOW_CLASS, "exe": windows_path(launcher),
                                        "hold_until": windows_path(report_path), "hold_limit_ms": 120000,
                                        "menu_timeout": 20000, "choose": 1})[0]
        print(f"menu: {menu}")
        check_equal((menu.get("menu"), menu.get("hold_until_seen")), ("shown", "1"),
                    "the menu stayed open until the viewer started")
        report = wait_until(lambda: read_report(report_path), 30, "the viewer to start")
        folder = single_extraction_folder(session)
        time.sleep(1.5)
        check(process.poll() is None, "Exit while the viewer runs leaves the launcher waiting")
        check(os.path.exists(os.path.join(folder, packages.VIEWER_NAME)), "the viewer's files stay")
        check("exit" not in read_report(report_path)["event"], f"the viewer still runs: {report}")
        session.write("release.flag", "")
        check_equal(session.wait_exit(process, RESOURCE_PACKAGE_END_S), 0, "the launcher's exit code")
        check_equal(session.extraction_folders(), [], "extraction folders after the viewer's end")


def close_during_large_entry(args):
    """Closing the window while a large entry is being written leaves nothing in the temporary folder."""
    with Session("close-during-large-entry", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.large_entry_package(args.viewer)))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)

        def writing():
            for folder in session.extraction_folders():
                large = os.path.join(folder, "data", "large.bin")
                if os.path.exists(large) and os.path.getsize(large) > (8 << 20):
                    return large
            return None

        large = wait_until(writing, 60, "the large entry to be written", interval=0.01)
        size = os.path.getsize(large)
        session.probe("close", **{"class": WINDOW_CLASS, "exe": windows_path(launcher), "timeout": 20000})
        closed = time.monotonic()
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the launcher's exit code")
        print(f"closed with {size} bytes of the large entry written; ended {time.monotonic() - closed:.2f} s later")
        check(size < (300 << 20), "the close came while the entry was being written")
        check_equal(session.extraction_folders(), [], "extraction folders after the close")
        check(not os.path.exists(report_path), "no viewer ran")


def close_at_first_sight(args):
    """A close posted as soon as the window exists, while the package (whose unpacking starts before
    the window) is being unpacked: the launcher ends, leaving no folder, no record and no viewer."""
    with Session("close-at-first-sight", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.large_entry_package(args.viewer)))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        close = session.probe_start("close", **{"class": WINDOW_CLASS, "exe": windows_path(launcher), "timeout": 60000})
        process = session.start(launcher, env)
        records = session.probe_collect(close, 90)
        check(records and records[-1].get("result") == "posted", f"the close was posted: {records}")
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the launcher's exit code")
        check_equal(session.extraction_folders(), [], "extraction folders after the close")
        check_no_records(session, "after the close")
        check(not os.path.exists(report_path), "no viewer ran")


def squatted_temp_names(args):
    """Every temporary name taken by a folder: the launcher gives up with the system's reason (the
    wait for it has a generous limit; how fast the names are tried is not the test's to say), and
    closing it removes none of the folders that are not the launcher's."""
    with Session("squatted-temp-names", args) as session:
        for number in range(1, 0x10000):
            os.mkdir(os.path.join(session.temp, f"tmp{number:x}.tmp"))
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        start = time.monotonic()
        process = session.start(launcher)
        box = session.probe("box", exe=windows_path(launcher), timeout=120000, settle=0)[0]
        elapsed = time.monotonic() - start
        print(f"the load error box came after {elapsed:.1f} s")
        # No name left to make the folder under is the temporary folder's failure, not the package's.
        text = box.get("box_text", "")
        check(text.lower().endswith(": " + windows_path(session.temp).lower()) and text != TEXTS["en"]["load_error"],
              f"the box gives the system's reason and the temporary folder: {text!r}")
        session.probe("box", exe=windows_path(launcher), press="ok", settle=0, timeout=20000)
        close_and_wait(session, launcher, process)
        check_equal(len(session.extraction_folders()), 0xFFFF, "the squatted folders are all still there")


# ---- leftovers of earlier runs ------------------------------------------------------------------

def check_no_records(session, what):
    check_equal(session.run_records(), {}, f"run records {what}")


def large_entry_writing(session):
    for folder in session.extraction_folders():
        large = os.path.join(folder, "data", "large.bin")
        if os.path.exists(large) and os.path.getsize(large) > (8 << 20):
            return folder
    return None


def plant_look_alikes(session, viewer):
    """Other programs' temporary folders and a file, named as the launcher names its folders."""
    planted = {}
    for name in ("tmp1234.tmp", "tmpBEE.tmp"):
        folder = os.path.join(session.temp, name)
        os.makedirs(os.path.join(folder, "docs"))
        shutil.copy(viewer, os.path.join(folder, packages.VIEWER_NAME))
        with open(os.path.join(folder, "execonfig.xml"), "w") as f:
            f.write(packages.EXECONFIG)
        planted[folder] = leftovers(folder)
    with open(os.path.join(session.temp, "tmpABCD.tmp"), "w") as f:
        f.write("another program's temporary file")
    return planted


def check_look_alikes(session, planted):
    for folder, files in planted.items():
        check_equal(leftovers(folder) if os.path.isdir(folder) else None, files, f"the look-alike {folder}")
    check(os.path.isfile(os.path.join(session.temp, "tmpABCD.tmp")), "the look-alike temporary file stays")


def killed_runs_are_swept(args):
    """A launcher killed while unpacking and one killed while its viewer runs leave their folders and
    records; later runs of another launcher remove the first at once and the second once its orphaned
    viewer has ended, and leave other programs' look-alike folders and files alone."""
    with Session("killed-runs-are-swept", args) as session:
        planted = plant_look_alikes(session, args.viewer)
        unpacking = install(session, "Large.exe",
                            packages.appended_launcher(args.wrapper, packages.large_entry_package(args.viewer)))
        book = install(session, "Book.exe",
                       packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        other = install(session, "Other/Book.exe",
                        packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))

        process = session.start(unpacking)
        killed_unpacking = wait_until(lambda: large_entry_writing(session), 60, "the large entry to be written",
                                      interval=0.01)
        process.kill()
        session.wait_exit(process, 20, "the killed launcher to end")

        env, report_path = session.viewer_settings("orphan", wait_for=windows_path(session.path("orphan.flag")))
        process = session.start(book, env)
        report = wait_until(lambda: read_report(report_path), 30, "the viewer to start")
        killed_viewing = os.path.join(session.temp, os.path.basename(report["cwd"].replace("\\", "/")))
        process.kill()
        session.wait_exit(process, 20, "the killed launcher to end")
        viewer_files = leftovers(killed_viewing)
        # The second run's own sweep may already have taken (or begun on) the first run's folder.
        check(any(windows_path(killed_viewing).lower() in r.lower() for r in session.run_records().values()),
              f"the run killed while its viewer runs left its record: {session.run_records()}")

        env, next_report = session.viewer_settings("next", exit_after_ms=0)
        process = session.start(other, env)
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the next launcher's exit code")
        check(read_report(next_report) is not None, "the next launcher's viewer ran")
        check(not os.path.exists(killed_unpacking), "the folder of the run killed while unpacking is removed")
        check_equal(leftovers(killed_viewing), viewer_files, "the folder whose viewer still runs stays whole")
        check("exit" not in read_report(report_path)["event"], "the orphaned viewer still runs")
        check_look_alikes(session, planted)

        session.write("orphan.flag", "")
        wait_until(lambda: "exit" in read_report(report_path)["event"], 20, "the orphaned viewer to end")
        os.remove(next_report)
        process = session.start(other, env)
        check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, "the last launcher's exit code")
        check(read_report(next_report) is not None, "the last launcher's viewer ran")
        check_equal(sorted(session.extraction_folders()), sorted(planted), "folders left: only the look-alikes")
        check_look_alikes(session, planted)
        check_no_records(session, "once every folder is gone")


def held_briefly_after_the_viewer(args):
    """The viewer's child holds a file for a few seconds after the viewer ends: the hidden launcher
    tries again and removes the folder and its record soon after the child lets go."""
    with Session("held-briefly-after-the-viewer", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        release = session.path("holder-release.flag")
        env, report_path = session.viewer_settings(child_hold="data\\big.bin", child_release=windows_path(release),
                                                   exit_after_ms=300)
        process = session.start(launcher, env)
        wait_until(lambda: (lambda r: r and "exit" in r["event"])(read_report(report_path)), 30, "the viewer to end")
        check("child-holding" in read_report(report_path)["event"], "the viewer's child holds the file")
        folder = single_extraction_folder(session)
        wait_until(lambda: not os.path.exists(os.path.join(folder, "docs")), 30, "the first removal after the viewer")
        time.sleep(3)  # the child holds the file until told: a launcher that gave up early would end meanwhile
        check(process.poll() is None, "the launcher waits while the file is held")
        check(os.path.exists(os.path.join(folder, "data", "big.bin")), "the held file stays while it is held")
        session.write("holder-release.flag", "")
        released = time.monotonic()
        check_equal(session.wait_exit(process, 40), 0, "the launcher's exit code")
        print(f"the launcher ended {time.monotonic() - released:.1f} s after the file was let go")
        check_equal(session.extraction_folders(), [], "extraction folders after the retries")
        check_no_records(session, "after the retries")


def runs_from(folder):
    """Whether a process of the host runs a program from `folder` (Wine's processes show their
    Windows command line)."""
    name = os.path.basename(folder).lower()
    for entry in os.listdir("/proc"):
        try:
            with open(os.path.join("/proc", entry, "cmdline"), "rb") as f:
                if name in f.read().decode("utf-8", errors="replace").lower():
                    return True
        except OSError:
            continue
    return False


def end_session_while_viewer_runs(args):
    """The session ends while the viewer runs (with a window): the launcher agrees and ends without
    deleting anything under a viewer that still runs; the folder and its record stay while it runs,
    and go at the first start after it has ended."""
    with Session("end-session-while-viewer-runs", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        env, report_path = session.viewer_settings(window_after_ms=0, wait_for=windows_path(session.path("end.flag")))
        process = session.start(launcher, env)
        wait_until(lambda: (lambda r: r and "window" in r["event"])(read_report(report_path)), 30,
                   "the viewer's window")
        folder = single_extraction_folder(session)
        unpacked = leftovers(folder)
        check_equal(session.end_session(), 0, "wineboot --end-session's exit code")
        session.wait_exit(process, 30, "the launcher to end with the session")
        print(f"after the session's end: viewer runs {runs_from(folder)}, records {list(session.run_records())}")
        # The launcher removed the folder once the viewer had ended, or, the viewer still running after
        # the few seconds the session gives, left it whole with its record: never a part of it.
        if os.path.isdir(folder):
            check_equal(leftovers(folder), unpacked, "the folder left at the session's end is whole")
            check_equal(len(session.run_records()), 1, "the folder's record stays")
        else:
            check_no_records(session, "with the folder gone")
        if runs_from(folder):
            check_equal(leftovers(folder), unpacked, "the running viewer's folder is whole")
            check_equal(len(session.run_records()), 1, "the folder's record stays")
            run_to_the_end(session, launcher)
            if runs_from(folder):
                check_equal(leftovers(folder), unpacked, "the next start leaves the running viewer's folder whole")
        session.write("end.flag", "")
        wait_until(lambda: not runs_from(folder), 20, "the viewer to end")
        run_to_the_end(session, launcher, "the last launcher")
        check_equal(session.extraction_folders(), [], "extraction folders once the viewer has ended")
        check_no_records(session, "once the viewer has ended")


def end_session_while_loading(args):
    """The session ends while the package is being unpacked: the worker stops and the folder goes."""
    with Session("end-session-while-loading", args) as session:
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.large_entry_package(args.viewer)))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        process = session.start(launcher, env)
        wait_until(lambda: large_entry_writing(session), 60, "the large entry to be written", interval=0.01)
        check_equal(session.end_session(), 0, "wineboot --end-session's exit code")
        session.wait_exit(process, 30, "the launcher to end with the session")
        check_equal(session.extraction_folders(), [], "extraction folders after the session's end")
        check_no_records(session, "after the session's end")
        check(not os.path.exists(report_path), "no viewer ran")


def kill_while_unpacking(session, launcher):
    """Starts `launcher` (of the large entry's package) and kills it while it unpacks; its folder."""
    process = session.start(launcher)
    folder = wait_until(lambda: large_entry_writing(session), 60, "the large entry to be written", interval=0.01)
    process.kill()
    session.wait_exit(process, 20, "the killed launcher to end")
    return folder


def user_folder(session, name, files=5):
    """A folder of the user's own in the temporary folder, with a few files; its listing."""
    folder = os.path.join(session.temp, name)
    for i in range(files):
        os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
        with open(os.path.join(folder, "sub" if i % 2 else "", f"file{i}.txt"), "w") as f:
            f.write(f"the user's file {i}")
    return leftovers(folder)


def run_to_the_end(session, launcher, what="the next launcher"):
    env, report_path = session.viewer_settings("next", exit_after_ms=0)
    if os.path.exists(report_path):
        os.remove(report_path)
    process = session.start(launcher, env)
    check_equal(session.wait_exit(process, LAUNCHER_END_S), 0, f"{what}'s exit code")
    check(read_report(report_path) is not None, f"{what}'s viewer ran")


def stale_record_look_alike(args):
    """A launcher killed while unpacking leaves its folder and record; the user deletes the folder and
    another program makes its own folder of that name: the next start leaves that folder whole and
    drops the record, which proves nothing of it."""
    with Session("stale-record-look-alike", args) as session:
        unpacking = install(session, "Large.exe",
                            packages.appended_launcher(args.wrapper, packages.large_entry_package(args.viewer)))
        book = install(session, "Book.exe",
                       packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        folder = kill_while_unpacking(session, unpacking)
        check_equal(len(session.run_records()), 1, "the killed run's record")
        shutil.rmtree(folder)
        mine = user_folder(session, os.path.basename(folder))
        run_to_the_end(session, book)
        check_equal(leftovers(folder) if os.path.isdir(folder) else None, mine, "the other program's folder")
        check(not os.path.exists(folder + "~leftover"), "nothing was set aside")
        check_no_records(session, "after the next start")


def planted_records(args):
    """Records planted in the records folder name the user's own folders, in other spellings too, and
    a missing folder whose set-aside name the user's folder has: the next start removes none of them
    and drops the records."""
    with Session("planted-records", args) as session:
        book = install(session, "Book.exe",
                       packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        records = os.path.join(session.temp, RECORD_FOLDER)
        os.makedirs(records)
        planted = {os.path.join(session.temp, name): user_folder(session, name)
                   for name in ("tmpBEE2.tmp", "tmpBEE9.tmp", "tmpBEE5.tmp", "tmpBEE7.tmp", "tmpAAAA.tmp~leftover")}
        temp = windows_path(session.temp)
        names = {
            "plain.run": temp + "\\tmpBEE2.tmp",
            "case.run": temp[0].lower() + temp[1:].upper() + "\\TMPbee9.TMP",
            "slash.run": temp.replace("\\", "/") + "/tmpBEE5.tmp",
            "missing.run": temp + "\\tmpAAAA.tmp",
        }
        for name, path in names.items():
            with open(os.path.join(records, name), "wb") as f:
                f.write(f"Brisolt run 1\n{path}\n".encode())
        # Of the current kind, well formed, with a proof and token that are not the folder's.
        with open(os.path.join(records, "forged.run"), "wb") as f:
            f.write(f"Brisolt run 2\n{temp}\\tmpBEE7.tmp\n00000001 0000000000000002 0000000000000003\n"
                    f"{'00' * 16}\n00000000 0000000000000000\n00000000 0000000000000000\n".encode())
        run_to_the_end(session, book)
        for folder, files in planted.items():
            check_equal(leftovers(folder) if os.path.isdir(folder) else None, files, f"the user's {folder}")
            check(not os.path.exists(folder + "~leftover"), f"{folder} was not set aside")
        check_no_records(session, "after the next start")


def killed_launcher_viewer_works_elsewhere(args):
    """A launcher killed while its viewer runs, the viewer working in another folder (the drive's root,
    or a folder inside its own): a later start leaves the viewer's folder whole while it runs, and the
    first start after its end removes it."""
    for index, work_in in enumerate(("C:\\", "docs")):
        with Session(f"killed-launcher-viewer-works-elsewhere-{index}", args) as session:
            book = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
            other = install(session, "Other/Book.exe",
                            packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
            env, report_path = session.viewer_settings("orphan", wait_for=windows_path(session.path("orphan.flag")),
                                                       work_in=work_in)
            process = session.start(book, env)
            report = wait_until(lambda: (lambda r: r if r and {"worked-in", "work-in-failed"} & set(r["event"])
                                         else None)(read_report(report_path)), 30, "the viewer to work elsewhere")
            check("worked-in" in report["event"], f"the viewer works in {work_in}: {report}")
            folder = single_extraction_folder(session)
            process.kill()
            session.wait_exit(process, 20, "the killed launcher to end")
            files = leftovers(folder)
            run_to_the_end(session, other)
            check_equal(leftovers(folder), files, f"the folder of the viewer working in {work_in}, while it runs")
            check(not os.path.exists(folder + "~leftover"), "nothing was set aside")
            check("exit" not in read_report(report_path)["event"], "the orphaned viewer still runs")
            session.write("orphan.flag", "")
            wait_until(lambda: "exit" in read_report(report_path)["event"], 20, "the orphaned viewer to end")
            run_to_the_end(session, other, "the last launcher")
            check_equal(session.extraction_folders(), [], "extraction folders once the viewer has ended")
            check_no_records(session, "once the viewer has ended")


def damaged_and_many_records(args):
    """Damaged and foreign records go without touching what they name; many leftovers are worked off
    over a few starts, none removing more than the sweep's counts."""
    with Session("damaged-and-many-records", args) as session:
        records = os.path.join(session.temp, "Brisolt.runs")
        os.makedirs(records)
        outside = session.write("outside/keep.txt", "not the launcher's")
        link = os.path.join(session.temp, "tmpF00D.tmp")
        os.symlink(os.path.dirname(outside), link)
        untouched = os.path.join(session.temp, "tmpFEED.tmp")
        os.makedirs(untouched)
        foreign = {
            "garbage.run": b"\x00\xff garbage",
            "empty.run": b"",
            "outside.run": f"Brisolt run 1\n{windows_path(os.path.dirname(outside))}\n".encode(),
            "dotdot.run": f"Brisolt run 1\n{windows_path(session.temp)}\\..\\temp\\tmpFEED.tmp\n".encode(),
            "no-line-end.run": f"Brisolt run 1\n{windows_path(untouched)}".encode(),
            "link.run": f"Brisolt run 1\n{windows_path(link)}\n".encode(),
        }
        for i in range(300):
            foreign[f"junk{i}.run"] = b"Brisolt run 0\n" + os.urandom(40)
        # Folders that an older launcher's records name ("Brisolt run 1"): nothing proves them ours.
        older = []
        for i in range(3):
            folder = os.path.join(session.temp, f"tmp{0xB000 + i:X}.tmp", "mine.txt")
            os.makedirs(os.path.dirname(folder))
            with open(folder, "w") as f:
                f.write("the user's")
            foreign[f"older{i}.run"] = f"Brisolt run 1\n{windows_path(os.path.dirname(folder))}\n".encode()
            older.append(folder)
        for name, data in foreign.items():
            with open(os.path.join(records, name), "wb") as f:
                f.write(data)
        # 150 leftovers as killed runs leave them, made and recorded by the launcher's own code.
        before = set(session.extraction_folders())
        maker = session.start(args.leftover_maker, None, "150")
        check_equal(session.wait_exit(maker, 120, "the leftover maker"), 0, "the leftover maker's exit code")
        many = sorted(set(session.extraction_folders()) - before)
        check_equal(len(many), 150, "leftovers made")
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        env, report_path = session.viewer_settings(exit_after_ms=0)
        # Each start removes at most its counts. A start that ends within the sweep's time cannot have
        # met its time bound, so it removed all it could: as many leftovers as the count lets. Longer
        # starts (a busy machine, a slow disk) need only keep to the counts.
        starts = []
        while (any(os.path.exists(f) for f in many) or session.run_records()) and len(starts) < 30:
            folders_before, records_before = sum(os.path.exists(f) for f in many), len(session.run_records())
            start = time.monotonic()
            process = session.start(launcher, env)
            check_equal(session.wait_exit(process, 60), 0, "the launcher's exit code")
            seconds = time.monotonic() - start
            folders, records = folders_before - sum(os.path.exists(f) for f in many), \
                records_before - len(session.run_records())
            starts.append((folders, records, round(seconds, 1)))
            check(folders <= SWEEP_FOLDERS_PER_START and records <= SWEEP_RECORDS_PER_START,
                  f"no start removes more than {SWEEP_FOLDERS_PER_START} leftovers and {SWEEP_RECORDS_PER_START} "
                  f"records: {starts}")
            if seconds < SWEEP_TIME_S:
                check_equal(folders, min(folders_before, SWEEP_FOLDERS_PER_START),
                            f"leftovers removed by a start within the sweep's time ({starts})")
        print(f"leftovers and records removed, seconds to the launcher's end, start by start: {starts}")
        check(not any(os.path.exists(f) for f in many), f"all {len(many)} leftovers were removed: {starts}")
        if all(seconds < SWEEP_TIME_S for _, _, seconds in starts):
            check(len(starts) <= -(-len(many) // SWEEP_FOLDERS_PER_START),
                  f"{len(many)} leftovers took no more starts than the count gives: {starts}")
        check(os.path.isfile(outside), "the folder outside the temporary folder is untouched")
        check(os.path.islink(link) and os.path.isfile(os.path.join(link, "keep.txt")), "the link and its target stay")
        check(os.path.isdir(untouched), "the folder of a damaged record stays")
        check_equal(session.extraction_folders(), sorted([link, untouched] + [os.path.dirname(f) for f in older]),
                    "folders left, none set aside")
        check(all(os.path.isfile(f) for f in older), "the folders of older records stay")
        check_no_records(session, "once the leftovers are gone")


def temp_folder_missing(args):
    """A temporary folder that does not exist is the user's machine's fault, not the package's: the
    appended form shows the system's reason and the folder; the resource form's start-up failure
    shows its box, then its text in red."""
    with Session("temp-folder-missing", args) as session:
        os.rmdir(session.temp)
        launcher = install(session, "Book.exe",
                           packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
        process = session.start(launcher)
        box = session.probe("box", exe=windows_path(launcher), timeout=20000)[0]
        check(box.get("result") == "found", f"no message box appeared: {box}")
        text = box["box_text"]
        print(f"the appended form's error: {text!r}")
        check(text.lower().endswith(": " + windows_path(session.temp).lower()), f"the box names the folder: {text!r}")
        check(text != TEXTS["en"]["load_error"], "the load error text is not shown")
        box_then_error_state(session, launcher, "en", text, "error-temp-folder")
        close_and_wait(session, launcher, process)

        resource = copy_launcher(session, args, "TestLauncherResource")
        process = session.start(resource)
        box = session.probe("box", exe=windows_path(resource), timeout=20000, press="ok")[0]
        check_equal((box.get("box_caption"), box.get("pressed")), (TEXTS["en"]["caption"], "ok"), "the standard error box")
        check_equal(box.get("box_text"), text + ".", "the resource form's text: the appended form's, with its full stop")
        wait_until(lambda: session.window(resource).get("label") == box["box_text"], 30,
                   "the label to show the start-up failure")
        state = session.window(resource)
        check_equal((state["border"], state["progress"]), ("single", "0"), "the window after the failure")
        close_and_wait(session, resource, process)


def first_box(session, launcher, press=None):
    options = {"exe": windows_path(launcher), "timeout": 20000}
    if press:
        options["press"] = press
    box = session.probe("box", **options)[0]
    check(box.get("result") == "found", f"no message box appeared: {box}")
    print(f"the box: {box.get('box_caption')!r}: {box.get('box_text')!r}")
    return box


def package_faults(args):
    """Entries that no folder can hold together are the package's fault: the load error in the box
    and the window, the system's detail as the box's second line; never a fault of the temporary
    folder. Each in the appended form, and one in the resource form."""
    load_error = TEXTS["en"]["load_error"]
    for conflict in packages.CONFLICTS:
        with Session(f"package-faults-{conflict}", args) as session:
            launcher = install(session, "Book.exe", packages.appended_launcher(
                args.wrapper, packages.conflict_package(args.viewer, conflict)))
            process = session.start(launcher)
            box = first_box(session, launcher)
            lines = box["box_text"].split("\n")
            check_equal(lines[0], load_error, f"{conflict}: the box's first line")
            check(len(lines) == 2 and lines[1], f"{conflict}: a second line with the detail: {box['box_text']!r}")
            session.probe("box", exe=windows_path(launcher), press="ok", settle=0, timeout=5000)
            wait_until(lambda: session.window(launcher).get("label") == load_error, 10, "the label to show the load error")
            close_and_wait(session, launcher, process)
    with Session("package-faults-resource", args) as session:
        launcher = copy_launcher(session, args, "TestLauncherConflict")
        process = session.start(launcher)
        box = first_box(session, launcher, press="ok")
        check_equal(box["box_caption"], "Error", "the resource form's error box")
        check_equal(box["box_text"].split("\n")[0], load_error, "the resource form's box, first line")
        wait_until(lambda: session.window(launcher).get("label") == load_error, 10, "the label to show the load error")
        close_and_wait(session, launcher, process)


def temp_folder_text(session, launcher, form, at_start_up=True):
    """The error box of a launcher whose temporary folder fails it: the window's own box, or for a
    failure of the resource form's start-up the standard box (which adds a full stop); the text
    without the full stop."""
    process = session.start(launcher)
    box = first_box(session, launcher, press="ok")
    standard = form == "resource" and at_start_up
    check_equal(box["box_caption"], TEXTS["en"]["caption"] if standard else "Error", f"the {form} form's box")
    text = box["box_text"]
    if standard:
        check(text.endswith("."), f"the standard box ends the text with a full stop: {text!r}")
        text = text[:-1]
    wait_until(lambda: session.window(launcher).get("label") is not None, 10, "the window")
    close_and_wait(session, launcher, process)
    return text


def both_forms(session, args):
    appended = install(session, "Book.exe", packages.appended_launcher(args.wrapper, packages.viewer_package(args.viewer)))
    resource = copy_launcher(session, args, "TestLauncherResource")
    return {"appended": appended, "resource": resource}


def temp_folder_full(args):
    """A temporary folder on a disk too small for the package: one message, naming the extraction
    folder, the space needed and the space free, in either form."""
    for form in ("appended", "resource"):
        with Session(f"temp-folder-full-{form}", args) as session:
            launcher = both_forms(session, args)[form]
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", session.temp], check=True, timeout=30)
            try:
                text = temp_folder_text(session, launcher, form, at_start_up=False)
            finally:
                subprocess.run(["umount", "-l", session.temp], timeout=30)
            match = re.fullmatch(r"Not enough disk space in (.+): ([0-9.]+) MB needed, ([0-9.]+) MB free", text)
            check(match, f"the {form} form's message says the space is short: {text!r}")
            folder = match.group(1).lower()
            check(folder.startswith(windows_path(session.temp).lower() + "\\tmp"), f"it names the extraction folder: {text!r}")
            check(float(match.group(2)) > float(match.group(3)), f"more needed than free: {text!r}")


def temp_folder_read_only(args):
    """A temporary folder that takes no new folder: said so, naming it, in either form."""
    for form in ("appended", "resource"):
        with Session(f"temp-folder-read-only-{form}", args) as session:
            launcher = both_forms(session, args)[form]
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", session.temp], check=True, timeout=30)
            try:
                text = temp_folder_text(session, launcher, form)
            finally:
                subprocess.run(["umount", "-l", session.temp], timeout=30)
            check_equal(text.lower(), ("The temporary folder cannot be written: " + windows_path(session.temp)).lower(),
                        f"the {form} form's message")


def temp_folder_too_long(args):
    """A TEMP of 290 characters, too long for the system's temporary folder: the appended form's
    message names it."""
    # In a short folder of its own, so that the length is exact wherever the checkout lies.
    short = tempfile.mkdtemp(prefix="lt-", dir="/tmp")
    try:
        parts, left = [], 290 - len(windows_path(short)) - 1
        while left > 0:
            part = min(left, 100)
            parts.append("t" * part if left - part != 1 else "t" * (part - 1))
            left -= len(parts[-1]) + 1
        with Session("temp-folder-too-long", args, temp=os.path.join(short, *parts)) as session:
            os.makedirs(session.temp, exist_ok=True)
            check_equal(len(windows_path(session.temp)), 290, "the temporary folder's length")
            launcher = both_forms(session, args)["appended"]
            text = temp_folder_text(session, launcher, "appended")
            check(text.lower().endswith(": " + windows_path(session.temp).lower()), f"the message names the folder: {text!r}")
    finally:
        shutil.rmtree(short, ignore_errors=True)


CASES = {
    "appended-end-to-end": appended_end_to_end,
    "resource-exit-en": lambda a: resource_exit(a, "en"),
    "resource-exit-zh": lambda a: resource_exit(a, "zh"),
    "resource-without-execonfig": lambda a: resource_start_up_error(
        a, "resource-without-execonfig", "TestLauncherNoConfig", "The specified file was not found."),
    "resource-title-not-utf8": lambda a: resource_start_up_error(
        a, "resource-title-not-utf8", "TestLauncherBadTitle",
        "No mapping for the Unicode character exists in the target multi-byte code page."),
    "missing-resource": missing_resource,
    "invalid-bad-magic-en": lambda a: invalid_package(a, "bad-magic", "en"),
    "invalid-bad-magic-zh": lambda a: invalid_package(a, "bad-magic", "zh"),
    "invalid-bytes-after-en": lambda a: invalid_package(a, "bytes-after", "en"),
    "invalid-nothing-appended-en": lambda a: invalid_package(a, "none", "en"),
    "invalid-placeholder-1048575-en": lambda a: invalid_package(a, "placeholder-1048575", "en"),
    "damaged-entry": damaged_entry,
    "damaged-entry-zh": lambda a: damaged_entry(a, "zh"),
    "damaged-entry-among-many": lambda a: damaged_entry(a, "en", 400, "pages/01/page00150.txt"),
    "resource-threshold": resource_threshold,
    "no-viewer": no_viewer,
    "progress-sequence": progress_sequence,
    "two-at-once": two_at_once,
    "held-file": held_file,
    "scaled-geometry": scaled_geometry,
    "planted-dlls": planted_dlls,
    "close-while-viewer-runs": close_while_viewer_runs,
    "exit-while-viewer-runs": exit_while_viewer_runs,
    "close-during-large-entry": close_during_large_entry,
    "close-at-first-sight": close_at_first_sight,
    "squatted-temp-names": squatted_temp_names,
    "killed-runs-are-swept": killed_runs_are_swept,
    "held-briefly-after-the-viewer": held_briefly_after_the_viewer,
    "end-session-while-viewer-runs": end_session_while_viewer_runs,
    "end-session-while-loading": end_session_while_loading,
    "damaged-and-many-records": damaged_and_many_records,
    "stale-record-look-alike": stale_record_look_alike,
    "planted-records": planted_records,
    "killed-launcher-viewer-works-elsewhere": killed_launcher_viewer_works_elsewhere,
    "temp-folder-missing": temp_folder_missing,
    "package-faults": package_faults,
    "temp-folder-full": temp_folder_full,
    "temp-folder-read-only": temp_folder_read_only,
    "temp-folder-too-long": temp_folder_too_long,
}


def main():
    parser = case_parser(__doc__, CASES, time_limit=200)
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--planted-dll", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--leftover-maker", required=True)
    parser.add_argument("--launchers", required=True)
    args = parser.parse_args()
    for name in ("probe", "viewer", "planted_dll", "wrapper", "leftover_maker", "launchers", "work_dir", "screenshot_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))  # the programs run in the work folder
    return run_cases(CASES, args)


if __name__ == "__main__":
    sys.exit(main())
