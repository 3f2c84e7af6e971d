#!/usr/bin/env python3
"""Long names: azip extract of 160 entries whose names are 64,002 characters of 32,000 folder levels,
on 1, 2, 8 threads and all cores, side by side in one run (medians of the runs). The time must not
grow faster than the names' total length: under a second on any thread count. Each run extracts
into a fresh folder; the names are too long for the host, so azip fails at the first entry, as one
thread does, and what is timed is how soon.

    python3 bench/long_names.py [--azip build/native/tools/azip] [--runs 5] [--compare OTHER_AZIP]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORES = os.cpu_count() or 1


def make_archive(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(160):
            name = "d/" * 31999 + f"f{i:03}"  # 64,002 characters
            z.writestr(name, f"entry {i}\n")


def remove(path):
    # The folders made are 2,000 deep: more than shutil.rmtree recurses.
    subprocess.run(["rm", "-rf", path], check=False)


def timed(argv, out, timeout):
    remove(out)
    started = time.monotonic()
    try:
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return float("inf")
    finally:
        elapsed = time.monotonic() - started
        remove(out)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--azip", default=os.path.join(ROOT, "build", "native", "tools", "azip"))
    parser.add_argument("--compare", help="another azip measured in the same rounds")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    tools = [("azip", args.azip)] + ([("compared", args.compare)] if args.compare else [])
    threads = sorted({1, 2, 8, CORES})
    work = tempfile.mkdtemp(prefix="long-names-")
    try:
        archive = os.path.join(work, "long.zip")
        make_archive(archive)
        times = {(t, n): [] for t, _ in tools for n in threads}
        for _ in range(args.runs):  # rounds interleave the cases
            for n in threads:
                for label, azip in tools:
                    argv = [azip, "extract", "-j", str(n), archive, os.path.join(work, "out")]
                    times[(label, n)].append(timed(argv, os.path.join(work, "out"), args.timeout))
        print(f"160 names of 64,002 characters, {CORES} cores, medians of {args.runs} (seconds):")
        print("| threads | " + " | ".join(label for label, _ in tools) + " |")
        print("|---:|" + "---:|" * len(tools))
        for n in threads:
            print(f"| {n} | " + " | ".join(f"{statistics.median(times[(label, n)]):.3f}" for label, _ in tools) + " |")
    finally:
        remove(work)


if __name__ == "__main__":
    main()
