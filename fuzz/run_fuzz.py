#!/usr/bin/env python3
"""Runs one libFuzzer target: every input of the given folders first (the kept failures, the seeds),
then --runs mutated inputs from a fixed seed, so that a run is the same each time. New corpus inputs go
to a temporary folder; a failing input is written to --failures and must then be kept (copied into the
target's regressions folder and committed).

Usage: run_fuzz.py FUZZER [--runs=N] [--seed=S] [--failures=FOLDER] FOLDER...
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fuzzer")
    parser.add_argument("--runs", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--failures", default=os.getcwd())
    parser.add_argument("folders", nargs="+")
    options, extra = parser.parse_known_args()
    os.makedirs(options.failures, exist_ok=True)
    corpus = tempfile.mkdtemp(prefix="brisolt-fuzz-corpus-")
    try:
        command = [options.fuzzer, f"-runs={options.runs}", f"-seed={options.seed}", "-max_len=65536",
                   "-malloc_limit_mb=512", "-rss_limit_mb=2048", "-timeout=20",
                   "-artifact_prefix=" + os.path.join(options.failures, ""), *extra, corpus, *options.folders]
        print(" ".join(command), flush=True)
        code = subprocess.run(command).returncode
    finally:
        shutil.rmtree(corpus, ignore_errors=True)
    if code != 0:
        print(f"FAIL: {os.path.basename(options.fuzzer)} found a failing input; it is in {options.failures}: "
              "keep it in the target's regressions folder", file=sys.stderr)
    sys.exit(code)


if __name__ == "__main__":
    main()
