#!/usr/bin/env python3
"""Checks that Windows executables import only DLLs that Windows itself provides.

Usage: check_imports.py OBJDUMP [--known-dlls-only] EXE...
Every executable we ship links its C, C++, thread and zlib run-times statically, so its import
table may name only system DLLs. With --known-dlls-only it may name only the DLLs that Windows
always loads from its system folder, whatever the search order (its "known DLLs"): a program run
from a downloads folder must not import a DLL that a file planted beside it could stand in for
before the program's first instruction; it loads any other system DLL itself, from the system
folder.
"""
import re
import subprocess
import sys

KNOWN_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll"}
SYSTEM_DLLS = KNOWN_DLLS | {
    "shell32.dll", "comctl32.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll", "comdlg32.dll", "uxtheme.dll",
}


def imported_dlls(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", out)]


def main():
    objdump, exes = sys.argv[1], sys.argv[2:]
    allowed, kind = SYSTEM_DLLS, "Windows' own"
    if exes and exes[0] == "--known-dlls-only":
        exes = exes[1:]
        allowed, kind = KNOWN_DLLS, "always loaded from the system folder"
    failed = False
    for exe in exes:
        dlls = imported_dlls(objdump, exe)
        foreign = [d for d in dlls if d.lower() not in allowed]
        print(f"{exe}: {', '.join(dlls)}")
        if foreign:
            print(f"{exe}: imports DLLs that are not {kind}: {', '.join(foreign)}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
