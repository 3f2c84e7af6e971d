// The PE32 reader and the resource replacement. Field offsets are those of the PE/COFF format:
// each read names its field.
#include "publish/PeResources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "publish/ByteFields.h"

namespace {

using bytefields::PutU16;
using bytefields::PutU32;
using bytefields::U16;
using bytefields::U32;

constexpr uint16_t kDosSignature = 0x5A4D;        // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;     // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint32_t kDosHeaderSize = 64;
// Four bytes of signature and twenty of file header.
constexpr uint32_t kCoffHeaderSize = 24;          // the PE signature and the file header
// ReadPeHeaders refuses a shorter optional header, which keeps its reads of the fixed fields
// within the buffer.
constexpr uint32_t kOptionalHeaderFixedSize = 96;  // PE32, before the data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxDataDirectories = 16;
constexpr uint32_t kResourceDirectorySize = 16;
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000;          // entry name is a string / entry is a directory
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kMinFileAlignment = 512;
constexpr uint32_t kMaxFileAlignment = 0x10000;
constexpr uint32_t kDataAlignment = 8;
constexpr int64_t kMaxImage = 0x7FFFFFFF;          // what a 32-bit process can map at most
constexpr int64_t kChecksumChunk = 0x100000;       // even, so no 16-bit word straddles two chunks
// Together with kMaxResourceBytes this bounds what ReadResources holds in memory, whatever counts
// and sizes the tree claims.
constexpr size_t kMaxResources = 4096;
constexpr int64_t kMaxResourceBytes = 64 << 20;

EPeFormatError Malformed(const String& what) { return EPeFormatError(u"Not a valid PE32 image: " + what); }


// ReadAt: exactly `count` bytes at `offset`, which must lie within the file.
TBytes ReadAt(rtl::TStream& file, int64_t fileSize, int64_t offset, int64_t count, const String& what) {
  // The count is compared with what is left behind the offset and not added to it, so no sum can
  // overflow. With a file of 100 bytes, offset 90 allows a count of 10 and refuses 11. The test
  // precedes the allocation, so a false count cannot ask for a huge buffer.
  if (offset < 0 || count < 0 || offset > fileSize || count > fileSize - offset) throw Malformed(what + u" lies outside the file");
  TBytes bytes(static_cast<size_t>(count));
  file.SetPosition(offset);
  file.ReadBuffer(bytes.data(), count);
  return bytes;
}

// Moves the stream's position, so code that goes on appending has to seek back to the end first.
void WriteU32At(rtl::TStream& file, int64_t offset, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 24)};
  file.SetPosition(offset);
  file.WriteBuffer(bytes, sizeof bytes);
}

void WriteZeros(rtl::TStream& file, int64_t count) {
  static const uint8_t zeros[4096] = {};
  for (; count > 0; count -= std::min<int64_t>(count, sizeof zeros)) file.WriteBuffer(zeros, std::min<int64_t>(count, sizeof zeros));
}

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }
// Rounds 0x1234 up to 0x1400 for an alignment of 0x200 and leaves exact multiples alone. The
// alignment must not be zero; ReadPeHeaders makes sure of that for the two it reads.
int64_t AlignUp(int64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Names are matched and sorted with the same folding, so two names that SameName calls equal are
// also neighbours after sorting.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool SameName(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// TResourceTree: reads the resource directory tree; offsets in it count from the tree's start.
class TResourceTree {
 public:
  // Keeps references to both arguments, so they must outlive the tree.
  TResourceTree(rtl::TStream& file, const TPeHeaders& headers) : file_(file), headers_(headers) {
    root_ = headers.DataDirectories.size() > kResourceDirectoryIndex ? headers.DataDirectories[kResourceDirectoryIndex] : TPeDataDirectory{};
    // Either no resource directory or an address in no section gives -1. Callers must ask Exists
    // first, since FileOffset uses this value as an index.
    section_ = root_.VirtualAddress == 0 ? -1 : headers.SectionOf(root_.VirtualAddress);
  }
  bool Exists() const { return section_ >= 0; }

  struct Entry {
    uint32_t Name;    // the id, or (with kHighBit) the offset of the name string
    uint32_t Target;  // the offset of a data entry, or (with kHighBit) of a subdirectory
  };

  std::vector<Entry> Directory(uint32_t offset) {
    const TBytes head = Read(offset, kResourceDirectorySize, u"a resource directory");
    // NumberOfNamedEntries, NumberOfIdEntries
    const uint32_t count = uint32_t{U16(head, 12)} + U16(head, 14);
    // The named and numbered entries form one table, named ones first. A count too large for the
    // section fails in Read.
    const TBytes table = Read(offset + kResourceDirectorySize, int64_t{count} * kResourceEntrySize, u"a resource directory");
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) entries.push_back({U32(table, i * 8), U32(table, i * 8 + 4)});
    return entries;
  }

  String NameString(uint32_t offset) {
    // Length in UTF-16 units, then the units.
    const uint16_t length = U16(Read(offset, 2, u"a resource name"), 0);
    const TBytes units = Read(offset + 2, int64_t{length} * 2, u"a resource name");
    String name;
    for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char16_t>(U16(units, i * 2)));
    return name;
  }

  TPeResourceData DataEntry(uint32_t offset) {
    const TBytes entry = Read(offset, kResourceDataEntrySize, u"a resource data entry");
    // OffsetToData (an RVA), Size, CodePage, Reserved
    return {FileOffset(offset, kResourceDataEntrySize, u"a resource data entry"), U32(entry, 0), U32(entry, 4), U32(entry, 8)};
  }

 private:
  int64_t FileOffset(uint32_t offset, int64_t count, const String& what) {
    const TPeSection& s = headers_.Sections[static_cast<size_t>(section_)];
    // The tree need not start at the section's first byte. With a root at 0x5010 in a section at
    // 0x5000 whose raw data is at 0x1800, tree offset 0x20 is 0x30 into the section and 0x1830 in
    // the file.
    const int64_t inSection = int64_t{root_.VirtualAddress} - s.VirtualAddress + offset;
    // Measured against the raw size and not the virtual one, because memory beyond the raw data
    // has no bytes in the file.
    if (inSection + count > s.SizeOfRawData) throw Malformed(what + u" lies outside the resource section");
    return int64_t{s.PointerToRawData} + inSection;
  }
  TBytes Read(uint32_t offset, int64_t count, const String& what) {
    return ReadAt(file_, headers_.FileSize, FileOffset(offset, count, what), count, what);
  }

  rtl::TStream& file_;
  const TPeHeaders& headers_;
  TPeDataDirectory root_;
  int section_ = -1;
};

