// The entry-name rules: the key under which each system names a target file, and the names Windows
// cannot hold or folds together (plain text rules, so tested natively too).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zip/AZip.h"
#include "ZipTestSupport.h"

using namespace azip;

using zipentry::FindWindowsNameProblems;
using zipentry::TargetNameKey;
using zipentry::TPathRules;

namespace {

// A raw name and the key expected for it under each rule set. Names with equal keys count as one
// target file.
struct KeyCase {
  const char* name;  // UTF-8
  const char* posix;
  const char* windows;
};

// Empty and "." elements vanish, and ".." takes away the element before it if there is one, so the
// four in "p/q/r/s/../../../../b" cancel s, r, q and p and leave "b". A backslash separates under
// both rule sets. Windows alone also drops dots and spaces at the end of an element and folds to
// capitals, turning "dir. /x " into "DIR/X"; "..." stays, though trimming would leave nothing of
// it.
constexpr KeyCase kKeyCases[] = {
    {"a.txt", "a.txt", "A.TXT"},
    {"img/Photo.bin", "img/Photo.bin", "IMG/PHOTO.BIN"},
    {"a/./b", "a/b", "A/B"},
    {"a//b", "a/b", "A/B"},
    {"./a/b/", "a/b", "A/B"},
    {"a\\b", "a/b", "A/B"},
    {"t.html.", "t.html.", "T.HTML"},
    {"dir. /x ", "dir. /x ", "DIR/X"},
    {"...", "...", "..."},
    {"a/../b", "b", "B"},
    {"a/b/../../c/", "c", "C"},
    {"p/q/r/s/../../../../b", "b", "B"},
    {"x/..", "", ""},
    {"a/./../b/..//c", "c", "C"},
    {"../b", "../b", "../B"},  // leads outside: refused when extracted, kept apart here
    {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},            // é -> É
    {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB",  // Cyrillic
     "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B"},
    {"\xCF\x83\xCE\xB1", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},  // Greek
    {"\xC4\x81\xC4\x83", "\xC4\x81\xC4\x83", "\xC4\x80\xC4\x82"},  // Latin Extended-A, every other unit
    {"\xEF\xBD\x81", "\xEF\xBD\x81", "\xEF\xBC\xA1"},              // fullwidth a -> A
    {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                          // sharp s has no one-unit capital
    {"", "", ""},
};

TEST(EntryNamesTest, TargetNameKeyUnderBothRuleSets) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    const String name = rtl::FromUtf8(c.name);
    EXPECT_EQ(rtl::ToUtf8(TargetNameKey(name, TPathRules::Posix)), c.posix);
    EXPECT_EQ(rtl::ToUtf8(TargetNameKey(name, TPathRules::Windows)), c.windows);
  }
}

// Every UTF-16 unit at once: how many change and a hash (FNV-1a) of all 65,536 results, as the
// case table gave them when it was generated from Unicode's data; a slip in how the table is
// stored or searched shows here even where no name above reaches.
TEST(EntryNamesTest, UpperCaseOfEveryUnit) {
  // The FNV-1a offset basis. Each step below takes in a whole 16-bit result, so a byte-wise FNV-1a
  // over the same data gives another value.
  uint32_t hash = 0x811C9DC5;
  int changed = 0;
  // The counter is wider than 16 bits because a char16_t would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const char16_t upper = zipentry::UpperCaseBmp(static_cast<char16_t>(unit));
    changed += upper != unit;
    hash = (hash ^ upper) * 0x01000193;
  }
  // The count alone would miss a unit mapped to the wrong capital, which the hash catches. A
  // deliberate change to the case table means recomputing both.
  EXPECT_EQ(changed, 1144);
  EXPECT_EQ(hash, 0x14E86A35u);
}

TEST(EntryNamesTest, ShortNameShapes) {
  struct TCase {
    const char* name;
    bool shortShape;
  };
  // One element of the right shape is enough, as in "PROGRA~1/readme.txt". Its base has at most 8
  // characters and ends in a tilde and digits, so "LONGFI~1" (8) passes and "LONGFIL~1" (9) does
  // not. The extension has at most 3, and a second dot rules the name out unless it is trailing,
  // as in "LONGFI~1.TXT.".
  constexpr TCase kCases[] = {
      {"LONGFI~1.TXT", true},  {"longfi~1.txt", true}, {"docs/PROGR~12", true}, {"PROGRA~1/readme.txt", true},
      {"A~1", true},           {"LO5F8D~1.HTM", true}, {"LONGFI~1.TXT.", true},  {"longfilename.txt", false},
      {"LONGFIL~.TXT", false}, {"LONG~1X.TXT", false}, {"LONGFIL~1.TXT", false}, {"LONGFI~1.HTML", false},
      {"A~1.B.C", false},      {"~/x", false},         {"", false},
  };
  for (const TCase& c : kCases) EXPECT_EQ(zipentry::HasShortNameShape(rtl::FromUtf8(c.name)), c.shortShape) << c.name;
}

struct ProblemCase {
  const char* title;
  std::vector<const char*> names;  // UTF-8
  // The names reported, each with its reason, in order.
  std::vector<std::pair<const char*, const char*>> problems;
};

