// The walk of a call-frame table behind the launcher's frame registry: on small tables written here
// (the address encodings and augmentations of a CIE, an address at, inside, at the end of and
// outside a function, several CIEs, the terminator, entries it must pass over, tables cut short;
// each in a buffer of its exact size, so that a sanitizer sees any read past the end), and on this
// program's own table, where it must answer as the toolchain's run-time answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/FrameTable.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <link.h>
#endif

namespace {

// TTableWriter: writes a table at `place`, keeping only its first `kept` bytes, or (no place) only
// counts its bytes. Offsets count from the table's start, which is aligned to a pointer's size, so
// the padding that an aligned value needs is the same when counting and when writing.
class TTableWriter {
 public:
  struct TFde {
    size_t offset;
    uintptr_t first;
  };

  explicit TTableWriter(unsigned char* place = nullptr, size_t kept = 0) : place_(place), kept_(kept) {}

  size_t Size() const { return size_; }
  const std::vector<TFde>& Fdes() const { return fdes_; }

  // Near: an address `offset` bytes from the table's start, for values relative to their own field.
  uintptr_t Near(intptr_t offset) const { return reinterpret_cast<uintptr_t>(place_) + offset; }

  void Byte(uint8_t value) { Raw(&value, 1); }
  void U32(uint32_t value) { Raw(&value, sizeof value); }
  void Text(const char* text) { Raw(text, std::strlen(text) + 1); }
  void Leb128(uint64_t value) {
    do {
      uint8_t byte = value & 0x7F;
      value >>= 7;
      Byte(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
  }
  // AlignToPointer: zero bytes up to the next multiple of a pointer's size.
  void AlignToPointer() {
    while (size_ % sizeof(void*) != 0) Byte(0);
  }

  // Value: `value` in one of the encodings FDEs use, from its own field when the encoding says so.
  void Value(uint8_t encoding, uintptr_t value) {
    if (encoding == 0x50) {
      AlignToPointer();
      encoding = 0x00;
    }
    if ((encoding & 0x70) == 0x10 && value != 0) value -= Near(static_cast<intptr_t>(size_));
    switch (encoding & 0x0F) {
      case 0x00: Fixed<uintptr_t>(value); break;
      case 0x02: Fixed<uint16_t>(value); break;
      case 0x03: Fixed<uint32_t>(value); break;
      case 0x04: Fixed<uint64_t>(value); break;
      case 0x0A: Fixed<int16_t>(value); break;
      case 0x0B: Fixed<int32_t>(value); break;
      case 0x0C: Fixed<int64_t>(value); break;
      default: Fixed<uint32_t>(value);  // encodings the walk refuses: any four bytes
    }
  }

  // BeginEntry, EndEntry: an entry's length field, filled in by EndEntry with what came after it.
  size_t BeginEntry() {
    size_t entry = size_;
    U32(0);
    return entry;
  }
  void EndEntry(size_t entry) {
    auto length = static_cast<uint32_t>(size_ - entry - 4);
    Patch(entry, &length, sizeof length);
  }

  // Cie: a CIE with code alignment 1, data alignment -4 and return address register 8 (as the
  // toolchain writes them; version 3 and 4 write the register as LEB128, here 136 in two bytes), the
  // augmentation and its data, and two instructions.
  size_t Cie(const char* augmentation, std::vector<uint8_t> data, uint8_t version = 1) {
    size_t entry = BeginEntry();
    U32(0);
    Byte(version);
    Text(augmentation);
    if (version == 4) {
      Byte(sizeof(void*));  // address size
      Byte(0);              // segment selector size
    }
    Leb128(1);
    Byte(0x7C);  // -4
    if (version == 1)
      Byte(8);
    else
      Leb128(136);
    if (augmentation[0] == 'z') {
      Leb128(data.size());
      for (uint8_t byte : data) Byte(byte);
    }
    for (uint8_t instruction : {0x0C, 0x04, 0x04, 0x88, 0x01}) Byte(instruction);
    EndEntry(entry);
    return entry;
  }

  // Fde: an FDE of the CIE at offset `cie` (outside the table too) for [first, first + length).
  void Fde(intptr_t cie, uint8_t encoding, uintptr_t first, uintptr_t length) {
    size_t entry = BeginEntry();
    fdes_.push_back({entry, first});
    U32(static_cast<uint32_t>(static_cast<intptr_t>(size_) - cie));
    Value(encoding, first);
    Value(encoding == 0x50 ? 0x00 : encoding & 0x0F, length);
    Leb128(0);  // no augmentation data
    for (uint8_t instruction : {0x41, 0x0E, 0x08}) Byte(instruction);
    EndEntry(entry);
  }

  void Terminator() { U32(0); }

 private:
  template <typename T>
  void Fixed(uintptr_t value) {
    auto field = static_cast<T>(value);
    Raw(&field, sizeof field);
  }
  void Raw(const void* bytes, size_t count) {
    Patch(size_, bytes, count);
    size_ += count;
  }
  void Patch(size_t offset, const void* bytes, size_t count) {
    auto* from = static_cast<const unsigned char*>(bytes);
    for (size_t index = 0; index < count; ++index) {
      if (place_ != nullptr && offset + index < kept_) place_[offset + index] = from[index];
    }
  }

  unsigned char* place_;
  size_t kept_;
  size_t size_ = 0;
  std::vector<TFde> fdes_;
};

using TWrite = void (*)(TTableWriter&);

// The addresses a query asks for: absolute, or from the table's start (for values relative to
// their own field).
struct TAddress {
  bool nearTable;
  intptr_t value;
};
constexpr TAddress At(uintptr_t address) { return {false, static_cast<intptr_t>(address)}; }
constexpr TAddress Near(intptr_t offset) { return {true, offset}; }
constexpr intptr_t kBehind = -0x10000;  // where functions given relative to their field lie

constexpr int kNone = -1;

struct TFrameCase {
  const char* name;
  TWrite write;
  TAddress pc;
  int fde;               // the FDE found, in the order written, or kNone
  size_t cut = 0;        // bytes taken off the table's end
  size_t keepOnly = 0;   // else, when not 0, the bytes kept from its start
};

// One pointer-sized FDE for [0x1000, 0x1100).
void PointerTable(TTableWriter& w) {
  size_t cie = w.Cie("zR", {0x00});
  w.Fde(cie, 0x00, 0x1000, 0x100);
  w.Terminator();
}

// Three FDEs of two CIEs, the third back with the first CIE.
void TwoCies(TTableWriter& w) {
  size_t pointers = w.Cie("zR", {0x00});
  w.Fde(pointers, 0x00, 0x1000, 0x100);
  size_t halves = w.Cie("zR", {0x02});
  w.Fde(halves, 0x02, 0x2000, 0x100);
  w.Fde(pointers, 0x00, 0x3000, 0x100);
  w.Terminator();
}

// An FDE for [0x1000, 0x1100) without a terminator.
void Unterminated(TTableWriter& w) {
  size_t cie = w.Cie("zR", {0x00});
  w.Fde(cie, 0x00, 0x1000, 0x100);
}

template <uint8_t kEncoding, uintptr_t kFirst>
void OneFde(TTableWriter& w) {
  size_t cie = w.Cie("zR", {kEncoding});
  w.Fde(cie, kEncoding, kFirst, 0x100);
  w.Terminator();
}

// An FDE relative to its own field, for [table - 0x10000, table - 0x10000 + 0x100).
template <uint8_t kEncoding>
void OwnFieldFde(TTableWriter& w) {
  size_t cie = w.Cie("zR", {kEncoding});
  w.Fde(cie, kEncoding, w.Near(kBehind), 0x100);
  w.Terminator();
}

// An FDE of [0x4000, 0x4100) for each augmentation, whose data says udata4.
template <char... kAugmentation>
void Augmented(TTableWriter& w) {
  static constexpr char augmentation[] = {kAugmentation..., '\0'};
  size_t cie = w.Cie(augmentation, {0x03});
  w.Fde(cie, 0x03, 0x4000, 0x100);
  w.Terminator();
}

template <uint8_t kVersion>
void Versioned(TTableWriter& w) {
  size_t cie = w.Cie("zR", {0x03}, kVersion);
  w.Fde(cie, 0x03, 0x4000, 0x100);
  w.Terminator();
}

const TFrameCase kFrameCases[] = {
    {"PointerAtStart", PointerTable, At(0x1000), 0},
    {"PointerInside", PointerTable, At(0x10FF), 0},
    {"PointerAtEnd", PointerTable, At(0x1100), kNone},
    {"PointerBelow", PointerTable, At(0xFFF), kNone},
    {"NoAugmentation",
     [](TTableWriter& w) {
       size_t cie = w.Cie("", {});
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
     },
     At(0x1080), 0},
    {"Udata2", OneFde<0x02, 0x1234>, At(0x1300), 0},
    {"Udata4", OneFde<0x03, 0x12345678>, At(0x12345700), 0},
    {"Udata8", OneFde<0x04, 0x12345678>, At(0x12345700), 0},
    {"Sdata2", OneFde<0x0A, 0x7000>, At(0x7080), 0},
    {"Sdata4", OneFde<0x0B, 0x7000000>, At(0x7000080), 0},
    {"Sdata2Negative", OneFde<0x0A, static_cast<uintptr_t>(-0x8000)>, At(static_cast<uintptr_t>(-0x7F80)), 0},
    {"TextRelativeFromZero", OneFde<0x23, 0x5000>, At(0x5080), 0},
    {"DataRelativeFromZero", OneFde<0x3B, 0x6000>, At(0x6080), 0},
    {"AlignedPointer",  // the CIE is 22 bytes long: the FDE's address lies 2 bytes past a multiple
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x50});
       w.Fde(cie, 0x50, 0x4000, 0x100);
       w.Terminator();
     },
     At(0x4080), 0},
    {"OwnFieldSdata4", OwnFieldFde<0x1B>, Near(kBehind), 0},
    {"OwnFieldSdata4AtEnd", OwnFieldFde<0x1B>, Near(kBehind + 0x100), kNone},
    {"OwnFieldUdata2",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x12});
       w.Fde(cie, 0x12, w.Near(0x8000), 0x100);
       w.Terminator();
     },
     Near(0x80FF), 0},
    {"PersonalityAndLsda",  // as the toolchain writes them: personality indirect, from its field
     [](TTableWriter& w) {
       size_t cie = w.Cie("zPLR", {0x9B, 0x10, 0x20, 0x30, 0x40, 0x1B, 0x1B});
       w.Fde(cie, 0x1B, w.Near(kBehind), 0x100);
       w.Terminator();
     },
     Near(kBehind + 0x10), 0},
    {"PersonalityUdata2",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zPR", {0x02, 0x34, 0x12, 0x03});
       w.Fde(cie, 0x03, 0x12345678, 0x100);
       w.Terminator();
     },
     At(0x12345678), 0},
    {"PersonalityAligned",
     [](TTableWriter& w) {
       size_t cie = w.BeginEntry();
       w.U32(0);
       w.Byte(1);
       w.Text("zPR");
       w.Leb128(1);
       w.Byte(0x7C);
       w.Byte(8);
       // The data: the encoding, zeros up to a multiple of a pointer's size, the pointer, 'R'.
       size_t padding = (sizeof(void*) - (w.Size() + 2) % sizeof(void*)) % sizeof(void*);
       w.Leb128(1 + padding + sizeof(void*) + 1);
       w.Byte(0x50);
       w.AlignToPointer();
       w.Value(0x00, 0x03030303);
       w.Byte(0x02);
       w.EndEntry(cie);
       w.Fde(cie, 0x02, 0x4000, 0x100);
       w.Terminator();
     },
     At(0x4000), 0},
    {"SignalFrameAfterR", Augmented<'z', 'R', 'S'>, At(0x4000), 0},
    {"SignalFrameBeforeR", Augmented<'z', 'S', 'R'>, At(0x4000), 0},
    {"UnknownLetterAfterR", Augmented<'z', 'R', 'X'>, At(0x4000), 0},
    {"UnknownLetterBeforeR", Augmented<'z', 'X', 'R'>, At(0x4000), kNone},
    {"Version3", Versioned<3>, At(0x4000), 0},
    {"Version4", Versioned<4>, At(0x4000), 0},
    {"Version2", Versioned<2>, At(0x4000), kNone},
    {"Version4OtherAddressSize",
     [](TTableWriter& w) {
       size_t cie = w.BeginEntry();
       w.U32(0);
       w.Byte(4);
       w.Text("zR");
       w.Byte(2);  // address size
       w.Byte(0);
       w.Leb128(1);
       w.Byte(0x7C);
       w.Leb128(8);
       w.Leb128(1);
       w.Byte(0x03);
       w.EndEntry(cie);
       w.Fde(cie, 0x03, 0x4000, 0x100);
       w.Terminator();
     },
     At(0x4000), kNone},
    {"FirstCie", TwoCies, At(0x1000), 0},
    {"SecondCie", TwoCies, At(0x20FF), 1},
    {"FirstCieAgain", TwoCies, At(0x3000), 2},
    {"BetweenFunctions", TwoCies, At(0x2100), kNone},
    {"AfterTerminator",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
       w.Fde(cie, 0x00, 0x2000, 0x100);
       w.Terminator();
     },
     At(0x2000), kNone},
    {"AfterLongForm",  // an entry whose length field says that a 64-bit length follows
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       w.U32(0xFFFFFFFF);
       for (uint32_t word : {8, 0, 0, 0}) w.U32(word);  // the length 8, then 8 bytes
       w.Fde(cie, 0x00, 0x2000, 0x100);
       w.Terminator();
     },
     At(0x2000), kNone},
    {"NoTerminatorFound", Unterminated, At(0x1000), 0},
    {"NoTerminatorNotFound", Unterminated, At(0x2000), kNone},
    {"CutInLastFde", Unterminated, At(0x1000), kNone, 1},
    {"CutInLengthField", PointerTable, At(0x1000), kNone, 6},
    {"CutInCie", PointerTable, At(0x1000), kNone, 0, 10},
    {"RemovedFunction", OneFde<0x00, 0>, At(0x10), kNone},
    {"RemovedFunctionUdata2", OneFde<0x02, 0>, At(0x10), kNone},
    {"RemovedFunctionOwnField", OneFde<0x1B, 0>, Near(0x40), kNone},  // 0 is not counted from the field
    {"EmptyFunction",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       w.Fde(cie, 0x00, 0x1000, 0);
       w.Terminator();
     },
     At(0x1000), kNone},
    {"CieBeforeTable",  // passed over; the next FDE is still found
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       w.Fde(-8, 0x00, 0x1000, 0x100);
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
     },
     At(0x1000), 1},
    {"CiePastTable",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       w.Fde(0x1000, 0x00, 0x1000, 0x100);
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
     },
     At(0x1000), 1},
    {"CieIsAnFde",
     [](TTableWriter& w) {
       size_t cie = w.Cie("zR", {0x00});
       size_t fde = w.Size();
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Fde(static_cast<intptr_t>(fde), 0x00, 0x2000, 0x100);
       w.Terminator();
     },
     At(0x2000), kNone},
    {"AugmentationNotEnded",
     [](TTableWriter& w) {
       size_t cie = w.BeginEntry();
       w.U32(0);
       w.Byte(1);
       for (char letter : {'z', 'R', 'R', 'R'}) w.Byte(letter);
       w.EndEntry(cie);
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
     },
     At(0x1000), kNone},
    {"AugmentationDataPastCie",
     [](TTableWriter& w) {
       size_t cie = w.BeginEntry();
       w.U32(0);
       w.Byte(1);
       w.Text("zR");
       w.Leb128(1);
       w.Byte(0x7C);
       w.Byte(8);
       w.Leb128(40);
       w.Byte(0x00);
       w.EndEntry(cie);
       w.Fde(cie, 0x00, 0x1000, 0x100);
       w.Terminator();
     },
     At(0x1000), kNone},
    {"IndirectEncoding", OneFde<0x9B, 0x1000>, At(0x1000), kNone},
    {"Leb128Encoding", OneFde<0x01, 0x1000>, At(0x1000), kNone},
    {"FunctionRelativeEncoding", OneFde<0x43, 0x1000>, At(0x1000), kNone},
    {"OmittedEncoding", OneFde<0xFF, 0x1000>, At(0x1000), kNone},
};

