// FrameTable: finds the entry of a call-frame table (the .eh_frame section the linker lays out) that
// describes the function holding a code address. The launcher's own frame registry
// (launcher/FrameRegistry.cpp) answers the unwinder with it when an exception passes a frame.
//
// A table is a run of entries up to one of length 0 (the terminator). Each entry is a 32-bit length,
// then that many bytes: a 32-bit id, 0 for a common information entry (CIE), else the distance from
// the id back to the CIE of a frame description entry (FDE). An FDE then holds its function's first
// address and its length, in the encoding that its CIE's augmentation names ('R'; a pointer of the
// target's size without one). Every field is little-endian, unaligned.
#pragma once

#include <cstdint>

// TFrameBases: what the unwinder is told with an FDE, laid out as libgcc's struct dwarf_eh_bases:
// the bases of text- and data-relative addresses (0 for a table registered without them, as the
// program's is) and the first address of the FDE's function.
struct TFrameBases {
  void* textBase;
  void* dataBase;
  void* function;
};

// FindFrameEntry: the FDE of the table at `table` whose function's range [first, first + length)
// holds pc, or null; `bases` is filled only when one is found. Addresses relative to their own field
// are taken from where the table lies in memory, text- and data-relative ones from 0 (as libgcc
// reads a table registered through __register_frame_info).
//
// Walks from `table` to the terminator and reads nothing at or past tableEnd: an entry that runs past
// tableEnd, or one in the 64-bit form (length 0xffffffff), ends the walk as the terminator does. It
// passes over CIEs, FDEs of functions the linker removed (first address 0 in the encoding's bits),
// and FDEs it cannot read: whose CIE lies outside the table or is no CIE, or whose CIE is of a
// version other than 1, 3 and 4 (4 with a pointer's address size and no segment selector), runs
// past its own end, has a letter other than 'P', 'L', 'S' between its augmentation's leading 'z'
// and 'R', or names an address encoding other than a pointer or 2, 4 or 8 bytes (unsigned or
// signed), from 0, from its own field or from the text or data base, or a pointer aligned to its
// size. An augmentation that does not start with 'z' leaves the addresses pointers.
const void* FindFrameEntry(const unsigned char* table, const unsigned char* tableEnd, uintptr_t pc,
                           TFrameBases& bases);
