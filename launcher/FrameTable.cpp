// FrameTable: a walk of the table from its start, as libgcc walks a table it could not sort, with
// every read kept inside the table.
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
constexpr uint8_t kFormSigned = 0x08;  // with the forms above: sleb128, sdata2, sdata4, sdata8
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
constexpr uint32_t kCieId = 0;

// FormWidth: the bytes of a value of a fixed-size form, else 0.
size_t FormWidth(uint8_t form) {
  switch (form) {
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

// AddressWidth: the bytes of an FDE's addresses in an encoding this walk takes, else 0.
size_t AddressWidth(uint8_t encoding) {
  if (encoding == kAligned) return sizeof(void*);
  const uint8_t base = encoding & (kBaseMask | kIndirect);
  if (base != kBaseNone && base != kBaseOwnField && base != kBaseText && base != kBaseData) return 0;
  return FormWidth(encoding & kFormMask);
}

// TReader: reads fields from [here, end). A read that would pass end reads 0, moves to end and
// fails the reader; later reads fail too.
class TReader {
 public:
  TReader(const unsigned char* here, const unsigned char* end) : here_(here), end_(end) {}

  bool Ok() const { return ok_; }
  const unsigned char* Here() const { return here_; }
  size_t Left() const { return static_cast<size_t>(end_ - here_); }

  bool Skip(size_t count) {
    if (!ok_ || count > Left()) {
      ok_ = false;
      here_ = end_;
      return false;
    }
    here_ += count;
    return true;
  }

  // Number: a little-endian number of `width` bytes (at most 8), sign-extended when `isSigned`; of
  // a number wider than a pointer, the bits a pointer holds.
  uintptr_t Number(size_t width, bool isSigned = false) {
    if (!Skip(width)) return 0;
    uintptr_t value = 0;
    for (const unsigned char* byte = here_; byte != here_ - width;) value = value << 8 | *--byte;
    if (isSigned && width < sizeof value && (value >> (8 * width - 1)) != 0)
      value |= ~uintptr_t{0} << (8 * width);
    return value;
  }

  uint8_t Byte() { return static_cast<uint8_t>(Number(1)); }
  uint32_t Word() { return static_cast<uint32_t>(Number(4)); }

  // Leb128: a LEB128 number, sign-extended when `isSigned`; bits past a pointer's are dropped.
  uintptr_t Leb128(bool isSigned = false) {
    constexpr unsigned kBits = 8 * sizeof(uintptr_t);
    uintptr_t value = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      byte = Byte();
      if (shift < kBits) value |= uintptr_t{byte & 0x7Fu} << shift;
      shift += 7;
    } while (ok_ && (byte & 0x80) != 0);
    if (isSigned && shift < kBits && (byte & 0x40) != 0) value |= ~uintptr_t{0} << shift;
    return value;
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
      encoding = kFormPointer;
    }
    const uint8_t form = encoding & kFormMask;
    const bool isSigned = (form & kFormSigned) != 0;
    if (form == kFormUleb128 || form == kFormSleb128)
      value = Leb128(isSigned);
    else if (size_t width = FormWidth(form); width != 0)
      value = Number(width, isSigned);
    else
      return false;
    return ok_;
  }

 private:
  const unsigned char* here_;
  const unsigned char* end_;
  bool ok_ = true;
};

// EntryBody: the bytes of the entry at `entry` after its length field, in body and bodyEnd; false
// for the terminator, an entry that runs past tableEnd, and one in the 64-bit form.
bool EntryBody(const unsigned char* entry, const unsigned char* tableEnd, const unsigned char*& body,
               const unsigned char*& bodyEnd) {
  TReader reader(entry, tableEnd);
  uint32_t length = reader.Word();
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
  if (reader.Word() != kCieId) return false;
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
  reader.Leb128(true);    // data alignment factor
  if (version == 1)
    reader.Byte();  // return address register
  else
    reader.Leb128();
  uintptr_t dataLength = reader.Leb128();
  if (!reader.Ok() || dataLength > reader.Left()) return false;
  TReader data(reader.Here(), reader.Here() + dataLength);
  for (const char* letter = augmentation + 1;; ++letter) {
    switch (*letter) {
      case 'R':  // the FDEs' address encoding
        encoding = data.Byte();
        return data.Ok() && AddressWidth(encoding) != 0;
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
    uint32_t id = reader.Word();
    if (!reader.Ok() || id == kCieId) continue;
    // The distance counts back from the id field, signed; a CIE outside the table (before it: the
    // offset wraps) is never read.
    const auto distance = static_cast<uintptr_t>(intptr_t{static_cast<int32_t>(id)});
    const uintptr_t cieOffset = static_cast<uintptr_t>(body - table) - distance;
    if (cieOffset >= static_cast<uintptr_t>(tableEnd - table)) continue;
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
    size_t width = AddressWidth(encoding);
    uintptr_t mask = width < sizeof(uintptr_t) ? (uintptr_t{1} << (8 * width)) - 1 : ~uintptr_t{0};
    if ((first & mask) == 0) continue;
    if (pc - first < length) {
      bases = TFrameBases{nullptr, nullptr, reinterpret_cast<void*>(first)};
      return entry;
    }
  }
  return nullptr;
}
