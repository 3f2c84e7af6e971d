"""The sample presentation, packed by brisolt-pack in one form, runs end to end under Wine.

    run_sample.py --case appended|resource --emulator WINE_RUN --probe Probe.exe --pack brisolt-pack.exe
                  --wrapper BrisoltWrapper.exe --sample DIR --work-dir DIR --screenshot-dir DIR

The demo viewer (Corvella.exe) writes what it received to the file named by CORVELLA_REPORT and closes
once the file named by CORVELLA_CLOSE_WHEN exists; the launcher passes both on to it. The case checks
what the viewer received, and that the launcher ends and removes its extraction folder once the viewer
has closed. It runs in the launcher tests' harness: an X server, a Wine prefix and a temporary folder
of its own.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "launcher", "scripts"))

from harness import Session, case_parser, check, check_equal, run_cases, wait_until, windows_path  # noqa: E402

SAMPLE_TITLE = "山间小站 · A Station in the Hills"
VIEWER_END_S = 20  # the launcher is gone well within this once its viewer has closed


def read_viewer_report(path):
    """The demo viewer's report: a dict of its key=value lines (pages collected in a list) and its
    bare event lines; nothing until the viewer has drawn its window."""
    if not os.path.exists(path):
        return None
    report = {"page": [], "events": []}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            key, equals, value = line.partition("=")
            if not equals:
                report["events"].append(line)
            elif key == "page":
                report["page"].append(value)
            else:
                report[key] = value
    return report if "shown" in report["events"] else None


def sample_pages(sample):
    pages = []
    for folder, _, files in os.walk(sample):
        pages += [os.path.relpath(os.path.join(folder, f), sample).replace(os.sep, "\\")
                  for f in files if f.lower().endswith((".html", ".htm"))]
    return sorted(pages, key=str.lower)


def pack_and_run(args, form):
    with Session(f"sample-{form}", args) as session:
        launcher = session.path("My Sample", f"Sample-{form}.exe")
        os.makedirs(os.path.dirname(launcher))
        packed = subprocess.run(
            session.wine(args.pack, windows_path(args.sample), "-o", windows_path(launcher), "--form", form,
                         "--launcher", windows_path(args.wrapper)),
            env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        output = packed.stdout.decode("utf-8", errors="replace").strip()
        check_equal(packed.returncode, 0, f"brisolt-pack's exit code (it said: {output})")
        check(f"{form} form" in output.splitlines()[-1], f"brisolt-pack's last line names the form: {output}")

        report_path, close_flag = session.path("viewer-report.txt"), session.path("close.flag")
        process = session.start(launcher, {"CORVELLA_REPORT": windows_path(report_path),
                                           "CORVELLA_CLOSE_WHEN": windows_path(close_flag)})
        report = wait_until(lambda: read_viewer_report(report_path), 60, "the demo viewer's window")
        folders = session.extraction_folders()
        check_equal(len(folders), 1, f"extraction folders in {session.temp}")
        check_equal(report["folder"].lower(), windows_path(folders[0]).lower(), "the viewer's folder")
        check_equal(report["title"], SAMPLE_TITLE, "the package title the viewer read")
        check_equal(report["appdir"], windows_path(os.path.dirname(launcher)), "the appdir the viewer was given")
        check_equal(report["page"], sample_pages(args.sample), "the pages the viewer found")
        session.screenshot(f"sample-{form}-viewer")

        with open(close_flag, "w"):
            pass
        session.wait_exit(process, VIEWER_END_S, "the launcher to end after its viewer")
        check_equal(read_viewer_report(report_path)["events"], ["shown", "closed"], "the viewer's events")
        check_equal(session.extraction_folders(), [], "extraction folders left behind")


CASES = {
    "appended": lambda args: pack_and_run(args, "appended"),
    "resource": lambda args: pack_and_run(args, "resource"),
}


def main():
    parser = case_parser(__doc__, CASES)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--sample", required=True)
    return run_cases(CASES, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