// IdLess: the order of a resource directory's entries, which the system's lookup relies on: names
// first, compared as upper case, then numbers ascending.
bool IdLess(const TResourceId& a, const TResourceId& b) {
  // Exactly one of the two is a name here, and the name sorts first.
  if (a.Text.empty() != b.Text.empty()) return !a.Text.empty();
  if (a.Text.empty()) return a.Number < b.Number;
  return std::lexicographical_compare(a.Text.begin(), a.Text.end(), b.Text.begin(), b.Text.end(),
                                      [](char16_t x, char16_t y) { return AsciiUpper(x) < AsciiUpper(y); });
}


// TBuiltTree: a resource tree written for the start of a section at `sectionRva`, with every
// resource's data but the streamed one, whose data entry waits at StreamedEntry for Finish.
struct TBuiltTree {
  TBytes Bytes;
  size_t StreamedEntry = 0;
};

// Works in two passes: the first gives everything a place, the second writes into a buffer of the
// final size. The order is root directory, name directories, language directories, strings, data
// entries, data. The list is taken by value because it is sorted, and indices into the sorted list
// link the passes.
TBuiltTree BuildResourceTree(std::vector<TPeResource> resources, uint32_t sectionRva, const TResourceId& streamedType,
                             const TResourceId& streamedName) {
  // Sorting does more than meet the lookup's order: it brings equal types and names together, and
  // the grouping below compares only with the last group.
  std::stable_sort(resources.begin(), resources.end(), [](const TPeResource& a, const TPeResource& b) {
    if (!(a.Type == b.Type)) return IdLess(a.Type, b.Type);
    if (!(a.Name == b.Name)) return IdLess(a.Name, b.Name);
    return a.Language < b.Language;
  });
  // Level by level: the types, each type's names, each name's languages (resource indices).
  struct TName {
    TResourceId Id;
    std::vector<size_t> Languages;
  };
  struct TType {
    TResourceId Id;
    std::vector<TName> Names;
  };
  std::vector<TType> types;
  // The list's size stands for "not found", as no index can reach it.
  size_t streamed = resources.size();
  for (size_t i = 0; i < resources.size(); ++i) {
    const TPeResource& r = resources[i];
    if (types.empty() || !(types.back().Id == r.Type)) types.push_back({r.Type, {}});
    auto& names = types.back().Names;
    if (names.empty() || !(names.back().Id == r.Name)) names.push_back({r.Name, {}});
    auto& languages = names.back().Languages;
    // After the sort, two entries with the same three keys are neighbours, so comparing with the
    // last one finds every duplicate.
    if (!languages.empty() && resources[languages.back()].Language == r.Language)
      throw EPeFormatError(u"Two resources of one type, name and language");
    languages.push_back(i);
    if (r.Type == streamedType && r.Name == streamedName) streamed = i;
  }
  if (streamed == resources.size()) throw EPeFormatError(u"The new resources lack the one to replace");

  const auto directorySize = [](size_t entries) { return kResourceDirectorySize + entries * kResourceEntrySize; };
  // The root directory lies at 0, so the next level starts right behind it: with two types at 16 +
  // 2 * 8 = 32.
  size_t at = directorySize(types.size());
  std::vector<size_t> nameDirectories, languageDirectories;
  for (const TType& t : types) nameDirectories.push_back(at), at += directorySize(t.Names.size());
  // These offsets run on across all types without a break; nameNames below is filled in the same
  // order, so a single running index serves both.
  for (const TType& t : types)
    for (const TName& n : t.Names) languageDirectories.push_back(at), at += directorySize(n.Languages.size());
  std::vector<std::pair<const String*, size_t>> strings;  // each distinct name once
  // Adds a string on first use and moves the end of the laid-out part on. The stored pointers
  // refer to texts inside types, which must not grow any more. The comparison is exact, so
  // spellings that differ in case get strings of their own.
  const auto stringAt = [&](const String& text) {
    for (const auto& [known, offset] : strings)
      if (*known == text) return offset;
    strings.emplace_back(&text, at);
    // A 16-bit length and two bytes per unit: "MORVAPAK" takes 18 bytes. Sizes are even, so each
    // string starts at an even offset.
    at += 2 + 2 * text.size();
    return strings.back().second;
  };
  const auto entryName = [&](const TResourceId& id) -> uint32_t {
    return id.Text.empty() ? id.Number : static_cast<uint32_t>(stringAt(id.Text)) | kHighBit;
  };
  // Entry names first (they fix the strings' places), then the data entries and the data.
  std::vector<uint32_t> typeNames, nameNames;
  for (const TType& t : types) typeNames.push_back(entryName(t.Id));
  for (const TType& t : types)
    for (const TName& n : t.Names) nameNames.push_back(entryName(n.Id));
  // Can be computed only now, because entryName has been adding strings up to this point.
  const size_t entriesAt = static_cast<size_t>(AlignUp(static_cast<int64_t>(at), 4));
  size_t dataAt = entriesAt + resources.size() * kResourceDataEntrySize;
  std::vector<size_t> dataOffsets(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    // The streamed resource gets a data entry but no room for its data, which follows the finished
    // tree in the file.
    if (i == streamed) continue;
    dataAt = static_cast<size_t>(AlignUp(static_cast<int64_t>(dataAt), kDataAlignment));
    dataOffsets[i] = dataAt;
    dataAt += resources[i].Data.size();
  }

  TBuiltTree built;
  TBytes& b = built.Bytes;
  // Filling with zeros also settles the fields not written below, such as time stamps and reserved
  // words, and the gaps left by alignment.
  b.assign(dataAt, 0);
  // A directory: Characteristics, TimeDateStamp, MajorVersion, MinorVersion, NumberOfNamedEntries,
  // NumberOfIdEntries, then its entries (Name, OffsetToData).
  const auto directory = [&](size_t offset, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    size_t named = 0;
    // The high bit of the first field marks a named entry. The header gives only the two counts,
    // so this works because sorting has put the names first.
    for (const auto& e : entries) named += (e.first & kHighBit) != 0;
    PutU16(b, offset + 12, static_cast<uint32_t>(named));
    PutU16(b, offset + 14, static_cast<uint32_t>(entries.size() - named));
    for (size_t i = 0; i < entries.size(); ++i) {
      PutU32(b, offset + kResourceDirectorySize + i * kResourceEntrySize, entries[i].first);
      PutU32(b, offset + kResourceDirectorySize + i * kResourceEntrySize + 4, entries[i].second);
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> root;
  size_t nameIndex = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    // The high bit tells a reader that the offset leads to another directory; the language entries
    // below go without it, as they lead to data entries.
    root.emplace_back(typeNames[t], static_cast<uint32_t>(nameDirectories[t]) | kHighBit);
    std::vector<std::pair<uint32_t, uint32_t>> names;
    for (const TName& n : types[t].Names) {
      names.emplace_back(nameNames[nameIndex], static_cast<uint32_t>(languageDirectories[nameIndex]) | kHighBit);
      std::vector<std::pair<uint32_t, uint32_t>> languages;
      for (size_t i : n.Languages)
        languages.emplace_back(resources[i].Language, static_cast<uint32_t>(entriesAt + i * kResourceDataEntrySize));
      // A directory can be written before or after the ones it points to, since all offsets were
      // fixed in the first pass.
      directory(languageDirectories[nameIndex], languages);
      ++nameIndex;
    }
    directory(nameDirectories[t], names);
  }
  directory(0, root);
  for (const auto& [text, offset] : strings) {
    // Length in UTF-16 units, then the units.
    PutU16(b, offset, static_cast<uint32_t>(text->size()));
    for (size_t i = 0; i < text->size(); ++i) PutU16(b, offset + 2 + 2 * i, (*text)[i]);
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    // OffsetToData (an RVA), Size, CodePage, Reserved
    const size_t entry = entriesAt + i * kResourceDataEntrySize;
    PutU32(b, entry + 8, resources[i].CodePage);
    if (i == streamed) {
      // Address and size stay zero here. Finish fills them in once the data has been streamed and
      // its length is known.
      built.StreamedEntry = entry;
      continue;
    }
    // Data entries hold image addresses, while all other links in the tree count from its start:
    // offset 0x200 in a section at 0x5000 is stored as 0x5200.
    PutU32(b, entry, sectionRva + static_cast<uint32_t>(dataOffsets[i]));
    PutU32(b, entry + 4, static_cast<uint32_t>(resources[i].Data.size()));
    std::copy(resources[i].Data.begin(), resources[i].Data.end(), b.begin() + static_cast<ptrdiff_t>(dataOffsets[i]));
  }
  return built;
}

using rtl::Decimal;
String Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return rtl::FromUtf8(text);
}