void PrintTo(const TFrameCase& c, std::ostream* out) { *out << c.name; }

class FrameTableTest : public testing::TestWithParam<TFrameCase> {};

TEST_P(FrameTableTest, FindsTheFdeOfTheAddress) {
  const TFrameCase& c = GetParam();
  TTableWriter counter;
  c.write(counter);
  size_t kept = c.keepOnly != 0 ? c.keepOnly : counter.Size() - c.cut;
  auto table = std::make_unique<unsigned char[]>(kept);
  TTableWriter writer(table.get(), kept);
  c.write(writer);
  uintptr_t pc = c.pc.nearTable ? writer.Near(c.pc.value) : static_cast<uintptr_t>(c.pc.value);

  void* untouched = reinterpret_cast<void*>(uintptr_t{0x5A5A});
  TFrameBases bases{untouched, untouched, untouched};
  const void* found = FindFrameEntry(table.get(), table.get() + kept, pc, bases);
  if (c.fde == kNone) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(bases.function, untouched);
    return;
  }
  const TTableWriter::TFde& expected = writer.Fdes().at(c.fde);
  EXPECT_EQ(found, table.get() + expected.offset);
  EXPECT_EQ(bases.function, reinterpret_cast<void*>(expected.first));
  EXPECT_EQ(bases.textBase, nullptr);
  EXPECT_EQ(bases.dataBase, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, FrameTableTest, testing::ValuesIn(kFrameCases),
                         [](const testing::TestParamInfo<TFrameCase>& info) { return std::string(info.param.name); });

