// The launcher forms: an appended launcher is the launcher's bytes, the archive and its trailer; a
// resource launcher's resource is the archive from its first byte, padded to 1 MiB when smaller
// with the gap before the directory (our reader opens it and reads every entry); refused
// launchers; the title written into execonfig.xml in the form the launcher reads.
#include <gtest/gtest.h>

#include "publish/LauncherPackage.h"
#include "publish/PeResources.h"
#include "rtl/Files.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"

using namespace azip;

namespace {

// Copies byte for byte with no change of encoding, so a test can pass text that is not valid
// UTF-8. A literal ends at its first zero byte, as it becomes a std::string first.
TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }
std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

String Fixture(const char* name) { return rtl::PathCombine(rtl::FromUtf8(BRISOLT_PE_FIXTURES), rtl::FromUtf8(name)); }

// Reads four bytes, lowest first, with no range check: the caller must have at + 4 bytes. The top
// byte is cast before the shift because 0xF5, as in the trailer's marker, shifted by 24 does not
// fit a signed int.
uint32_t U32(const TBytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24; }

// An archive of `entries` read back by our reader: names and contents.
std::vector<std::pair<String, TBytes>> Entries(const TBytes& archiveBytes) {
  // The stream reads from the caller's bytes in place, so they must stay unchanged until the
  // entries are read.
  rtl::TReadOnlyMemoryStream stream(archiveBytes.data(), static_cast<int64_t>(archiveBytes.size()));
  TZipFile archive;
  archive.Open(stream, zmRead);
  std::vector<std::pair<String, TBytes>> entries;
  // Entries are collected in archive order, so comparing the result with ExpectedEntries checks
  // the order as well as names and contents.
  for (int i = 0; i < archive.FileCount(); ++i) {
    TBytes content;
    archive.Read(i, content);
    entries.emplace_back(archive.GetFileName(i), content);
  }
  return entries;
}

// The launcher's bytes before packing are kept beside the output, so that a test can compare the
// two images.
struct Packed {
  TBytes launcher;
  TBytes output;
  TPublishResult result;
};

// Runs the whole path for one form: plan a folder of three files, check the launcher, write the
// output. The folder has to live until WriteLauncher returns, as the plan refers to its files. The
// size and count in the result are checked here, for each test that packs.
Packed Pack(const std::string& bigFile, TPackageForm form) {
  testsupport::ScratchFolder folder;
  folder.Write("Corvella.exe", "viewer");
  folder.Write("execonfig.xml", "<config><title><![CDATA[Book]]></title></config>");
  folder.Write("data/big.bin", bigFile);
  TPackOptions options;
  // Stored entries make the archive grow byte for byte with bigFile. The sizes in ResourceFormTest
  // depend on this; deflated, a run of one letter would shrink to almost nothing.
  options.Store = true;
  options.FirstNames = {u"execonfig.xml", u"Corvella.exe"};
  const TPackPlan plan = PlanFolder(folder.Path(), options);
  Packed packed;
  packed.launcher = ReadFile(Fixture("tiny.exe"));
  // This stream is a view of packed.launcher, so that vector must not be changed before
  // WriteLauncher is done.
  rtl::TReadOnlyMemoryStream launcher(packed.launcher.data(), static_cast<int64_t>(packed.launcher.size()));
  CheckLauncher(launcher, form);
  rtl::TBytesStream output;
  packed.result = WriteLauncher(launcher, plan, form, output);
  packed.output = output.Bytes();
  EXPECT_EQ(packed.result.OutputSize, static_cast<int64_t>(packed.output.size()));
  EXPECT_EQ(packed.result.EntryCount, 3);
  return packed;
}

// The order is that of FirstNames in Pack, then the remaining file.
const std::vector<std::pair<String, TBytes>> ExpectedEntries(const std::string& bigFile) {
  return {{u"execonfig.xml", Bytes("<config><title><![CDATA[Book]]></title></config>")},
          {u"Corvella.exe", Bytes("viewer")},
          {u"data/big.bin", Bytes(bigFile)}};
}

