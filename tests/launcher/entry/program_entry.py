#!/usr/bin/env python3
"""The program entry's checks.

duties: runs EntryCheck (built as the launcher is) under Wine with the path of a marker file. It
  passes when the program's exit code is WinMain's result for "every check held" (42), it reported
  no failure, and the marker, written by a static object's destructor at exit, holds the command
  line WinMain was given: the marker's path alone, without the program's name.
image: reads the launcher's image. Its frame table (.eh_frame) must end with the terminator that
  crtend.o adds, after every entry: an entry past it is never found, and a throw through the code
  it describes ends the process. It must have no .CRT section (the initializers and TLS callbacks
  the C run-time's start-up runs), and must not import what only that start-up sets up (the
  command line, the environment): its own entry does neither.
"""
import argparse
import os
import shlex
import shutil
import struct
import subprocess
import sys

ALL_CHECKED = 42
# What __getmainargs and the start-up fill in, as msvcrt.dll exports it.
START_UP_DATA = {
    "__argc", "__argv", "__wargv", "__p___argc", "__p___argv", "__p___wargv",
    "_acmdln", "_wcmdln", "__p__acmdln", "__p__wcmdln", "__initenv", "__winitenv",
    "_environ", "_wenviron", "__p__environ", "__p__wenviron", "_pgmptr", "_wpgmptr",
    "__p__pgmptr", "__p__wpgmptr", "__getmainargs", "__wgetmainargs",
}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check_duties(args):
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    marker = os.path.join(args.work_dir, "at-exit.txt")
    command = shlex.split(args.emulator) + [args.program, windows_path(marker)]
    run = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=180)
    failures = [line for line in run.stderr.splitlines() if line.startswith("failed:")]
    for line in failures:
        print(line)
    ok = True
    if run.returncode != ALL_CHECKED or failures:
        print(f"exit code {run.returncode}, expected {ALL_CHECKED} (WinMain's result when every check held)")
        ok = False
    if not os.path.exists(marker):
        print("no marker: the static object's destructor did not run at exit")
        return False
    with open(marker, encoding="utf-8", errors="replace") as f:
        text = f.read()
    expected = f"destroyed at exit\ncommand line={windows_path(marker)}\n"
    if text != expected:
        print(f"marker: expected {expected!r}, got {text!r}")
        ok = False
    return ok


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        count = struct.unpack_from("<H", data, pe + 6)[0]
        optional = struct.unpack_from("<H", data, pe + 20)[0]
        self.directories = pe + 24 + 96  # PE32: the data directories follow 96 bytes of fields
        table = pe + 24 + optional
        symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
        strings = symbols + 18 * symbol_count  # long section names, when the image is not stripped
        self.sections = []
        for i in range(count):
            at = table + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            if name.startswith("/") and symbols:
                offset = strings + int(name[1:])
                name = data[offset:data.index(b"\0", offset)].decode()
            virtual_size, address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, virtual_size, address, raw_size, raw_at))

    def section(self, name):
        for section in self.sections:
            if section[0] == name:
                return section
        return None

    def read(self, rva, size):
        for _, virtual_size, address, raw_size, raw_at in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                offset = rva - address
                chunk = self.data[raw_at + offset:raw_at + min(raw_size, offset + size)]
                return chunk + b"\0" * (size - len(chunk))
        raise ValueError(f"address {rva:#x} in no section")

    def string(self, rva):
        out = b""
        while True:
            chunk = self.read(rva + len(out), 64)
            end = chunk.find(b"\0")
            if end >= 0:
                return (out + chunk[:end]).decode("latin-1")
            out += chunk

    def imports(self):
        """(dll, name) for every import by name."""
        rva, _ = struct.unpack_from("<II", self.data, self.directories + 8)
        found = []
        while True:
            lookup, _, _, name, first = struct.unpack("<IIIII", self.read(rva, 20))
            if name == 0:
                return found
            dll = self.string(name).lower()
            thunk = lookup or first
            while True:
                entry = struct.unpack("<I", self.read(thunk, 4))[0]
                if entry == 0:
                    break
                if not entry & 0x80000000:
                    found.append((dll, self.string(entry + 2)))
                thunk += 4
            rva += 20


def frame_entries(table):
    """(offset, kind) of each entry of a frame table: "CIE", "FDE" or "end" (a terminator)."""
    at = 0
    while at + 4 <= len(table):
        length = struct.unpack_from("<I", table, at)[0]
        if length == 0:
            yield at, "end"
            at += 4
            continue
        if length == 0xFFFFFFFF or at + 8 > len(table):
            yield at, "bad"
            return
        yield at, "CIE" if struct.unpack_from("<I", table, at + 4)[0] == 0 else "FDE"
        at += 4 + length


def frame_table_faults(image):
    """Where the frame table's terminator is not after the program's entries."""
    # A stripped image names its sections by their first 8 bytes only.
    section = image.section(".eh_frame") or image.section(".eh_fram")
    if section is None:
        return ["no .eh_frame section"]
    _, virtual_size, address, _, _ = section
    entries = list(frame_entries(image.read(address, virtual_size)))
    if any(kind == "bad" for _, kind in entries):
        return ["an entry the frame table's reader does not take"]
    ends = [at for at, kind in entries if kind == "end"]
    if not ends:
        return ["no terminator in the frame table"]
    before = sum(1 for at, kind in entries if kind == "FDE" and at < ends[0])
    after = sum(1 for at, kind in entries if kind == "FDE" and at > ends[0])
    print(f"frame table: {before} functions before the terminator at {ends[0]:#x}, {after} after it, "
          f"{virtual_size:#x} bytes")
    # crtend.o describes its own constructor after its terminator; that one calls only the
    # registration and never unwinds. Any other entry past the terminator is never found.
    if after > 1:
        return [f"{after} functions described after the frame table's terminator: a throw through them "
                "ends the process"]
    if before < 2:
        return [f"only {before} functions before the frame table's terminator"]
    return []


def check_image(args):
    with open(args.program, "rb") as f:
        image = Image(f.read())
    faults = frame_table_faults(image)
    # The C run-time's start-up runs the C and C++ initializers and the TLS callbacks listed in
    # .CRT; the program's own entry runs none of them.
    if image.section(".CRT") is not None:
        faults.append("a .CRT section: initializers or TLS callbacks that nothing runs")
    start_up = sorted(name for dll, name in image.imports() if dll == "msvcrt.dll" and name in START_UP_DATA)
    if start_up:
        faults.append("imports what only the C run-time's start-up sets up: " + ", ".join(start_up))
    for fault in faults:
        print(fault)
    return not faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=("duties", "image"))
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--work-dir")
    args = parser.parse_args()
    ok = check_duties(args) if args.check == "duties" else check_image(args)
    print("passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
