#!/usr/bin/env python3
"""Checks that Windows executables import only DLLs that Windows itself provides.

Usage: check_imports.py OBJDUMP EXE...
Every executable we ship links its C, C++, thread and zlib run-times statically, so its import
table may name only system DLLs.
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "comctl32.dll", "advapi32.dll",
    "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll", "comdlg32.dll", "uxtheme.dll",
}


def imported_dlls(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", out)]


def main():
    objdump, exes = sys.argv[1], sys.argv[2:]
    failed = False
    for exe in exes:
        dlls = imported_dlls(objdump, exe)
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
        print(f"{exe}: {', '.join(dlls)}")
        if foreign:
            print(f"{exe}: imports DLLs that are not Windows' own: {', '.join(foreign)}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
