"""PE32 files for the publishing tests, read and made independently of the code under test.

- resource_bytes(path_or_bytes): the bytes of the RT_RCDATA resource MORVAPAK, found by walking the
  resource tree as the system's loader does;
- appended_package(data): the archive behind an appended launcher's trailer;
- tiny_launcher(...): a small PE32 image that passes for a launcher (sections .text, .rsrc with a
  MORVAPAK placeholder and a version-like second resource, and .reloc), for the native tests, which
  have no Windows build of the real launcher. It does not run; it is for packing and parsing.
"""
import struct

RT_RCDATA = 10
PLACEHOLDER = b"MORVAPAK-EMPTY\n"
TRAILER_MAGIC = b"\xF8\xF7\xF6\xF5"


def _u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def headers(data):
    """(sections, data directories, optional header offset) of a PE32 image."""
    pe = _u32(data, 0x3C)
    assert data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0"
    count, optional_size = _u16(data, pe + 6), _u16(data, pe + 20)
    opt = pe + 24
    assert _u16(data, opt) == 0x10B
    directories = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(_u32(data, opt + 92))]
    sections = []
    for i in range(count):
        at = opt + optional_size + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode()
        vsize, va, raw_size, raw_ptr = struct.unpack_from("<IIII", data, at + 8)
        sections.append({"name": name, "vsize": vsize, "va": va, "raw_size": raw_size, "raw_ptr": raw_ptr})
    return sections, directories, opt


def rva_to_offset(sections, rva):
    for s in sections:
        if s["va"] <= rva < s["va"] + max(s["vsize"], s["raw_size"]):
            return s["raw_ptr"] + rva - s["va"]
    raise ValueError(f"RVA {rva:#x} in no section")


def resource_bytes(data, type_id=RT_RCDATA, name="MORVAPAK"):
    if isinstance(data, str):
        with open(data, "rb") as f:
            data = f.read()
    sections, directories, _ = headers(data)
    root = rva_to_offset(sections, directories[2][0])

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, root + offset + 12)
        return [struct.unpack_from("<II", data, root + offset + 16 + 8 * i) for i in range(named + ids)]

    def name_of(entry_name):
        at = root + (entry_name & 0x7FFFFFFF)
        return data[at + 2:at + 2 + 2 * _u16(data, at)].decode("utf-16-le")

    types = [t for n, t in entries(0) if n == type_id]
    names = [t for n, t in entries(types[0] & 0x7FFFFFFF)
             if (n == name if isinstance(name, int) else n & 0x80000000 and name_of(n).upper() == name.upper())]
    languages = entries(names[0] & 0x7FFFFFFF)
    assert len(languages) == 1, languages
    rva, size = struct.unpack_from("<II", data, root + languages[0][1])
    at = rva_to_offset(sections, rva)
    return data[at:at + size]


def appended_package(data):
    assert data[-4:] == TRAILER_MAGIC
    length = _u32(data, len(data) - 8)
    return data[len(data) - 8 - length:len(data) - 8]


def pe_checksum(data, checksum_offset):
    """The image checksum as the system computes it: 16-bit one's-complement sum plus the size."""
    size = len(data)
    data = data[:checksum_offset] + b"\0\0\0\0" + data[checksum_offset + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + size) & 0xFFFFFFFF


def _resource_section(va, resources):
    """A resource tree of (type id, name, language, data), in the layout resource compilers use."""
    tree, strings, entries, blobs = bytearray(), bytearray(), bytearray(), bytearray()
    by_type = {}
    for type_id, name, language, data in resources:
        by_type.setdefault(type_id, []).append((name, language, data))
    # Sizes first, to know where the strings, data entries and data go.
    dir_size = lambda n: 16 + 8 * n  # noqa: E731
    tree_size = dir_size(len(by_type)) + sum(dir_size(len(v)) + len(v) * dir_size(1) for v in by_type.values())
    string_offsets, at = {}, tree_size
    for _, name, _, _ in resources:
        if isinstance(name, str) and name not in string_offsets:
            string_offsets[name] = at
            at += 2 + 2 * len(name)
    entries_start = (at + 3) & ~3
    data_start = entries_start + 16 * len(resources)

    def directory(children):
        named = sum(1 for key, _ in children if isinstance(key, str))
        out = bytearray(struct.pack("<IIHHHH", 0, 0, 4, 0, named, len(children) - named))
        for key, target in children:
            out += struct.pack("<II", (string_offsets[key] | 0x80000000) if isinstance(key, str) else key, target)
        return out

    # The root, then every type's directory, then every name's language directory.
    types = sorted(by_type)
    items_of = {t: sorted(by_type[t], key=lambda item: (not isinstance(item[0], str), item[0])) for t in types}
    ordered = [item for t in types for item in items_of[t]]
    type_offsets, offset = {}, dir_size(len(types))
    for t in types:
        type_offsets[t] = offset
        offset += dir_size(len(items_of[t]))
    language_offsets = [offset + i * dir_size(1) for i in range(len(ordered))]
    tree += directory([(t, type_offsets[t] | 0x80000000) for t in types])
    index = 0
    for t in types:
        children = []
        for name, _, _ in items_of[t]:
            children.append((name, language_offsets[index] | 0x80000000))
            index += 1
        tree += directory(children)
    for i, (_, language, _) in enumerate(ordered):
        tree += directory([(language, entries_start + 16 * i)])
    for name, offset in sorted(string_offsets.items(), key=lambda kv: kv[1]):
        strings += struct.pack("<H", len(name)) + name.encode("utf-16-le")
    body = tree + strings
    body += b"\0" * (entries_start - len(body))
    at = data_start
    for _, _, data in ordered:
        entries += struct.pack("<IIII", va + at, len(data), 0, 0)
        blobs += data + b"\0" * (-len(data) % 8)
        at += len(data) + (-len(data) % 8)
    return bytes(body + entries + blobs)