// A name gets at most one problem, in the order of the names, and in a clash the later name is
// reported against the earlier. "A/d" passes in FoldersMerging because it repeats the spelling "A"
// that came first. In FirstProblemOnly "con" also folds with "CON", but the device reason wins.
const ProblemCase kProblemCases[] = {
    {"Ordinary", {"index.html", "img/a.png", "img/", "img/b.png", "Img2/a.png", "a b/c.d.e"}, {}},
    {"Devices",
     {"con.txt", "aux", "COM1", "dir/nul.html", "LPT9.x.y", "com\xC2\xB9", "console.txt", "com10"},
     {{"con.txt", "\"con.txt\" is a device name on Windows"},
      {"aux", "\"aux\" is a device name on Windows"},
      {"COM1", "\"COM1\" is a device name on Windows"},
      {"dir/nul.html", "\"nul.html\" is a device name on Windows"},
      {"LPT9.x.y", "\"LPT9.x.y\" is a device name on Windows"},
      {"com\xC2\xB9", "\"com\xC2\xB9\" is a device name on Windows"}}},
    {"Characters",
     {"a:b", "x?.html", "star*.html", "back\\slash.html", "q\"", "<a>", "p|q", "tab\t", "ok"},
     {{"a:b", "holds \":\", which Windows does not allow"},
      {"x?.html", "holds \"?\", which Windows does not allow"},
      {"star*.html", "holds \"*\", which Windows does not allow"},
      {"back\\slash.html", "holds \"\\\", which Windows does not allow"},
      {"q\"", "holds \"\"\", which Windows does not allow"},
      {"<a>", "holds \"<\", which Windows does not allow"},
      {"p|q", "holds \"|\", which Windows does not allow"},
      {"tab\t", "holds the control character U+0009, which Windows does not allow"}}},
    {"TrailingDotsAndSpaces",
     {"t.html", "t.html.", "dir /x", "../up"},
     {{"t.html.", "\"t.html.\" ends in a dot or a space, which Windows drops"},
      {"dir /x", "\"dir \" ends in a dot or a space, which Windows drops"},
      {"../up", "holds a \"..\" element"}}},
    {"CaseFolding",
     {"Page.html", "page.html", "img/Photo.bin", "IMG/photo.BIN", "x.bin", "x.bin"},
     {{"page.html", "is the same file as \"Page.html\" on Windows"},
      {"IMG/photo.BIN", "is the same file as \"img/Photo.bin\" on Windows"},
      {"x.bin", "is the same file as \"x.bin\" on Windows"}}},
    {"FoldersMerging",
     {"X/", "x/", "A/b", "a/c", "A/d"},
     {{"x/", "its folder \"x\" is the folder \"X\" of \"X/\" on Windows"},
      {"a/c", "its folder \"a\" is the folder \"A\" of \"A/b\" on Windows"}}},
    {"FileAndFolder",
     {"d", "d/", "D/x", "e/f", "E"},
     {{"d/", "is a file and a folder of one name on Windows with \"d\""},
      {"D/x", "is a file and a folder of one name on Windows with \"d\""},
      {"E", "is a file and a folder of one name on Windows with \"e/f\""}}},
    {"UnicodeCase",
     {"\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT"},
     {{"\xC3\x89T\xC3\x89.TXT", "is the same file as \"\xC3\xA9t\xC3\xA9.txt\" on Windows"}}},
    {"FirstProblemOnly",
     {"CON", "con"},
     {{"CON", "\"CON\" is a device name on Windows"}, {"con", "\"con\" is a device name on Windows"}}},
};

TEST(EntryNamesTest, WindowsNameProblems) {
  for (const ProblemCase& c : kProblemCases) {
    SCOPED_TRACE(c.title);
    std::vector<String> names;
    for (const char* name : c.names) names.push_back(rtl::FromUtf8(name));
    const auto problems = FindWindowsNameProblems(names);
    // ASSERT and not EXPECT, since the loop indexes both lists with one i. A differing count ends
    // the whole test, so later cases do not run.
    ASSERT_EQ(problems.size(), c.problems.size());
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(rtl::ToUtf8(problems[i].Name), c.problems[i].first);
      EXPECT_EQ(rtl::ToUtf8(problems[i].Reason), c.problems[i].second);
    }
  }
}

// A full archive's worth of names, with one pair that folds at the very end.
TEST(EntryNamesTest, SixtyFiveThousandNamesAreChecked) {
  std::vector<String> names;
  for (int i = 0; i < 65534; ++i)
    names.push_back(rtl::FromUtf8("folder" + std::to_string(i % 300) + "/sub/file" + std::to_string(i) + ".html"));
  // Name number 65,535, the most a 16-bit entry count can state. It folds with the name made at i
  // = 7, "folder7/sub/file7.html" (7 % 300 is 7), so the check must still know the first names at
  // the end of the list. The folders differ in case too, yet one problem is expected.
  names.push_back(u"FOLDER7/SUB/FILE7.HTML");
  const auto problems = FindWindowsNameProblems(names);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Name, u"FOLDER7/SUB/FILE7.HTML");
}

}  // namespace