// CheckSectionLayout: the sections as the loader maps them: each begins where the one before it
// ends (rounded up to SectionAlignment), the first after the headers, and all of them within
// SizeOfImage; an edit computes new addresses from these, so an overlap or a gap would carry on.
void CheckSectionLayout(const TPeHeaders& h) {
  int64_t expected = AlignUp(h.SizeOfHeaders, h.SectionAlignment);
  for (size_t i = 0; i < h.Sections.size(); ++i) {
    const TPeSection& s = h.Sections[i];
    const String name = u"section " + rtl::FromUtf8(s.Name);
    if (int64_t{s.VirtualAddress} + s.MappedSize() > 0xFFFFFFFF)
      throw Malformed(u"the VirtualSize of " + name + u" (" + Hex(s.VirtualSize) + u") overflows the address space");
    if (i > 0 && s.VirtualAddress <= h.Sections[i - 1].VirtualAddress)
      throw Malformed(name + u" at " + Hex(s.VirtualAddress) + u" is not in ascending order");
    if (s.VirtualAddress != expected)
      throw Malformed(name + u" at " + Hex(s.VirtualAddress) + u" is not adjacent to the one before it (it should start at " +
                      Hex(static_cast<uint32_t>(expected)) + u")");
    expected = AlignUp(int64_t{s.VirtualAddress} + s.MappedSize(), h.SectionAlignment);
    if (expected > h.SizeOfImage)
      throw Malformed(name + u" ends beyond SizeOfImage (" + Hex(h.SizeOfImage) + u")");
  }
}

}  // namespace