def tiny_launcher(placeholder=PLACEHOLDER, with_relocations=True, resources_last=True, extra=b"",
                  with_package_resource=True, security=None, symbols=b"", icon=True):
    """A small PE32 GUI image: .text, .rsrc and (optionally) .reloc after it.

    security: (file offset, size) for the security directory entry, as a signature leaves it;
    symbols: a COFF symbol table (and string table) after the last section, as an unstripped link
    leaves it; icon: a two-image RT_GROUP_ICON "MAINICON" with its RT_ICON images 1 and 2.
    """
    file_align, section_align = 0x200, 0x1000
    align = lambda v, a: (v + a - 1) // a * a  # noqa: E731
    resources = [(16, 1, 0x409, b"VERSION-LIKE DATA" * 3)]
    if icon:
        resources += [(3, 1, 0x409, b"OLD ICON IMAGE ONE"), (3, 2, 0x409, b"OLD ICON IMAGE TWO"),
                      (14, "MAINICON", 0x409, struct.pack("<HHH", 0, 1, 2) +
                       struct.pack("<BBBBHHIH", 16, 16, 0, 0, 1, 32, 18, 1) +
                       struct.pack("<BBBBHHIH", 32, 32, 0, 0, 1, 32, 18, 2))]
    if with_package_resource:
        resources.append((RT_RCDATA, "MORVAPAK", 0x409, placeholder))
    text = b"\xC3" + b"\xCC" * 63
    relocations = struct.pack("<IIHH", 0x1000, 12, 0x3000, 0)
    rsrc_va = 0x3000 if not resources_last else 0x2000  # after .text (and .data)
    rsrc = _resource_section(rsrc_va, resources)
    layout = [(".text", text, 0x60000020)]
    if resources_last:
        layout.append((".rsrc", rsrc, 0xC0000040))  # writable, as the GNU linker leaves it
        if with_relocations:
            layout.append((".reloc", relocations, 0x42000040))
    else:
        layout = [(".text", text, 0x60000020), (".data", b"DATA" * 8, 0xC0000040), (".rsrc", rsrc, 0x40000040),
                  (".idata", b"IDATA" * 8, 0xC0000040)]
    headers_size = 0x400
    sections, va, ptr = [], 0x1000, headers_size
    for name, body, flags in layout:
        if name == ".rsrc":
            assert va == rsrc_va
        sections.append((name, body, flags, va, ptr))
        va += align(len(body), section_align)
        ptr += align(len(body), file_align)
    image_size = va
    directories = [(0, 0)] * 16
    for name, body, _, sva, _ in sections:
        if name == ".rsrc":
            directories[2] = (sva, len(body))
        if name == ".reloc":
            directories[5] = (sva, len(body))
    pe = 0x80
    out = bytearray(headers_size)
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, pe)
    out[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", out, pe + 4, 0x14C, len(sections), 0, 0, 0, 96 + 16 * 8, 0x0102)
    opt = pe + 24
    initialized = sum(align(len(b), file_align) for _, b, f, _, _ in sections if f & 0x40)
    struct.pack_into("<HBBIIIIII", out, opt, 0x10B, 2, 40, align(len(text), file_align), initialized, 0, 0x1000,
                     0x1000, 0x2000)
    struct.pack_into("<IIIHHHHHHIIIIHHIIIIII", out, opt + 28, 0x400000, section_align, file_align, 4, 0, 0, 0, 4, 0,
                     0, image_size, headers_size, 0, 2, 0x140, 0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
    for i, (rva, size) in enumerate(directories):
        struct.pack_into("<II", out, opt + 96 + 8 * i, rva, size)
    table = opt + 96 + 16 * 8
    for i, (name, body, flags, sva, sptr) in enumerate(sections):
        struct.pack_into("<8sIIIIIIHHI", out, table + 40 * i, name.encode(), len(body), sva,
                         align(len(body), file_align), sptr, 0, 0, 0, 0, flags)
    for name, body, flags, sva, sptr in sections:
        out += body + b"\0" * (align(len(body), file_align) - len(body))
    if security:
        directories[4] = security
        struct.pack_into("<II", out, opt + 96 + 8 * 4, *security)
    if symbols:
        struct.pack_into("<II", out, pe + 12, len(out), len(symbols) // 18)  # PointerToSymbolTable, NumberOfSymbols
        out += symbols
    out += extra
    struct.pack_into("<I", out, opt + 64, pe_checksum(bytes(out), opt + 64))
    return bytes(out)


VARIANTS = {
    "tiny.exe": {},
    "tiny-last.exe": {"with_relocations": False},
    "tiny-overlay.exe": {"extra": b"APPENDED DATA"},
    "tiny-not-last.exe": {"resources_last": False},
    "tiny-no-package.exe": {"with_package_resource": False},
    "tiny-no-icon.exe": {"icon": False},
    # A signature's directory entry with its certificate still there, and one whose certificate was cut off.
    "tiny-signed.exe": {"security": (0xC00, 0x18), "extra": b"\x18\0\0\0\0\x02\x02\0" + b"\0" * 16},
    "tiny-cut-certificate.exe": {"security": (0xC00, 0x18)},
    "tiny-unstripped.exe": {"symbols": b".file\0\0\0" + b"\0" * 10 + b"\4\0\0\0"},
}


def main():
    """pe_files.py FOLDER: writes the tiny launchers of VARIANTS into FOLDER."""
    import os
    import sys
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, options in VARIANTS.items():
        path = os.path.join(sys.argv[1], name)
        with open(path + ".part", "wb") as f:
            f.write(tiny_launcher(**options))
        os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
