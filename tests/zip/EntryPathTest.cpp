// Which entry names extraction takes as paths inside its target folder, under both rule sets (the
// Windows rules are plain text checks, so they are tested natively too).
#include <gtest/gtest.h>

#include "zip/ZipEntryPath.h"
#include "ZipTestSupport.h"

using namespace azip;

using zipentry::IsContainedEntryPath;
using zipentry::TPathRules;

namespace {

struct PathCase {
  const char* name;  // UTF-8, separators as extraction hands them over
  bool posix;        // inside under POSIX rules
  bool windows;      // inside under Windows rules
};

constexpr PathCase kPathCases[] = {
    {"", true, true},
    {"a.txt", true, true},
    {"docs/a/b.txt", true, true},
    {"docs/", true, true},
    {"a/../b.txt", true, true},
    {"./a//b.txt", true, true},
    {"..a/b..", true, true},
    {"file.", true, true},
    {"CONSOLE.txt", true, true},
    {"COM10", true, true},
    {"../outside.txt", false, false},
    {"a/../../outside.txt", false, false},
    {"..", false, false},
    {"/etc/passwd", false, false},
    {"C:x.txt", false, false},
    {"c:/x.txt", false, false},
    {"..\\outside.txt", true, false},
    {"\\\\server\\share\\x.txt", true, false},
    {"\\root.txt", true, false},
    {"a:b", false, false},
    {"ab:c", true, false},
    {"dir/file.txt:stream", true, false},
    {"CON", true, false},
    {"nul.txt", true, false},
    {"dir/Aux.tar.gz", true, false},
    {"prn ", true, false},
    {"COM1", true, false},
    {"lpt9.log", true, false},
    {"COM\xC2\xB9", true, false},
    {"CONIN$", true, false},
    {"...", true, false},
    {".. /x", true, false},
};

TEST(EntryPathTest, ContainmentUnderBothRuleSets) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.name);
    const String name = rtl::FromUtf8(c.name);
    EXPECT_EQ(IsContainedEntryPath(name, TPathRules::Posix), c.posix);
    EXPECT_EQ(IsContainedEntryPath(name, TPathRules::Windows), c.windows);
  }
}

}  // namespace