// The toolchain's own lookup, which this program links (libgcc's name and arguments).
extern "C" const void* _Unwind_Find_FDE(void* pc, TFrameBases* bases);

// TOwnTable: this program's call-frame table, the end of what may be read of it, and its code.
struct TOwnTable {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  uintptr_t codeBegin = 0;
  uintptr_t codeEnd = 0;
};

#ifdef _WIN32
// The image's sections that hold the run-time's FDE of a function of this program (.eh_frame, whose
// name an image with symbols keeps in its string table, out of memory) and the function (.text).
TOwnTable OwnTable() {
  TOwnTable own;
  const auto function = reinterpret_cast<uintptr_t>(&FindFrameEntry);
  TFrameBases bases;
  const auto fde = reinterpret_cast<uintptr_t>(_Unwind_Find_FDE(reinterpret_cast<void*>(function), &bases));
  auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
  for (WORD index = 0; index < headers->FileHeader.NumberOfSections; ++index, ++section) {
    const unsigned char* start = image + section->VirtualAddress;
    const auto begin = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = begin + section->Misc.VirtualSize;
    if (fde >= begin && fde < end) {
      own.begin = start;
      own.end = start + section->Misc.VirtualSize;
    }
    if (function >= begin && function < end) {
      own.codeBegin = begin;
      own.codeEnd = end;
    }
  }
  return own;
}
#else
// The program's segments: the table that its .eh_frame_hdr points at (version 1, then the
// pointer's encoding, taken here as the linker writes it: 4 bytes from their own field), within
// the segment that holds it, and its code.
TOwnTable OwnTable() {
  TOwnTable own;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& own = *static_cast<TOwnTable*>(data);
        const unsigned char* header = nullptr;
        for (int index = 0; index < info->dlpi_phnum; ++index) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[index];
          auto start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_GNU_EH_FRAME) header = reinterpret_cast<const unsigned char*>(start);
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            own.codeBegin = start;
            own.codeEnd = start + segment.p_memsz;
          }
        }
        if (header == nullptr || header[0] != 1 || header[1] != 0x1B) return 1;
        int32_t distance;
        std::memcpy(&distance, header + 4, sizeof distance);
        own.begin = header + 4 + distance;
        for (int index = 0; index < info->dlpi_phnum; ++index) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[index];
          auto* start = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
          if (segment.p_type == PT_LOAD && own.begin >= start && own.begin < start + segment.p_memsz)
            own.end = start + segment.p_memsz;
        }
        return 1;  // the program comes first; its libraries are not asked
      },
      &own);
  return own;
}
#endif