TEST(LauncherPackageTest, AppendedIsLauncherArchiveTrailer) {
  const std::string big(5000, 'x');
  const Packed packed = Pack(big, pfAppended);
  const TBytes& out = packed.output;
  rtl::TReadOnlyMemoryStream view(out.data(), static_cast<int64_t>(out.size()));
  const TPeHeaders headers = ReadPeHeaders(view);
  // The checksum is worked out over the whole output, so it has to be set after the archive and
  // the trailer are in place.
  EXPECT_EQ(headers.CheckSum, PeChecksum(view, headers)) << "the checksum covers the package and trailer";
  // The trailer is the last 8 bytes: the archive's length, then this marker, both lowest byte
  // first.
  EXPECT_EQ(U32(out, out.size() - 4), 0xF5F6F7F8u);
  const uint32_t length = U32(out, out.size() - 8);
  EXPECT_EQ(length, packed.result.PackageSize);
  // The archive is cut out below by these same offsets, so a wrong length must end the test here
  // rather than give a bad range.
  ASSERT_EQ(headers.ImageEnd() + length + 8, static_cast<int64_t>(out.size())) << "the edited image, the archive, the trailer";
  // The appended form leaves the package resource with the bytes it had in the launcher; the
  // archive goes behind the image instead. Both images are searched, since the resource may lie at
  // another offset after the edit.
  const auto placeholder = FindResourceData(view, headers, kRtRcData, kPackageResource);
  ASSERT_TRUE(placeholder.has_value());
  rtl::TReadOnlyMemoryStream original(packed.launcher.data(), static_cast<int64_t>(packed.launcher.size()));
  const TPeHeaders originalHeaders = ReadPeHeaders(original);
  EXPECT_EQ(ReadResourceBytes(view, headers, *placeholder),
            ReadResourceBytes(original, originalHeaders, *FindResourceData(original, originalHeaders, kRtRcData, kPackageResource)))
      << "the placeholder stays";
  // From the end of the image up to the trailer. The 8 trailer bytes must go, or the zip's end
  // record would not be last.
  const TBytes archive(out.begin() + headers.ImageEnd(), out.end() - 8);
  EXPECT_EQ(Entries(archive), ExpectedEntries(big));
  // An end record without a comment is 22 bytes long and starts with this signature, so finding it
  // 22 bytes from the end shows that nothing follows it.
  EXPECT_EQ(U32(archive, archive.size() - 22), 0x06054B50u) << "the end record is the last record";
}

// The parameter is the size of "data/big.bin", which decides whether the archive reaches 1 MiB
// without padding.
class ResourceFormTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ResourceFormTest, ResourceIsTheArchiveFromItsFirstByte) {
  const std::string big(GetParam(), 'y');
  const Packed packed = Pack(big, pfResource);
  rtl::TReadOnlyMemoryStream view(packed.output.data(), static_cast<int64_t>(packed.output.size()));
  const TPeHeaders headers = ReadPeHeaders(view);
  const TBytes resource = ReadResourceBytes(view, headers, *FindResourceData(view, headers, kRtRcData, kPackageResource));
  // PackageSize counts the padding in this form, as it equals the size of the resource.
  EXPECT_EQ(static_cast<int64_t>(resource.size()), packed.result.PackageSize);
  EXPECT_GE(static_cast<int64_t>(resource.size()), kResourcePackageThreshold);
  EXPECT_EQ(U32(resource, 0), 0x04034B50u) << "a local header first";
  EXPECT_EQ(Entries(resource), ExpectedEntries(big));
  // This compares the size of one file, not of the archive, with 1 MiB. It holds because no tested
  // size lies in the narrow range just below 1 MiB where the headers and small files would lift
  // the archive over it.
  EXPECT_EQ(packed.result.Padding > 0, GetParam() < 0x100000);
  if (packed.result.Padding > 0) {
    EXPECT_EQ(static_cast<int64_t>(resource.size()), kResourcePackageThreshold);
    // The directory's offset is at byte 16 of the 22-byte end record, thus 6 bytes before the end.
    // It must point past the padding, so the zeros are looked for in the Padding bytes right
    // before it.
    const uint32_t directory = U32(resource, resource.size() - 22 + 16);
    EXPECT_TRUE(std::all_of(resource.begin() + directory - packed.result.Padding, resource.begin() + directory,
                            [](uint8_t b) { return b == 0; }))
        << "zeros just before the directory";
  }
  EXPECT_EQ(headers.CheckSum, PeChecksum(view, headers));
}

