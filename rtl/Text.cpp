// UTF-8 and code page 437 conversions for the UTF-16 String type.
#include "rtl/Text.h"

#include <algorithm>
#include <array>

#include "rtl/Exceptions.h"

namespace azip::rtl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Expects a code point that DecodeOne accepted, or the replacement character. Above 0xFFFF it
// writes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top bits give 0xD83D and low ten
// bits 0xDE00.
void AppendUtf16(String& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// DecodeOne: the code point of the well-formed sequence at data[i], advancing i past it; false
// (i unchanged) when the bytes there are not one well-formed sequence.
bool DecodeOne(const uint8_t* data, size_t size, size_t& i, char32_t& out) {
  const uint8_t lead = data[i];
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  }
  size_t length;
  char32_t c;
  // The smallest code point that needs this length; anything below it was encoded with more bytes
  // than necessary.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return false;  // a continuation byte or 0xF8..0xFF as a lead
  }
  // i is below size here, so the subtraction cannot wrap, and a sequence cut off by the end of the
  // data is refused before its bytes are read.
  if (size - i < length) return false;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = data[i + k];
    if (!IsContinuation(b)) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses what has the right shape but no valid value: C0 80 (overlong zero), ED A0 80 (the
  // surrogate 0xD800) and F4 90 80 80 (0x110000, past the last code point).
  if (c < minimum || c > kMaxCodePoint || IsHighSurrogate(c) || IsLowSurrogate(c)) return false;
  out = c;
  i += length;
  return true;
}

// Utf8FromUtf16: the UTF-8 bytes of a UTF-16 text, lone surrogates as U+FFFD, appended to `out`.
template <typename Bytes>
void Utf8FromUtf16(const String& text, Bytes& out) {
  // Each UTF-16 unit yields at least one byte, so this is exact for ASCII and a lower bound
  // otherwise.
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Joins the pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i then keeps the low half from being taken as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
    }
    using Unit = typename Bytes::value_type;
    if (c < 0x80) {
      // The casts go to the output's own element type because Utf8Encode and ToUtf8 pass different
      // containers.
      out.push_back(static_cast<Unit>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<Unit>(0xC0 | (c >> 6)));
      out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<Unit>(0xE0 | (c >> 12)));
      out.push_back(static_cast<Unit>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<Unit>(0xF0 | (c >> 18)));
      out.push_back(static_cast<Unit>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<Unit>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    }
  }
}

// The upper half of IBM PC code page 437; the lower half is ASCII (control codes included).
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// One row of the reverse table: a character and the code page byte, 0x80 or above, that stands for
// it.
struct Cp437Entry {
  char16_t text;
  uint8_t byte;
};

// The upper half sorted by character, for encoding by binary search.
constexpr std::array<Cp437Entry, 128> SortedCp437High() {
  std::array<Cp437Entry, 128> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = {kCp437High[i], static_cast<uint8_t>(0x80 + i)};
  // Cp437Encode's lower_bound relies on this ascending order by character.
  std::sort(table.begin(), table.end(), [](const Cp437Entry& a, const Cp437Entry& b) { return a.text < b.text; });
  return table;
}
constexpr std::array<Cp437Entry, 128> kCp437ByText = SortedCp437High();

// Written for characters the code page lacks, so encoding them cannot be undone.
constexpr uint8_t kCp437Default = '?';

}  // namespace

// Strict: one malformed sequence throws and no partial text is returned. The reservation suffices,
// since no sequence produces more UTF-16 units than it has bytes.
String Utf8Decode(const uint8_t* data, size_t size) {
  String out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    char32_t c;
    if (!DecodeOne(data, size, i, c)) throw EEncodingError();
    AppendUtf16(out, c);
  }
  return out;
}

String Utf8Decode(const TBytes& bytes) { return Utf8Decode(bytes.data(), bytes.size()); }

// Does not fail on lone surrogates but replaces them, so such a text does not come back unchanged
// from Utf8Decode.
TBytes Utf8Encode(const String& text) {
  TBytes out;
  Utf8FromUtf16(text, out);
  return out;
}

// Each byte has a character, so this cannot fail on its input, and the text has as many units as
// there were bytes.
String Cp437Decode(const uint8_t* data, size_t size) {
  String out(size, u'\0');
  for (size_t i = 0; i < size; ++i) out[i] = data[i] < 0x80 ? data[i] : kCp437High[data[i] - 0x80];
  return out;
}

String Cp437Decode(const TBytes& bytes) { return Cp437Decode(bytes.data(), bytes.size()); }

// Works unit by unit, so the result is as long as the text and a surrogate pair becomes two
// question marks.
TBytes Cp437Encode(const String& text) {
  TBytes out(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out[i] = static_cast<uint8_t>(c);
      continue;
    }
    auto found = std::lower_bound(kCp437ByText.begin(), kCp437ByText.end(), c,
                                  [](const Cp437Entry& e, char16_t t) { return e.text < t; });
    // lower_bound may stop at the next larger character or at the end, so only an exact match
    // counts. 0x00E9 is found with byte 0x82.
    out[i] = (found != kCp437ByText.end() && found->text == c) ? found->byte : kCp437Default;
  }
  return out;
}

// The lenient counterpart of Utf8Decode: a bad byte becomes U+FFFD and decoding resumes at the
// very next byte. E2 82 41 therefore gives two replacement characters and then the letter A.
String FromUtf8(std::string_view utf8) {
  const auto* data = reinterpret_cast<const uint8_t*>(utf8.data());
  String out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    if (!DecodeOne(data, utf8.size(), i, c)) {
      c = kReplacement;
      ++i;
    }
    AppendUtf16(out, c);
  }
  return out;
}

std::string ToUtf8(const String& text) {
  std::string out;
  Utf8FromUtf16(text, out);
  return out;
}

String Decimal(int64_t value) {
  // Digits by hand: the launcher links this file, and a formatted print would bring the C run-time's
  // formatter along.
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude,
  // 9223372036854775808, does not fit the signed type.
  uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Enough for the 20 digits of the largest uint64_t; the sign is kept apart.
  char16_t digits[20];
  size_t count = 0;
  // The body runs at least once, so 0 gives one digit. Digits come lowest first: 305 is stored as
  // 5, 0, 3 and read backwards below.
  do {
    digits[count++] = static_cast<char16_t>(u'0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  String out = negative ? u"-" : u"";
  while (count > 0) out.push_back(digits[--count]);
  return out;
}

}  // namespace azip::rtl