TEST(FrameTableOwn, AnswersAsTheRunTimeOnThisProgram) {
  const TOwnTable own = OwnTable();
  ASSERT_NE(own.begin, nullptr);
  ASSERT_NE(own.end, nullptr);
  ASSERT_LT(own.codeBegin, own.codeEnd);
  // Compare: the walk's answer at pc against the run-time's; the first address of the function found,
  // else 0. The run-time's registry on Windows starts after the C start-up's own entries, which a
  // walk from the section's start finds too: there only its finds are compared.
  size_t compared = 0;
  auto compare = [&](uintptr_t pc) -> uintptr_t {
    std::ostringstream trace;
    trace << "pc 0x" << std::hex << pc;
    SCOPED_TRACE(trace.str());
    TFrameBases theirs{};
    TFrameBases ours{};
    const void* expected = _Unwind_Find_FDE(reinterpret_cast<void*>(pc), &theirs);
    const void* found = FindFrameEntry(own.begin, own.end, pc, ours);
#ifdef _WIN32
    if (expected == nullptr) return 0;
#endif
    EXPECT_EQ(found, expected);
    if (found == nullptr || found != expected) return 0;
    ++compared;
    EXPECT_EQ(ours.function, theirs.function);
    EXPECT_EQ(ours.textBase, theirs.textBase);
    EXPECT_EQ(ours.dataBase, theirs.dataBase);
    return reinterpret_cast<uintptr_t>(ours.function);
  };
  // Addresses spread over the code, and for each function found its first address and the one before.
  const uintptr_t step = (own.codeEnd - own.codeBegin) / 1000 + 1;
  for (uintptr_t pc = own.codeBegin; pc < own.codeEnd; pc += step) {
    if (uintptr_t first = compare(pc); first != 0) {
      compare(first);
      compare(first - 1);
    }
  }
  compare(reinterpret_cast<uintptr_t>(&FindFrameEntry));
  EXPECT_GT(compared, 1000u);
  TFrameBases bases{};
  EXPECT_EQ(FindFrameEntry(own.begin, own.end, 0, bases), nullptr);
  EXPECT_EQ(FindFrameEntry(own.begin, own.end, reinterpret_cast<uintptr_t>(own.begin), bases), nullptr);
}

}  // namespace