// Around the threshold: an empty file, a small one, one just below, one at 1 MiB and one of 3 MiB.
// Zip records without extra fields take 324 bytes here and the two small files 54, so 400 below
// leaves the archive 22 bytes short of 1 MiB. Adding a file or lengthening a name in Pack can
// upset this. Test names may hold letters and digits, hence "Bytes" and the number.
INSTANTIATE_TEST_SUITE_P(Sizes, ResourceFormTest, ::testing::Values(0, 1000, 0x100000 - 400, 0x100000, 3 << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "Bytes" + std::to_string(info.param); });

TEST(LauncherPackageTest, PaddingNeedsAnArchiveWithoutComment) {
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Bytes("x"), u"a.txt");
    // The comment is stored behind the fixed 22 bytes of the end record, so the record is no
    // longer found at that distance from the end.
    archive.SetComment(u"note");
    archive.Close();
  }
  testsupport::ExpectThrows<EPublishError>([&] { PadBeforeDirectory(stream, 0, stream.Size(), 0x100000); },
                                           u"Cannot pad the package: its end record is not its last record");
}

// One text for a launcher that is still signed and for one whose certificate was cut off: the
// directory entry alone decides, in both forms.
constexpr char16_t kSecurityDirectorySet[] =
    u"Not a launcher to pack: its security directory entry is set (it is signed, or was and the certificate was cut off); "
    u"use the unsigned launcher";