int64_t TPeHeaders::ImageEnd() const {
  int64_t end = SizeOfHeaders;
  // Sections without raw data are skipped, since they occupy no bytes and their file pointer says
  // nothing. The headers are the least an image can end with.
  for (const TPeSection& s : Sections)
    if (s.SizeOfRawData > 0) end = std::max(end, int64_t{s.PointerToRawData} + s.SizeOfRawData);
  return end;
}

int TPeHeaders::SectionOf(uint32_t rva) const {
  for (size_t i = 0; i < Sections.size(); ++i) {
    const TPeSection& s = Sections[i];
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.AddressedSize()) return static_cast<int>(i);
  }
  return -1;
}

TPeHeaders ReadPeHeaders(rtl::TStream& file) {
  TPeHeaders h;
  h.FileSize = file.Size();
  const TBytes dos = ReadAt(file, h.FileSize, 0, kDosHeaderSize, u"the DOS header");
  // e_magic, e_lfanew
  if (U16(dos, 0) != kDosSignature) throw Malformed(u"no MZ signature");
  const uint32_t peOffset = U32(dos, 0x3C);
  // The offset comes from the file and may be any 32-bit value; ReadAt refuses one whose header
  // would not fit.
  const TBytes coff = ReadAt(file, h.FileSize, peOffset, kCoffHeaderSize, u"the PE header");
  if (U32(coff, 0) != kPeSignature) throw Malformed(u"no PE signature");
  // NumberOfSections, SizeOfOptionalHeader
  const uint32_t sectionCount = U16(coff, 6);
  h.PointerToSymbolTable = U32(coff, 12);
  h.NumberOfSymbols = U32(coff, 16);
  const uint32_t optionalSize = U16(coff, 20);
  if (sectionCount == 0 || sectionCount > kMaxSections) throw Malformed(u"an unlikely number of sections");
  // The fields read below reach up to byte 96, and the buffer is only as long as the file's own
  // size field says.
  if (optionalSize < kOptionalHeaderFixedSize) throw Malformed(u"the optional header is too short");
  h.OptionalHeaderOffset = peOffset + kCoffHeaderSize;
  const TBytes opt = ReadAt(file, h.FileSize, h.OptionalHeaderOffset, optionalSize, u"the optional header");
  // The 64-bit format places several of the following fields elsewhere, so it is refused before
  // they are read.
  if (U16(opt, 0) != kPe32Magic) throw Malformed(u"not a 32-bit (PE32) image");
  h.SizeOfInitializedData = U32(opt, 8);
  h.SectionAlignment = U32(opt, 32);
  h.FileAlignment = U32(opt, 36);
  h.SizeOfImage = U32(opt, 56);
  h.SizeOfHeaders = U32(opt, 60);
  h.CheckSum = U32(opt, 64);
  // The count in the header is only a claim: it is cut to what the optional header has room for
  // and to sixteen. A size of 224 leaves (224 - 96) / 8 = 16 entries. Users of DataDirectories
  // must therefore check its size before they index it.
  const uint32_t directoryCount =
      std::min({U32(opt, 92), (optionalSize - kOptionalHeaderFixedSize) / 8, kMaxDataDirectories});  // NumberOfRvaAndSizes
  if (!IsPowerOfTwo(h.FileAlignment) || h.FileAlignment < kMinFileAlignment || h.FileAlignment > kMaxFileAlignment)
    throw Malformed(u"FileAlignment " + Decimal(h.FileAlignment) + u" is not a power of two from 512 to 65536");
  if (!IsPowerOfTwo(h.SectionAlignment) || h.SectionAlignment < h.FileAlignment)
    throw Malformed(u"SectionAlignment " + Decimal(h.SectionAlignment) + u" is not a power of two at least FileAlignment (" +
                    Decimal(h.FileAlignment) + u")");
  for (uint32_t i = 0; i < directoryCount; ++i)
    h.DataDirectories.push_back({U32(opt, kOptionalHeaderFixedSize + i * 8), U32(opt, kOptionalHeaderFixedSize + i * 8 + 4)});

  // The section table follows the optional header at its declared size, which need not be the
  // usual one.
  h.SectionTableOffset = h.OptionalHeaderOffset + optionalSize;
  const TBytes table = ReadAt(file, h.FileSize, h.SectionTableOffset, int64_t{sectionCount} * kSectionHeaderSize, u"the section table");
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const size_t at = i * kSectionHeaderSize;
    TPeSection s;
    // Name[8], VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, ..., Characteristics
    s.Name.assign(reinterpret_cast<const char*>(&table[at]), strnlen(reinterpret_cast<const char*>(&table[at]), 8));
    s.VirtualSize = U32(table, at + 8);
    s.VirtualAddress = U32(table, at + 12);
    s.SizeOfRawData = U32(table, at + 16);
    s.PointerToRawData = U32(table, at + 20);
    s.Characteristics = U32(table, at + 36);
    // Checked once here, so that later code can copy a section's raw data without asking again.
    if (s.SizeOfRawData > 0 && int64_t{s.PointerToRawData} + s.SizeOfRawData > h.FileSize)
      throw Malformed(u"the raw data of section " + rtl::FromUtf8(s.Name) + u" lies outside the file");
    h.Sections.push_back(std::move(s));
  }
  // Needs the complete table, as each section's place is derived from the one before it.
  CheckSectionLayout(h);
  return h;
}

