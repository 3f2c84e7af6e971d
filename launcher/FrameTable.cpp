// FrameTable: a walk of the table from its start, as libgcc walks a table it has not sorted.
#include "launcher/FrameTable.h"

#include <cstddef>
#include <cstring>

namespace {

// The pointer encodings of the exception-handling tables (DW_EH_PE_*): the low four bits are the
// value's form, the next three what it counts from; the top bit says it points at the value.
constexpr uint8_t kFormMask = 0x0F;
constexpr uint8_t kFormPointer = 0x00;  // absptr: the target's pointer size
constexpr uint8_t kFormUleb128 = 0x01;
constexpr uint8_t kFormUdata2 = 0x02;
constexpr uint8_t kFormUdata4 = 0x03;
constexpr uint8_t kFormUdata8 = 0x04;
constexpr uint8_t kFormSleb128 = 0x09;
constexpr uint8_t kFormSdata2 = 0x0A;
constexpr uint8_t kFormSdata4 = 0x0B;
constexpr uint8_t kFormSdata8 = 0x0C;
constexpr uint8_t kBaseMask = 0x70;
constexpr uint8_t kBaseNone = 0x00;
constexpr uint8_t kBaseOwnField = 0x10;  // pcrel
constexpr uint8_t kBaseText = 0x20;      // textrel
constexpr uint8_t kBaseData = 0x30;      // datarel
constexpr uint8_t kAligned = 0x50;       // alone: a pointer at the next multiple of its size
constexpr uint8_t kIndirect = 0x80;

constexpr uint32_t kTerminatorLength = 0;
constexpr uint32_t kExtendedLength = 0xFFFFFFFF;  // the 64-bit form: a 64-bit length follows
constexpr int32_t kCieId = 0;

// TReader: reads fields from [here, end). A read that would pass end reads 0, moves to end and
// fails the reader; later reads fail too.
class TReader {
 public:
  TReader(const unsigned char* here, const unsigned char* end) : here_(here), end_(end) {}

  bool Ok() const { return ok_; }
  const unsigned char* Here() const { return here_; }
  size_t Left() const { return static_cast<size_t>(end_ - here_); }

  template <typename T>
  T Fixed() {
    T value{};
    if (Skip(sizeof(T))) std::memcpy(&value, here_ - sizeof(T), sizeof(T));
    return value;
  }

  uint8_t Byte() { return Fixed<uint8_t>(); }

  bool Skip(size_t count) {
    if (!ok_ || count > Left()) {
      ok_ = false;
      here_ = end_;
      return false;
    }
    here_ += count;
    return true;
  }

  // Leb128: an unsigned LEB128 number; bits past 64 are dropped.
  uint64_t Leb128() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      byte = Byte();
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (ok_ && (byte & 0x80) != 0);
    return value;
  }