TEST(LauncherPackageTest, RefusesLaunchersNotOurs) {
  testsupport::ScratchFolder folder;
  // A real resource-form output serves as the launcher that already carries a package, so this
  // case follows whatever WriteLauncher produces.
  const Packed packed = Pack("z", pfResource);
  const String carrying = folder.Write("carrying.exe", Text(packed.output));
  // It starts with "MZ" but has 14 characters, fewer than the 64 bytes of a DOS header, so it is
  // refused for its length and not for its first letters.
  const String text = folder.Write("notes.txt", "MZ? not really");
  struct Case {
    const char* name;
    String path;
    TPackageForm form;
    const char16_t* message;
  };
  // Each launcher should have one fault, since the message shows which check refused it. A new
  // check placed before the others can change the message of a case here.
  const std::vector<Case> cases = {
      {"NoResource", Fixture("tiny-no-package.exe"), pfAppended, u"Not a Brisolt launcher: it has no MORVAPAK resource"},
      {"NotAnImage", text, pfAppended, u"Not a Brisolt launcher (Not a valid PE32 image: the DOS header lies outside the file)"},
      {"Overlay", Fixture("tiny-overlay.exe"), pfAppended,
       u"Not a launcher to pack: it has data after its image (a package or a signature)"},
      {"CarriesAPackage", carrying, pfResource, u"Not a launcher to pack: it carries a package already"},
      {"ResourceNotLast", Fixture("tiny-not-last.exe"), pfResource,
       u"Cannot carry a resource package: The resource section is not the image's last section"},
      {"Unstripped", Fixture("tiny-unstripped.exe"), pfAppended, u"Not a launcher to pack: it has a COFF symbol table (not stripped)"},
      {"SignedAppended", Fixture("tiny-signed.exe"), pfAppended, kSecurityDirectorySet},
      {"CertificateCutOffAppended", Fixture("tiny-cut-certificate.exe"), pfAppended, kSecurityDirectorySet},
      {"CertificateCutOffResource", Fixture("tiny-cut-certificate.exe"), pfResource, kSecurityDirectorySet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::TFileStream launcher(c.path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    testsupport::ExpectThrows<EPublishError>([&] { CheckLauncher(launcher, c.form); }, c.message);
  }
  // The appended form changes the resources too, so it needs them where the editor can grow them.
  rtl::TFileStream notLast(Fixture("tiny-not-last.exe"), rtl::fmOpenRead | rtl::fmShareDenyWrite);
  // The same launcher and the same cause as in ResourceNotLast, but the message begins differently
  // because the form is the appended one.
  testsupport::ExpectThrows<EPublishError>([&] { CheckLauncher(notLast, pfAppended); },
                                           u"Cannot change the launcher's resources: The resource section is not the image's last section");
}

TEST(LauncherPackageTest, RefusesPackagesBeyondEachFormsLimit) {
  // The limits themselves are allowed: 2147483640 is 2^31 - 8, which leaves room for the trailer,
  // and 1073741824 is 2^30. A throw here would fail the test.
  CheckPackageSize(kMaxPackageSize, pfAppended);
  CheckPackageSize(kMaxResourcePackageSize, pfResource);
  const String appended = u"The package would be 2147483641 bytes: a launcher carries at most 2147483640 (2 GiB less 8 bytes)";
  const String resource = u"The package would be 1073741825 bytes: the resource form carries at most 1073741824 (1 GiB), "
                          u"which a 32-bit launcher can still map; use --form appended, which reads the package from "
                          u"the file (up to 2 GiB less 8 bytes)";
  // One byte over each limit. In the second case both limits are passed, and the general one must
  // be reported: advice to use the appended form would not help there. The messages are held by
  // reference to the strings above.
  const struct {
    int64_t size;
    TPackageForm form;
    const String& message;
  } cases[] = {{kMaxPackageSize + 1, pfAppended, appended},
               {kMaxPackageSize + 1, pfResource, appended},
               {kMaxResourcePackageSize + 1, pfResource, resource}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testsupport::ExpectThrows<EPublishError>([&] { CheckPackageSize(c.size, c.form); }, c.message);
  }
}

struct TitleCase {
  const char* name;
  const char* config;  // nullptr: no execonfig.xml
  const char* title;
  const char* expected;
};

const TitleCase kTitles[] = {
    {"ReplacesCdataTitle", "<config>\n<title><![CDATA[Old]]></title>\n</config>\n", "New",
     "<config>\n<title><![CDATA[New]]></title>\n</config>\n"},
    {"ReplacesPlainTitle", "<config><title>Old</title><pages>3</pages></config>", "New",
     "<config><title><![CDATA[New]]></title><pages>3</pages></config>"},
    {"AddsMissingTitle", "<config>\n  <pages>3</pages>\n</config>\n", "New",
     "<config>\n  <pages>3</pages>\n  <title><![CDATA[New]]></title>\n</config>\n"},
    {"KeepsByteOrderMark", "\xEF\xBB\xBF<c><title><![CDATA[]]></title></c>", "T", "\xEF\xBB\xBF<c><title><![CDATA[T]]></title></c>"},
    {"ChineseAndMarkup", "<c><title><![CDATA[x]]></title></c>", "\xE6\x88\x91\xE7\x9A\x84\xE4\xB9\xA6 <b>&amp;</b>",
     "<c><title><![CDATA[\xE6\x88\x91\xE7\x9A\x84\xE4\xB9\xA6 <b>&amp;</b>]]></title></c>"},
    // The launcher reads the first marker, even in a comment; an XML reader the first outside one.
    {"ReplacesCommentedAndRealTitle",
     "<config><!-- <title><![CDATA[Old]]></title> --><title><![CDATA[Real]]></title></config>", "New",
     "<config><!-- <title><![CDATA[New]]></title> --><title><![CDATA[New]]></title></config>"},
    {"ReplacesFirstOfTwo", "<c><title><![CDATA[A]]></title><title><![CDATA[B]]></title></c>", "New",
     "<c><title><![CDATA[New]]></title><title><![CDATA[B]]></title></c>"},
    {"KeepsTab", "<c><title><![CDATA[x]]></title></c>", "a\tb", "<c><title><![CDATA[a\tb]]></title></c>"},
    // Only the CDATA section's content changes; what follows its "]]>" stays as it was.
    {"LineBreakBeforeClose",
     "<execonfig>\n  <title><![CDATA[Old]]>\n  </title>\n  <chapter>\n    <title><![CDATA[One]]></title>\n  </chapter>\n</execonfig>\n",
     "New",
     "<execonfig>\n  <title><![CDATA[New]]>\n  </title>\n  <chapter>\n    <title><![CDATA[One]]></title>\n  </chapter>\n</execonfig>\n"},
    {"SpaceInCloseTag", "<c><title><![CDATA[Old]]></title ><p>1</p></c>", "New", "<c><title><![CDATA[New]]></title ><p>1</p></c>"},
    {"TextAfterCdata", "<c><title><![CDATA[Old]]> (draft)</title></c>", "New", "<c><title><![CDATA[New]]> (draft)</title></c>"},
    {"SecondTitleDeeper", "<c><title><![CDATA[Old]]></title><ch><title><![CDATA[One]]></title></ch></c>", "New",
     "<c><title><![CDATA[New]]></title><ch><title><![CDATA[One]]></title></ch></c>"},
    {"PlainTitleWithSpaceInCloseTag", "<c><title>Old</title\n><p/></c>", "New", "<c><title><![CDATA[New]]></title><p/></c>"},
    {"CdataOnItsOwnLine", "<c><title>\n  <![CDATA[Old]]>\n</title></c>", "New", "<c><title><![CDATA[New]]></title></c>"},
    {"WritesNewConfig", nullptr, "Book",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <title><![CDATA[Book]]></title>\n</config>\n"},
};

TEST(PackageTitleTest, WritesTheCdataForm) {
  for (const TitleCase& c : kTitles) {
    SCOPED_TRACE(c.name);
    // No file and an empty file are different inputs: a null config becomes nullopt, for which a
    // new document is written.
    const std::optional<TBytes> config = c.config ? std::optional<TBytes>(Bytes(c.config)) : std::nullopt;
    EXPECT_EQ(Text(WithPackageTitle(config, rtl::FromUtf8(c.title))), c.expected);
  }
}

TEST(PackageTitleTest, Refusals) {
  testsupport::ExpectThrows<EPublishError>([] { WithPackageTitle(std::nullopt, u"a]]>b"); }, u"a title cannot hold \"]]>\"");
  testsupport::ExpectThrows<rtl::EEncodingError>([] { WithPackageTitle(Bytes("<c>Caf\xE9</c>"), u"T"); }, rtl::msg::kNoMapping);
  testsupport::ExpectThrows<EPublishError>([] { WithPackageTitle(Bytes("plain text"), u"T"); },
                                           u"execonfig.xml has no element to hold a title");
  const String control = u"a title cannot hold control characters (a tab aside): execonfig.xml would not be XML";
  for (const String& title : {String(u"a\nb"), String(u"a\rb"), String(u"a\0b", 3), String(u"\x1B[1m"), String(u"a\x7F")}) {
    SCOPED_TRACE(rtl::ToUtf8(title));
    testsupport::ExpectThrows<EPublishError>([&] { WithPackageTitle(std::nullopt, title); }, control);
  }
  // The launcher's marker in a comment whose CDATA section runs on into the real title: the
  // launcher would read markup, so refused rather than written.
  testsupport::ExpectThrows<EPublishError>(
      [] { WithPackageTitle(Bytes("<c><!-- <title><![CDATA[ --><title><![CDATA[Old]]></title></c>"), u"New"); },
      u"the launcher would read another title from execonfig.xml (it reads from the first \"<title><![CDATA[\" to the "
      u"end of that CDATA section, comments included); mend the file");
}

TEST(PackageTitleTest, ReadsAsTheLauncherDoes) {
  const struct {
    const char* config;
    const char* title;
  } cases[] = {{"<title><![CDATA[My Book]]></title>", "My Book"},
               {"<title>My Book</title>", ""},
               {"<title><![CDATA[x", ""},
               {"0123456789abcdefXYZ]]></title>", "fXYZ"},
               {"<c><title><![CDATA[Old]]>\n</title><ch><title><![CDATA[One]]></title></ch></c>", "Old"},
               {"<title><![CDATA[Old]]> (draft)</title >", "Old"},
               {"]]></title><title><![CDATA[x]]></title>", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(rtl::ToUtf8(PackageTitleOf(Bytes(c.config))), c.title);
  }
}

}  // namespace