std::optional<TPeResourceData> FindResourceData(rtl::TStream& file, const TPeHeaders& headers, uint16_t type,
                                                const String& name) {
  TResourceTree tree(file, headers);
  if (!tree.Exists()) return std::nullopt;
  // Three levels: type, name, language.
  std::optional<uint32_t> names;
  // The first match is kept. A numeric type has no high bit, so comparing with the 16-bit type
  // leaves named types out.
  for (const auto& entry : tree.Directory(0))
    if (!names && entry.Name == type && (entry.Target & kHighBit) != 0) names = entry.Target & ~kHighBit;
  if (!names) return std::nullopt;
  std::optional<uint32_t> languages;
  // Only string names are considered, and they are matched without regard to ASCII case, as
  // TResourceId does.
  for (const auto& entry : tree.Directory(*names))
    if (!languages && (entry.Name & kHighBit) != 0 && (entry.Target & kHighBit) != 0 &&
        SameName(tree.NameString(entry.Name & ~kHighBit), name))
      languages = entry.Target & ~kHighBit;
  if (!languages) return std::nullopt;
  const auto entries = tree.Directory(*languages);
  // A replacement rewrites a single data entry, so it would be unclear which language it should
  // change if there were several.
  if (entries.size() != 1)
    throw EPeFormatError(u"The resource " + name + u" is held in " + rtl::FromUtf8(std::to_string(entries.size())) +
                         u" languages; exactly one was expected");
  if ((entries[0].Target & kHighBit) != 0) throw Malformed(u"a resource tree deeper than three levels");
  return tree.DataEntry(entries[0].Target);
}

TBytes ReadResourceBytes(rtl::TStream& file, const TPeHeaders& headers, const TPeResourceData& data) {
  // The section is looked up afresh from the data's own address, because the data need not share
  // the section of the tree.
  const int index = headers.SectionOf(data.DataRva);
  if (index < 0) throw Malformed(u"resource data outside every section");
  const TPeSection& s = headers.Sections[static_cast<size_t>(index)];
  const int64_t inSection = int64_t{data.DataRva} - s.VirtualAddress;
  // Data reaching into the part that is only zero-filled in memory is refused, as the file has no
  // bytes for it.
  if (inSection + data.Size > s.SizeOfRawData) throw Malformed(u"resource data beyond its section's raw data");
  return ReadAt(file, headers.FileSize, s.PointerToRawData + inSection, data.Size, u"resource data");
}

bool TResourceId::operator==(const TResourceId& other) const {
  // A name and a number are never equal. Once there is text, Number plays no part.
  return Text.empty() ? other.Text.empty() && Number == other.Number : SameName(Text, other.Text);
}

