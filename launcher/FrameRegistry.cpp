// FrameRegistry: the launcher's registry of call-frame tables, in place of libgcc's (its member
// unwind-dw2-fde, about 10.7 KB: on the first throw it sorts each table's entries, then searches
// them by halves). Throws are rare in the launcher, and its one table is walked from the start
// (launcher/FrameTable.h) for each frame an exception passes.
//
// crtbegin.o registers the program's .eh_frame before the static constructors run, through
// __register_frame_info (libgcc_s_dw2-1.dll's when that DLL is loaded already, which it never is in
// this statically linked program, else the definition linked in: this one), and removes it at exit
// through __deregister_frame_info. The unwinder asks _Unwind_Find_FDE for each frame. The functions
// keep libgcc's names and arguments; defining all three leaves libgcc's member out of the link.
//
// The tables are listed under one SRW lock: lookups share it, so worker threads throw at once;
// registering and removing take it alone. The lock and the list need no constructor, so they are
// ready for crtbegin.o's call, whenever it comes.
#include <windows.h>

#include <cstdint>
#include <new>

#include "launcher/FrameTable.h"
#include "rtl/win32/SrwLocks.h"

namespace {

// TRegisteredTable: a registered table and the end of what a walk through it may read. It lives in
// the storage the registrant passes, libgcc's struct object of six pointers (crtbegin.o's is static).
struct TRegisteredTable {
  const unsigned char* begin;
  const unsigned char* end;
  TRegisteredTable* next;
};
static_assert(sizeof(TRegisteredTable) <= 6 * sizeof(void*));

constinit SRWLOCK tablesLock = SRWLOCK_INIT;
constinit TRegisteredTable* tables = nullptr;

// TableEnd: where the image section that holds `table` ends (the table is the linker's .eh_frame
// section), else where the run of pages with the same access as its first one ends.
const unsigned char* TableEnd(const unsigned char* table) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(table, &region, sizeof region) == 0) return table;
  auto* regionEnd = static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
  if (region.Type != MEM_IMAGE) return regionEnd;
  auto* image = static_cast<const unsigned char*>(region.AllocationBase);
  auto* dosHeader = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  if (dosHeader->e_magic != IMAGE_DOS_SIGNATURE) return regionEnd;
  auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dosHeader->e_lfanew);
  if (headers->Signature != IMAGE_NT_SIGNATURE) return regionEnd;
  auto offset = static_cast<DWORD>(table - image);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
  for (WORD index = 0; index < headers->FileHeader.NumberOfSections; ++index, ++section) {
    if (offset >= section->VirtualAddress && offset - section->VirtualAddress < section->Misc.VirtualSize)
      return image + section->VirtualAddress + section->Misc.VirtualSize;
  }
  return regionEnd;
}

}  // namespace

extern "C" {

// __register_frame_info: adds the table at `begin` to the registry, in `storage`, which must stay
// until __deregister_frame_info. An empty table (its first length 0) is not added, as libgcc does.
void __register_frame_info(const void* begin, void* storage) {
  auto* table = static_cast<const unsigned char*>(begin);
  if (table == nullptr || *reinterpret_cast<const uint32_t*>(table) == 0) return;
  auto* entry = new (storage) TRegisteredTable{table, TableEnd(table), nullptr};
  azip::rtl::win32::TExclusiveLock lock(tablesLock);
  entry->next = tables;
  tables = entry;
}

// __deregister_frame_info: removes the table at `begin`; returns the storage it was registered in,
// null when it was not registered.
void* __deregister_frame_info(const void* begin) {
  azip::rtl::win32::TExclusiveLock lock(tablesLock);
  for (TRegisteredTable** link = &tables; *link != nullptr; link = &(*link)->next) {
    TRegisteredTable* entry = *link;
    if (entry->begin == begin) {
      *link = entry->next;
      return entry;
    }
  }
  return nullptr;
}

// _Unwind_Find_FDE: the FDE that covers pc in a registered table, with its bases; null when none.
const void* _Unwind_Find_FDE(void* pc, TFrameBases* bases) {
  azip::rtl::win32::TSharedLock lock(tablesLock);
  for (const TRegisteredTable* entry = tables; entry != nullptr; entry = entry->next) {
    if (const void* found = FindFrameEntry(entry->begin, entry->end, reinterpret_cast<uintptr_t>(pc), *bases))
      return found;
  }
  return nullptr;
}

}  // extern "C"