  // SignedLeb128: a signed LEB128 number.
  int64_t SignedLeb128() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      byte = Byte();
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (ok_ && (byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }

  // Text: a string ended by a 0 byte, which must lie before end ("" when it does not).
  const char* Text() {
    const void* zero = ok_ ? std::memchr(here_, 0, Left()) : nullptr;
    if (zero == nullptr) {
      Skip(Left() + 1);
      return "";
    }
    const char* text = reinterpret_cast<const char*>(here_);
    here_ = static_cast<const unsigned char*>(zero) + 1;
    return text;
  }

  // Encoded: a value in the given encoding, without its base; false for a form not listed. The
  // aligned encoding moves to the next multiple of a pointer's size in memory first.
  bool Encoded(uint8_t encoding, uintptr_t& value) {
    if (encoding == kAligned) {
      Skip(-reinterpret_cast<uintptr_t>(here_) & (sizeof(void*) - 1));
      value = Fixed<uintptr_t>();
      return ok_;
    }
    switch (encoding & kFormMask) {
      case kFormPointer: value = Fixed<uintptr_t>(); break;
      case kFormUleb128: value = static_cast<uintptr_t>(Leb128()); break;
      case kFormUdata2: value = Fixed<uint16_t>(); break;
      case kFormUdata4: value = Fixed<uint32_t>(); break;
      case kFormUdata8: value = static_cast<uintptr_t>(Fixed<uint64_t>()); break;
      case kFormSleb128: value = static_cast<uintptr_t>(SignedLeb128()); break;
      case kFormSdata2: value = static_cast<uintptr_t>(intptr_t{Fixed<int16_t>()}); break;
      case kFormSdata4: value = static_cast<uintptr_t>(intptr_t{Fixed<int32_t>()}); break;
      case kFormSdata8: value = static_cast<uintptr_t>(Fixed<int64_t>()); break;
      default: return false;
    }
    return ok_;
  }

 private:
  const unsigned char* here_;
  const unsigned char* end_;
  bool ok_ = true;
};

// FixedWidth: the bytes of an address in an FDE encoding this walk takes, else 0.
size_t FixedWidth(uint8_t encoding) {
  if (encoding == kAligned) return sizeof(void*);
  if ((encoding & kIndirect) != 0) return 0;
  switch (encoding & kBaseMask) {
    case kBaseNone:
    case kBaseOwnField:
    case kBaseText:
    case kBaseData: break;
    default: return 0;
  }
  switch (encoding & kFormMask) {
    case kFormPointer: return sizeof(void*);
    case kFormUdata2:
    case kFormSdata2: return 2;
    case kFormUdata4:
    case kFormSdata4: return 4;
    case kFormUdata8:
    case kFormSdata8: return 8;
    default: return 0;
  }
}

// EntryBody: the bytes of the entry at `entry` after its length field, in body and bodyEnd; false
// for the terminator, an entry that runs past tableEnd, and one in the 64-bit form.
bool EntryBody(const unsigned char* entry, const unsigned char* tableEnd, const unsigned char*& body,
               const unsigned char*& bodyEnd) {
  TReader reader(entry, tableEnd);
  uint32_t length = reader.Fixed<uint32_t>();
  if (!reader.Ok() || length == kTerminatorLength || length == kExtendedLength || length > reader.Left())
    return false;
  body = reader.Here();
  bodyEnd = body + length;
  return true;
}

// CieAddressEncoding: how the FDEs of the CIE at `cie` encode their addresses; false when this is
// no CIE or one that the walk cannot read (see FindFrameEntry).
bool CieAddressEncoding(const unsigned char* cie, const unsigned char* tableEnd, uint8_t& encoding) {
  const unsigned char* body;
  const unsigned char* bodyEnd;
  if (!EntryBody(cie, tableEnd, body, bodyEnd)) return false;
  TReader reader(body, bodyEnd);
  if (reader.Fixed<int32_t>() != kCieId) return false;
  uint8_t version = reader.Byte();
  const char* augmentation = reader.Text();
  if (version != 1 && version != 3 && version != 4) return false;
  if (version == 4) {
    uint8_t addressSize = reader.Byte();
    uint8_t segmentSelectorSize = reader.Byte();
    if (addressSize != sizeof(void*) || segmentSelectorSize != 0) return false;
  }
  encoding = kFormPointer;
  // Without 'z' first no augmentation data follows, and so no 'R'.
  if (*augmentation != 'z') return reader.Ok();
  reader.Leb128();        // code alignment factor
  reader.SignedLeb128();  // data alignment factor
  if (version == 1)
    reader.Byte();  // return address register
  else
    reader.Leb128();
  uint64_t dataLength = reader.Leb128();
  if (!reader.Ok() || dataLength > reader.Left()) return false;
  TReader data(reader.Here(), reader.Here() + dataLength);
  for (const char* letter = augmentation + 1;; ++letter) {
    switch (*letter) {
      case 'R':  // the FDEs' address encoding
        encoding = data.Byte();
        return data.Ok() && FixedWidth(encoding) != 0;
      case 'P': {  // the personality routine: its encoding, then its address
        uint8_t personalityEncoding = data.Byte();
        uintptr_t personality;
        if (!data.Encoded(personalityEncoding & ~kIndirect, personality)) return false;
        break;
      }
      case 'L':  // the encoding of the FDEs' language-specific data
        data.Byte();
        break;
      case 'S':  // a signal frame: no data
        break;
      case '\0':
        return data.Ok();
      default:
        return false;
    }
  }
}

// FunctionRange: the FDE's function's first address, with its base, and its length.
bool FunctionRange(TReader& reader, uint8_t encoding, uintptr_t& first, uintptr_t& length) {
  const unsigned char* field = reader.Here();
  if (!reader.Encoded(encoding, first) || !reader.Encoded(encoding & kFormMask, length)) return false;
  // A zero stays zero (a removed function); text and data bases are 0.
  if (encoding != kAligned && (encoding & kBaseMask) == kBaseOwnField && first != 0)
    first += reinterpret_cast<uintptr_t>(field);
  return true;
}

}  // namespace

const void* FindFrameEntry(const unsigned char* table, const unsigned char* tableEnd, uintptr_t pc,
                           TFrameBases& bases) {
  const unsigned char* lastCie = nullptr;
  bool lastCieReadable = false;
  uint8_t encoding = kFormPointer;
  const unsigned char* body;
  const unsigned char* bodyEnd;
  for (const unsigned char* entry = table; EntryBody(entry, tableEnd, body, bodyEnd); entry = bodyEnd) {
    TReader reader(body, bodyEnd);
    auto cieDistance = reader.Fixed<int32_t>();
    if (!reader.Ok() || cieDistance == kCieId) continue;
    // The distance counts back from the id field; a CIE outside the table is never read.
    int64_t cieOffset = int64_t{body - table} - cieDistance;
    if (cieOffset < 0 || cieOffset >= int64_t{tableEnd - table}) continue;
    const unsigned char* cie = table + cieOffset;
    if (cie != lastCie) {
      lastCie = cie;
      lastCieReadable = CieAddressEncoding(cie, tableEnd, encoding);
    }
    uintptr_t first;
    uintptr_t length;
    if (!lastCieReadable || !FunctionRange(reader, encoding, first, length)) continue;
    // A function the linker removed keeps its FDE with a first address of 0, in as many bits as the
    // encoding holds.
    size_t width = FixedWidth(encoding);
    uintptr_t mask = width < sizeof(uintptr_t) ? (uintptr_t{1} << (8 * width)) - 1 : ~uintptr_t{0};
    if ((first & mask) == 0) continue;
    if (pc - first < length) {
      bases = TFrameBases{nullptr, nullptr, reinterpret_cast<void*>(first)};
      return entry;
    }
  }
  return nullptr;
}