std::vector<TPeResource> ReadResources(rtl::TStream& file, const TPeHeaders& headers) {
  std::vector<TPeResource> resources;
  TResourceTree tree(file, headers);
  // An image without resources gives an empty list and no error; callers that need a certain
  // resource must look for it.
  if (!tree.Exists()) return resources;
  int64_t bytes = 0;
  const auto idOf = [&](uint32_t name) {
    TResourceId id;
    if ((name & kHighBit) != 0) id.Text = tree.NameString(name & ~kHighBit);
    else id.Number = static_cast<uint16_t>(name);
    return id;
  };
  // Three levels: type, name, language; every level but the last holds directories.
  const auto subdirectory = [](uint32_t target) {
    if ((target & kHighBit) == 0) throw Malformed(u"a resource tree shallower than three levels");
    return target & ~kHighBit;
  };
  for (const auto& type : tree.Directory(0)) {
    for (const auto& name : tree.Directory(subdirectory(type.Target))) {
      for (const auto& language : tree.Directory(subdirectory(name.Target))) {
        if ((language.Target & kHighBit) != 0) throw Malformed(u"a resource tree deeper than three levels");
        if (resources.size() == kMaxResources) throw Malformed(u"more than 4096 resources");
        const TPeResourceData data = tree.DataEntry(language.Target);
        // Sizes are added up and tested before the bytes are read, so the limit also holds when
        // many entries point to the same large data.
        bytes += data.Size;
        if (bytes > kMaxResourceBytes) throw Malformed(u"resources of more than 64 MiB");
        resources.push_back({idOf(type.Name), idOf(name.Name), static_cast<uint16_t>(language.Name), data.CodePage,
                             ReadResourceBytes(file, headers, data)});
      }
    }
  }
  return resources;
}

