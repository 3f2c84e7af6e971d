// Text: the UTF-16 string type of the whole system and the encodings between it and bytes.
//
// Launcher texts and paths are UTF-16 (`String`). Archive names and comments are bytes (`TBytes`),
// turned into text by UTF-8 or IBM PC code page 437.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Export.h"

namespace azip {

using String = std::u16string;
using TBytes = std::vector<uint8_t>;

namespace rtl {

// Utf8Decode: decodes `size` bytes of strict UTF-8. Overlong forms, surrogate code points, values
// above U+10FFFF and truncated sequences fail with EEncodingError "No mapping for the Unicode
// character exists in the target multi-byte code page"; nothing is replaced. A byte-order mark is
// kept as the first character. Empty input gives an empty text.
AZIP_API String Utf8Decode(const uint8_t* data, size_t size);
AZIP_API String Utf8Decode(const TBytes& bytes);

// Utf8Encode: the UTF-8 bytes of a text. A lone surrogate becomes U+FFFD. Never fails.
AZIP_API TBytes Utf8Encode(const String& text);

// Cp437Decode: every byte maps to one character (0x81 is u'\u00FC'). Never fails.
AZIP_API String Cp437Decode(const uint8_t* data, size_t size);
AZIP_API String Cp437Decode(const TBytes& bytes);

// Cp437Encode: one byte per UTF-16 unit; a character code page 437 lacks becomes '?'. Never fails.
AZIP_API TBytes Cp437Encode(const String& text);

// Conversions between String and narrow UTF-8 text, for messages, literals and POSIX file names.
// Lenient: invalid UTF-8 input becomes U+FFFD, lone surrogates become U+FFFD.
AZIP_API String FromUtf8(std::string_view utf8);
AZIP_API std::string ToUtf8(const String& text);

// Decimal: the number in decimal digits, a "-" before a negative one ("65535"), for messages.
AZIP_API String Decimal(int64_t value);

}  // namespace rtl
}  // namespace azip
