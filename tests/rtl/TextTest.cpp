// Text encodings: strict UTF-8 decoding with its one error, lenient conversions for messages, and
// code page 437 in both directions without best-fit guesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Text.h"

using namespace azip;

namespace {

// Compares exact bytes with exact UTF-16 units in both directions, mostly from tables of named
// cases. The code page and rejection tables are gtest parameters, so each row runs and is reported
// as its own test, while the smaller tables are looped over inside one test. Byte strings are
// built from int lists, which lets character literals and values above 0x7F be mixed, each cut to
// its low eight bits. Strings hold char16_t units, so a character above U+FFFF counts as two in
// the expected values.
TBytes B(std::initializer_list<int> values) {
  TBytes bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// The name becomes the end of the gtest test name, so it must be unique within the table and made
// of letters and digits.
struct Cp437Case {
  const char* name;
  uint8_t byte;
  char16_t text;
};
// Where characters look alike the table pins one: 0xE1 is U+00DF, not the Greek beta, and 0xE6 is
// the micro sign U+00B5, not the Greek mu U+03BC. Bytes below 0x20 stay control characters, so
// 0x01 gives U+0001 and not a picture symbol.
constexpr Cp437Case kCp437Cases[] = {
    {"Ascii", 0x41, u'A'},          {"Nul", 0x00, u'\0'},           {"ControlCode", 0x01, u'\u0001'},
    {"Delete", 0x7F, u'\u007F'},    {"CCedilla", 0x80, u'\u00C7'},  {"UUmlaut", 0x81, u'\u00FC'},
    {"EAcute", 0x82, u'\u00E9'},    {"Peseta", 0x9E, u'\u20A7'},    {"Florin", 0x9F, u'\u0192'},
    {"ReversedNot", 0xA9, u'\u2310'}, {"LightShade", 0xB0, u'\u2591'}, {"BoxCross", 0xC5, u'\u253C'},
    {"FullBlock", 0xDB, u'\u2588'}, {"Alpha", 0xE0, u'\u03B1'},     {"SharpS", 0xE1, u'\u00DF'},
    {"Micro", 0xE6, u'\u00B5'},     {"Identical", 0xF0, u'\u2261'}, {"BulletOperator", 0xF9, u'\u2219'},
    {"MiddleDot", 0xFA, u'\u00B7'}, {"BlackSquare", 0xFE, u'\u25A0'}, {"NoBreakSpace", 0xFF, u'\u00A0'},
};

class Cp437Test : public testing::TestWithParam<Cp437Case> {};

TEST_P(Cp437Test, MapsBothWays) {
  const Cp437Case& c = GetParam();
  // Building the string by count keeps the Nul case one unit long instead of ending it at a
  // terminator.
  EXPECT_EQ(rtl::Cp437Decode(TBytes{c.byte}), String(1, c.text));
  EXPECT_EQ(rtl::Cp437Encode(String(1, c.text)), TBytes{c.byte});
}

INSTANTIATE_TEST_SUITE_P(Bytes, Cp437Test, testing::ValuesIn(kCp437Cases),
                         [](const testing::TestParamInfo<Cp437Case>& info) { return std::string(info.param.name); });

TEST(Cp437, EveryByteIsADistinctCharacterAndRoundTrips) {
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const String text = rtl::Cp437Decode(all);
  ASSERT_EQ(text.size(), 256u);
  // A set drops duplicates, so 256 members prove that no two bytes share a character, without
  // which encoding could not be the inverse of decoding.
  EXPECT_EQ(std::set<char16_t>(text.begin(), text.end()).size(), 256u);
  EXPECT_EQ(rtl::Cp437Encode(text), all);
}

// Each UTF-16 unit yields one byte, six in and six out here; the x shows that a miss does not
// disturb its neighbours.
TEST(Cp437, CharactersOutsideTheTableBecomeQuestionMarks) {
  // No best-fit: A-macron is not 'A', the euro sign and CJK have no byte, a surrogate pair is two units.
  EXPECT_EQ(rtl::Cp437Encode(u"\u0100\u20AC\u4E2Dx\U0001F600"), B({'?', '?', '?', 'x', '?', '?'}));
  EXPECT_EQ(rtl::Cp437Encode(u""), TBytes{});
}

struct BadUtf8Case {
  const char* name;
  TBytes bytes;
};

class Utf8RejectTest : public testing::TestWithParam<BadUtf8Case> {};

TEST_P(Utf8RejectTest, FailsWithTheEncodingError) {
  try {
    rtl::Utf8Decode(GetParam().bytes);
    // FAIL records the failure and returns, so the handler below does not see it. An exception of
    // an unrelated type leaves the test body and is reported by gtest.
    FAIL() << "decoded invalid UTF-8";
  } catch (const rtl::EEncodingError& e) {
    EXPECT_EQ(e.Message(), rtl::msg::kNoMapping);
    EXPECT_STREQ(e.what(), "No mapping for the Unicode character exists in the target multi-byte code page");
  }
}

// The overlong rows spell values that fit in fewer bytes: E0 80 AF would be U+002F and F0 8F BF BF
// would be U+FFFF. F4 90 80 80 would be U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8RejectTest,
    testing::Values(BadUtf8Case{"OverlongTwoBytes", B({0xC0, 0x80})}, BadUtf8Case{"OverlongSlash", B({0xC1, 0xBF})},
                    BadUtf8Case{"OverlongThreeBytes", B({0xE0, 0x80, 0xAF})},
                    BadUtf8Case{"OverlongFourBytes", B({0xF0, 0x8F, 0xBF, 0xBF})},
                    BadUtf8Case{"HighSurrogate", B({0xED, 0xA0, 0x80})},
                    BadUtf8Case{"LowSurrogate", B({0xED, 0xBF, 0xBF})},
                    BadUtf8Case{"EncodedSurrogatePair", B({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
                    BadUtf8Case{"AboveMaximum", B({0xF4, 0x90, 0x80, 0x80})},
                    BadUtf8Case{"FiveByteLead", B({0xF8, 0x88, 0x80, 0x80, 0x80})},
                    BadUtf8Case{"LeadF5", B({0xF5, 0x80, 0x80, 0x80})}, BadUtf8Case{"ByteFF", B({'a', 0xFF})},
                    BadUtf8Case{"LoneContinuation", B({'a', 0x80, 'b'})},
                    BadUtf8Case{"TruncatedAtEnd", B({'a', 0xE2, 0x82})},
                    BadUtf8Case{"TruncatedBeforeAscii", B({0xE2, 0x82, 'A'})},
                    BadUtf8Case{"TruncatedFourBytes", B({0xF0, 0x9F, 0x98})}),
    [](const testing::TestParamInfo<BadUtf8Case>& info) { return std::string(info.param.name); });

TEST(Utf8, DecodesWellFormedTextKeepingAByteOrderMark) {
  struct Case {
    const char* name;
    TBytes bytes;
    String text;
  };
  // Rows must be in shortest form, because the loop also encodes the text and expects the same
  // bytes back. The embedded NUL needs the explicit length 3, or the string would stop after the
  // a.
  const Case cases[] = {
      {"Empty", {}, u""},
      {"ByteOrderMarkKept", B({0xEF, 0xBB, 0xBF, 'A'}), u"\uFEFFA"},
      {"TwoByte", B({0xC3, 0xA9}), u"\u00E9"},
      {"ThreeByte", B({0xE4, 0xB8, 0xAD}), u"\u4E2D"},
      {"NonCharacterFFFF", B({0xEF, 0xBF, 0xBF}), u"\uFFFF"},
      {"FourByteBecomesPair", B({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {"Maximum", B({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF"},
      {"EmbeddedNul", B({'a', 0x00, 'b'}), String(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtl::Utf8Decode(c.bytes), c.text);
    EXPECT_EQ(rtl::Utf8Encode(c.text), c.bytes);
  }
}

TEST(Utf8, EncodingALoneSurrogateGivesTheReplacementCharacter) {
  EXPECT_EQ(rtl::Utf8Encode(String(1, char16_t(0xD800)) + u"x"), B({0xEF, 0xBF, 0xBD, 'x'}));
  EXPECT_EQ(rtl::Utf8Encode(u"x" + String(1, char16_t(0xDC00))), B({'x', 0xEF, 0xBF, 0xBD}));
}

TEST(Utf8, NarrowConversionsAreLenient) {
  EXPECT_EQ(rtl::FromUtf8("caf\xC3\xA9"), u"caf\u00E9");
  // Each bad byte gives its own U+FFFD: C0 and 80 make two, and the cut-off E2 82 makes two more,
  // not one for the whole sequence.
  EXPECT_EQ(rtl::FromUtf8("a\xC0\x80z\xE2\x82"), u"a\uFFFD\uFFFDz\uFFFD\uFFFD");
  EXPECT_EQ(rtl::ToUtf8(u"\u4E2D\U0001F600"), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(rtl::ToUtf8(String(1, char16_t(0xDBFF))), "\xEF\xBF\xBD");
}

TEST(Decimal, GivesTheDigitsOfEveryInt64) {
  struct TCase {
    int64_t value;
    const char16_t* text;
  };
  // INT64_MIN is the edge case: its magnitude, 9223372036854775808, does not fit in int64_t, so
  // negating the value before taking digits would overflow.
  const TCase cases[] = {{0, u"0"},
                         {7, u"7"},
                         {65535, u"65535"},
                         {-42, u"-42"},
                         {INT64_MAX, u"9223372036854775807"},
                         {INT64_MIN, u"-9223372036854775808"}};
  for (const TCase& c : cases) EXPECT_EQ(rtl::Decimal(c.value), c.text);
}

TEST(Exceptions, WhatIsTheUtf8FormOfTheMessage) {
  const rtl::Exception e(u"Cannot open file \"\u4E2D.txt\"");
  EXPECT_EQ(e.Message(), u"Cannot open file \"\u4E2D.txt\"");
  EXPECT_STREQ(e.what(), "Cannot open file \"\xE4\xB8\xAD.txt\"");
}

}  // namespace