uint32_t PeChecksum(rtl::TStream& file, const TPeHeaders& headers) {
  const int64_t size = file.Size();
  const int64_t field = headers.CheckSumOffset();
  TBytes buffer(static_cast<size_t>(std::min<int64_t>(size, kChecksumChunk)));
  uint64_t sum = 0;
  file.SetPosition(0);
  for (int64_t at = 0; at < size;) {
    const int64_t n = std::min<int64_t>(size - at, kChecksumChunk);
    file.ReadBuffer(buffer.data(), n);
    // Blanks the part of the checksum field that falls into this chunk. The bounds are the overlap
    // of two ranges, so a field split between chunks is handled, and in the other chunks the loop
    // does nothing.
    for (int64_t i = std::max<int64_t>(field, at); i < std::min(field + 4, at + n); ++i) buffer[static_cast<size_t>(i - at)] = 0;
    for (int64_t i = 0; i < n; i += 2) {
      // An odd last byte is taken as a word with a zero high byte. The bytes 01 02 03 give 0x0201
      // + 0x0003 = 0x0204, and the size of 3 added at the end makes 0x0207.
      sum += buffer[static_cast<size_t>(i)] | (i + 1 < n ? buffer[static_cast<size_t>(i + 1)] << 8 : 0);
      // The carry is added back at the low end, so 0xFFFF + 2 = 0x10001 becomes 2. This keeps the
      // sum small however long the file is.
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    at += n;
  }
  // The fold in the loop can itself leave 0x10000, so one more is needed to get down to 16 bits.
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The file's length is added after the last fold, so the result may use more than 16 bits and
  // changes whenever bytes are appended.
  return static_cast<uint32_t>(sum + static_cast<uint64_t>(size));
}

TResourceReplacement::TResourceReplacement(rtl::TStream& source, rtl::TStream& target, uint16_t type, const String& name)
    : TResourceReplacement(source, &target, type, name, nullptr) {}

TResourceReplacement::TResourceReplacement(rtl::TStream& source, rtl::TStream& target, uint16_t type, const String& name,
                                           std::vector<TPeResource> resources)
    : TResourceReplacement(source, &target, type, name, &resources) {}

void TResourceReplacement::Check(rtl::TStream& source, uint16_t type, const String& name) {
  // The temporary object makes the checks, returns before its first write because the target is
  // null, and is dropped at once. Finish must not be called on such an object.
  TResourceReplacement(source, nullptr, type, name, nullptr);
}

TResourceReplacement::TResourceReplacement(rtl::TStream& source, rtl::TStream* target, uint16_t type, const String& name,
                                           const std::vector<TPeResource>* resources)
    : source_(source), target_(target), headers_(ReadPeHeaders(source)), rebuilt_(resources != nullptr) {
  if (headers_.ImageEnd() != headers_.FileSize)
    throw EPeFormatError(u"The image has bytes after its last section (a signature or appended data)");
  if (headers_.DataDirectories.size() > kSecurityDirectoryIndex && headers_.DataDirectories[kSecurityDirectoryIndex].Size != 0)
    throw EPeFormatError(u"The image is signed");
  const auto found = FindResourceData(source, headers_, type, name);
  if (!found) throw EPeFormatError(u"The image has no resource " + name);
  old_ = *found;

  // The lookup above succeeded, so this directory exists and lies in a section; neither index
  // needs another test.
  const TPeDataDirectory& tree = headers_.DataDirectories[kResourceDirectoryIndex];
  resourceSection_ = headers_.SectionOf(tree.VirtualAddress);
  const auto last = static_cast<int>(headers_.Sections.size()) - 1;
  // New data makes the resource section grow, and whatever lies behind it has to move. Only a
  // relocation section can: one directory entry and its section header say where it is, and Finish
  // rewrites both. Any other section there is refused.
  if (resourceSection_ < last) {
    const TPeDataDirectory relocations = headers_.DataDirectories.size() > kRelocationDirectoryIndex
                                             ? headers_.DataDirectories[kRelocationDirectoryIndex]
                                             : TPeDataDirectory{};
    if (resourceSection_ != last - 1 || relocations.VirtualAddress == 0 || headers_.SectionOf(relocations.VirtualAddress) != last)
      throw EPeFormatError(u"The resource section is not the image's last section");
    relocationSection_ = last;
  }
  const TPeSection& r = headers_.Sections[static_cast<size_t>(resourceSection_)];
  const int64_t resourceRawEnd = int64_t{r.PointerToRawData} + r.SizeOfRawData;
  // The table's order alone is not enough, because the position in the file can differ from the
  // one in memory. The copy below takes everything before the resource section as one block and
  // would otherwise lose or cut a section.
  for (int i = 0; i <= last; ++i) {
    const TPeSection& s = headers_.Sections[static_cast<size_t>(i)];
    if (i == resourceSection_) continue;
    // Before it in memory and in the file; only the relocations after it, in both.
    const bool after = i == relocationSection_;
    const bool hasRaw = s.SizeOfRawData != 0;
    if (after ? (s.VirtualAddress < r.VirtualAddress || (hasRaw && s.PointerToRawData < resourceRawEnd))
              : (s.VirtualAddress > r.VirtualAddress || (hasRaw && int64_t{s.PointerToRawData} + s.SizeOfRawData > r.PointerToRawData)))
      throw EPeFormatError(u"The resource section is not the image's last section");
  }

  // Raw data beyond VirtualSize is alignment padding. With a VirtualSize of 0x1234 and 0x1400 raw
  // bytes, only 0x1234 are content.
  const uint32_t content = std::min(r.VirtualSize != 0 ? r.VirtualSize : r.SizeOfRawData, r.SizeOfRawData);
  // Only the content is copied when the tree is kept, so an entry in the padding would not be
  // there for Finish to change.
  if (old_.EntryFileOffset + kResourceDataEntrySize > int64_t{r.PointerToRawData} + content)
    throw Malformed(u"a resource data entry beyond its section's content");
  TBuiltTree built;
  if (rebuilt_) {
    built = BuildResourceTree(*resources, r.VirtualAddress, TResourceId{type, {}}, TResourceId{0, name});
    // The entry found in the source is of no more use: Finish has to write into the new tree,
    // which starts at the section's first raw byte.
    old_.EntryFileOffset = int64_t{r.PointerToRawData} + static_cast<int64_t>(built.StreamedEntry);
    dataOffset_ = static_cast<uint32_t>(AlignUp(static_cast<int64_t>(built.Bytes.size()), kDataAlignment));
  } else {
    // VirtualSize may exceed the raw data, so the larger value counts and the new data starts
    // behind everything the section maps. A size of 0x1234 gives an offset of 0x1238.
    dataOffset_ = static_cast<uint32_t>(AlignUp(std::max(r.VirtualSize, content), kDataAlignment));
  }
  dataStart_ = int64_t{r.PointerToRawData} + dataOffset_;
  if (!target_) return;

  source_.SetPosition(0);
  target_->SetPosition(0);
  if (rebuilt_) {
    // Takes the headers and the sections before this one. The old resource section is left out
    // entirely, since the new tree holds the data of all other resources.
    target_->CopyFrom(source_, r.PointerToRawData);
    target_->WriteBuffer(built.Bytes.data(), static_cast<int64_t>(built.Bytes.size()));
  } else {
    target_->CopyFrom(source_, int64_t{r.PointerToRawData} + content);
  }
  // Fills up to the aligned start and leaves the target exactly at DataStart, where the caller's
  // data must begin.
  WriteZeros(*target_, dataStart_ - target_->Position());
}

void TResourceReplacement::Finish() {
  rtl::TStream& target = *target_;
  // The size is whatever lies between DataStart and the current position. The caller must
  // therefore leave the stream at the end of the data, also after rewriting parts of it.
  const int64_t size = target.Position() - dataStart_;
  TPeSection& r = headers_.Sections[static_cast<size_t>(resourceSection_)];
  const int64_t oldRaw = r.SizeOfRawData;
  const int64_t virtualSize = int64_t{dataOffset_} + size;
  // A data offset of 0x1238 and 0x100000 bytes give a virtual size of 0x101238 and, for a
  // FileAlignment of 0x200, a raw size of 0x101400. In a section at 0x5000 with 0x1000 alignment,
  // the next free address is 0x107000.
  const int64_t raw = AlignUp(virtualSize, headers_.FileAlignment);
  int64_t imageEnd = AlignUp(int64_t{r.VirtualAddress} + virtualSize, headers_.SectionAlignment);
  int64_t fileEnd = r.PointerToRawData + raw;
  if (relocationSection_ >= 0) {
    const TPeSection& m = headers_.Sections[static_cast<size_t>(relocationSection_)];
    imageEnd += AlignUp(std::max(m.VirtualSize, m.SizeOfRawData), headers_.SectionAlignment);
    fileEnd += m.SizeOfRawData;
  }
  // Tested before the 64-bit values are narrowed for the header fields. A negative size means that
  // the position was moved back before DataStart.
  if (size < 0 || imageEnd > kMaxImage || fileEnd > kMaxImage)
    throw EPeFormatError(u"The resource data is too large for a 32-bit image");

  // Has to come before the header writes, which move the position it is computed from.
  WriteZeros(target, r.PointerToRawData + raw - target.Position());
  const uint32_t tableAt = headers_.SectionTableOffset;
  const auto sectionField = [&](int index, uint32_t offset, uint32_t value) {
    WriteU32At(target, tableAt + static_cast<uint32_t>(index) * kSectionHeaderSize + offset, value);
  };
  const auto directoryField = [&](int index, uint32_t offset, uint32_t value) {
    WriteU32At(target, headers_.OptionalHeaderOffset + kOptionalHeaderFixedSize + static_cast<uint32_t>(index) * 8 + offset, value);
  };

  if (relocationSection_ >= 0) {
    TPeSection& m = headers_.Sections[static_cast<size_t>(relocationSection_)];
    const auto newAddress = static_cast<uint32_t>(AlignUp(int64_t{r.VirtualAddress} + virtualSize, headers_.SectionAlignment));
    const auto newPointer = static_cast<uint32_t>(r.PointerToRawData + raw);
    // The constructor stopped short of this section, so its bytes still have to come from the
    // source, and from the old pointer, which is overwritten further down.
    source_.SetPosition(m.PointerToRawData);
    target.SetPosition(newPointer);
    target.CopyFrom(source_, m.SizeOfRawData);
    TPeDataDirectory& relocations = headers_.DataDirectories[kRelocationDirectoryIndex];
    // The table keeps its distance from the start of its section; only the section's address
    // changes.
    relocations.VirtualAddress = relocations.VirtualAddress - m.VirtualAddress + newAddress;
    directoryField(kRelocationDirectoryIndex, 0, relocations.VirtualAddress);
    m.VirtualAddress = newAddress;
    m.PointerToRawData = newPointer;
    sectionField(relocationSection_, 12, m.VirtualAddress);
    sectionField(relocationSection_, 20, m.PointerToRawData);
  }

  r.VirtualSize = static_cast<uint32_t>(virtualSize);
  r.SizeOfRawData = static_cast<uint32_t>(raw);
  r.Characteristics &= ~kScnMemWrite;
  sectionField(resourceSection_, 8, r.VirtualSize);
  sectionField(resourceSection_, 16, r.SizeOfRawData);
  sectionField(resourceSection_, 36, r.Characteristics);
  TPeDataDirectory& tree = headers_.DataDirectories[kResourceDirectoryIndex];
  // A rebuilt tree starts at the section's first byte, wherever the old one was. A kept tree has
  // not moved, so its address stays.
  if (rebuilt_) {
    tree.VirtualAddress = r.VirtualAddress;
    directoryField(kResourceDirectoryIndex, 0, tree.VirtualAddress);
  }
  // The directory is made to reach from the tree to the end of the new data, which belongs to it.
  tree.Size = static_cast<uint32_t>(int64_t{r.VirtualAddress} + virtualSize - tree.VirtualAddress);
  directoryField(kResourceDirectoryIndex, 4, tree.Size);
  // The resource's data entry: OffsetToData, Size.
  WriteU32At(target, old_.EntryFileOffset, r.VirtualAddress + dataOffset_);
  WriteU32At(target, old_.EntryFileOffset + 4, static_cast<uint32_t>(size));

  if ((r.Characteristics & kScnInitializedData) != 0) {
    // Only the growth is added, so the shares of other sections stay: from 0x1400 to 0x101400 raw
    // bytes, the total rises by 0x100000. The difference may also be negative.
    headers_.SizeOfInitializedData = static_cast<uint32_t>(headers_.SizeOfInitializedData + raw - oldRaw);
    WriteU32At(target, headers_.OptionalHeaderOffset + 8, headers_.SizeOfInitializedData);
  }
  headers_.SizeOfImage = static_cast<uint32_t>(imageEnd);
  WriteU32At(target, headers_.OptionalHeaderOffset + 56, headers_.SizeOfImage);
  // Must follow all other header writes, since any byte changed later would make the sum wrong.
  headers_.CheckSum = PeChecksum(target, headers_);
  WriteU32At(target, headers_.CheckSumOffset(), headers_.CheckSum);
  // The header writes have left the position near the start; a caller that appends data relies on
  // it being at the end.
  target.Seek(0, rtl::TSeekOrigin::soEnd);
}
