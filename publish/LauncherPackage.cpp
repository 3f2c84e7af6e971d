#include "publish/LauncherPackage.h"

#include <algorithm>

#include "publish/ByteFields.h"
#include "publish/PeResources.h"
#include "rtl/Files.h"
#include "rtl/FolderTree.h"
#include "zip/AZip.h"

using namespace azip;

namespace {

using bytefields::PutU32;
using bytefields::U32;

// The end-of-central-directory record: signature, then at +12 the directory's size, at +16 its
// offset, at +20 the comment length.
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr int64_t kEndRecordSize = 22;

constexpr char16_t kTitleOpen[] = u"<title><![CDATA[";
constexpr char16_t kTitleClose[] = u"]]></title>";
constexpr char16_t kCdataEnd[] = u"]]>";
// Seven characters of <title> and nine of <![CDATA[. The places where a title starts are computed
// from this number, so it has to change together with kTitleOpen.
constexpr size_t kTitleOpenLength = 16;


using rtl::Decimal;

// Folds A to Z only, so the result does not depend on a locale; letters outside ASCII match only
// themselves.
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameAsciiName(const String& a, const String& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// InsideComment: whether `position` lies inside an XML comment ("<!--" to "-->") of `text`.
bool InsideComment(const String& text, size_t position) {
  size_t from = 0;
  for (;;) {
    const size_t open = text.find(u"<!--", from);
    // No comment starts at or before the position, so nothing later can hold it either.
    if (open == String::npos || open > position) return false;
    // The search begins behind the four characters of the opener, so that its own dashes cannot
    // serve as the closing mark, as they would in "<!-->".
    const size_t close = text.find(u"-->", open + 4);
    // A comment that is never closed holds the rest of the text. Otherwise its last character
    // still counts as inside: for "<!--a-->" at 0, close is 5, so position 7 is inside and 8 is
    // not.
    if (close == String::npos || close + 3 > position) return true;
    from = close + 3;
  }
}

// FirstOutsideComments: the first `marker` in `text` that no comment holds.
size_t FirstOutsideComments(const String& text, const String& marker) {
  for (size_t at = text.find(marker); at != String::npos; at = text.find(marker, at + 1))
    if (!InsideComment(text, at)) return at;
  return String::npos;
}

// WriteArchive: the plan's archive at the stream's position; returns its length.
int64_t WriteArchive(const TPackPlan& plan, TPackageForm form, rtl::TStream& output, const TPackProgressCallback& progress) {
  // The archive need not start at 0: it follows the edited image in one form and stands at the
  // resource's data in the other, so the length is a difference of positions.
  const int64_t start = output.Position();
  TZipFile archive;
  archive.Open(output, zmWrite);
  WritePlan(plan, archive, progress);
  archive.Close();
  const int64_t length = output.Position() - start;
  // The size is known only once the archive is written, so a refusal here leaves a partly made
  // output that the caller has to discard.
  CheckPackageSize(length, form);
  return length;
}

// Checked: the configuration text as bytes, once the launcher reads `title` from it.
TBytes Checked(const String& text, const String& title) {
  TBytes result = rtl::Utf8Encode(text);
  if (PackageTitleOf(result) != title)
    throw EPublishError(u"the launcher would read another title from execonfig.xml (it reads from the first "
                        u"\"<title><![CDATA[\" to the end of that CDATA section, comments included); mend the file");
  return result;
}

// TitleContentEnd: where the CDATA section opened by the title marker at `open` ends: its own "]]>".
size_t TitleContentEnd(const String& text, size_t open) { return text.find(kCdataEnd, open + kTitleOpenLength); }

// ElementCloseEnd: the end of the first "</title>" at or after `from`, spaces before its ">"
// allowed; npos when there is none.
size_t ElementCloseEnd(const String& text, size_t from) {
  for (size_t at = text.find(u"</title", from); at != String::npos; at = text.find(u"</title", at + 1)) {
    const size_t end = text.find_first_not_of(u" \t\r\n", at + 7);
    if (end != String::npos && text[end] == u'>') return end + 1;
  }
  return String::npos;
}

}  // namespace

void CheckLauncher(rtl::TStream& launcher, TPackageForm form) {
  std::optional<TPeResourceData> placeholder;
  try {
    const TPeHeaders headers = ReadPeHeaders(launcher);
    // The lookup comes before the checks on signature, symbols and trailing data, and each of
    // those asks for its result first. A program without the resource is thus reported as no
    // launcher at all, not as a signed or unstripped one.
    placeholder = FindResourceData(launcher, headers, kRtRcData, kPackageResource);
    if (placeholder && headers.DataDirectories.size() > kSecurityDirectoryIndex &&
        (headers.DataDirectories[kSecurityDirectoryIndex].VirtualAddress != 0 || headers.DataDirectories[kSecurityDirectoryIndex].Size != 0))
      throw EPublishError(u"Not a launcher to pack: its security directory entry is set (it is signed, or was and the "
                          u"certificate was cut off); use the unsigned launcher");
    // A symbol table behind the last section would also fail the next check; testing it first
    // gives the message that names the real cause.
    if (placeholder && headers.PointerToSymbolTable != 0 && headers.PointerToSymbolTable >= headers.ImageEnd())
      throw EPublishError(u"Not a launcher to pack: it has a COFF symbol table (not stripped)");
    if (placeholder && headers.ImageEnd() != headers.FileSize)
      throw EPublishError(u"Not a launcher to pack: it has data after its image (a package or a signature)");
  } catch (const EPeFormatError& e) {
    throw EPublishError(u"Not a Brisolt launcher (" + e.Message() + u")");
  }
  if (!placeholder) throw EPublishError(u"Not a Brisolt launcher: it has no MORVAPAK resource");
  // The limit itself is refused: 0xFFFFF bytes is still a placeholder, 0x100000 would already be
  // read as a package.
  if (placeholder->Size >= kResourcePackageThreshold) throw EPublishError(u"Not a launcher to pack: it carries a package already");
  try {
    // A trial run of the editor's constructor without a target: it makes the layout checks and
    // writes nothing, so a launcher that cannot be edited is refused before any output exists.
    TResourceReplacement::Check(launcher, kRtRcData, kPackageResource);
    const TPeHeaders headers = ReadPeHeaders(launcher);
    // The result is dropped; the call is made for its exceptions, since WriteLauncher has to read
    // the whole tree in both forms.
    ReadResources(launcher, headers);
  } catch (const EPeFormatError& e) {
    throw EPublishError((form == pfResource ? u"Cannot carry a resource package: " : u"Cannot change the launcher's resources: ") +
                        e.Message());
  }
}

void CheckPackageSize(int64_t size, TPackageForm form) {
  // The general limit is tested first and holds for both forms. A size equal to a limit is
  // accepted.
  if (size > kMaxPackageSize)
    throw EPublishError(u"The package would be " + Decimal(size) + u" bytes: a launcher carries at most " +
                        Decimal(kMaxPackageSize) + u" (2 GiB less 8 bytes)");
  if (form == pfResource && size > kMaxResourcePackageSize)
    throw EPublishError(u"The package would be " + Decimal(size) + u" bytes: the resource form carries at most " +
                        Decimal(kMaxResourcePackageSize) + u" (1 GiB), which a 32-bit launcher can still map; "
                        u"use --form appended, which reads the package from the file (up to 2 GiB less 8 bytes)");
}

void CheckViewer(const String& folder) {
  String viewer;
  // The loop does not stop at a match: where a file system tells upper and lower case apart and
  // several names fit, the last one listed is checked.
  for (const rtl::TTreeEntry& entry : rtl::ListFolderEntries(folder))
    if (entry.NameIsText && SameAsciiName(entry.Name, kViewerName)) viewer = rtl::PathCombine(folder, entry.Name);
  if (viewer.empty() || !rtl::FileExists(viewer))
    throw EPublishError(u"\"" + folder + u"\" has no " + kViewerName + u" at its root");
  rtl::TFileStream file(viewer, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  uint8_t dos[64] = {};
  uint8_t signature[4] = {};
  // The size is tested before the read, so a file shorter than a DOS header is answered with the
  // message below.
  bool program = file.Size() >= 64 && file.Read(dos, 64) == 64 && dos[0] == 'M' && dos[1] == 'Z';
  if (program) {
    const uint32_t peOffset = uint32_t{dos[60]} | uint32_t{dos[61]} << 8 | uint32_t{dos[62]} << 16 | uint32_t{dos[63]} << 24;
    // Added in 64 bits: an offset of 0xFFFFFFFE plus 4 would wrap to 2 in 32 bits and seem to lie
    // within the file.
    program = int64_t{peOffset} + 4 <= file.Size();
    if (program) {
      file.SetPosition(peOffset);
      program = file.Read(signature, 4) == 4 && signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 &&
                signature[3] == 0;
    }
  }
  if (!program)
    throw EPublishError(u"\"" + viewer + u"\" is not a Windows program (no MZ header with a PE signature): the " +
                        u"launcher could not start it");
}

void CheckOutput(const String& output, const String& launcherPath, const TPackPlan& plan) {
  const rtl::TPathFacts target = rtl::PathFacts(output);
  // Only an existing file can share its identity with a source, so a new name or a folder needs no
  // comparison here.
  if (!target.Exists || target.IsFolder) return;
  const rtl::TPathFacts launcher = rtl::PathFacts(launcherPath);
  if (launcher.Exists && launcher.Identity == target.Identity)
    throw EPublishError(u"The output \"" + output + u"\" is the launcher it is made from; write it elsewhere");
  // Items held in memory have no source file that the output could replace, so their identity is
  // not looked at.
  for (const TPackItem& item : plan.Items)
    if (!item.InMemory && item.Identity == target.Identity)
      throw EPublishError(u"The output \"" + output + u"\" is " + item.Name +
                          u" of the folder to pack, which it would replace; write it elsewhere");
}

TPublishResult WriteLauncher(rtl::TStream& launcher, const TPackPlan& plan, TPackageForm form, rtl::TStream& output,
                             const TPackProgressCallback& progress, const TLauncherResources& resources) {
  TPublishResult result;
  result.EntryCount = static_cast<int>(plan.Items.size());
  std::vector<TPeResource> edited;
  TBytes placeholder;
  try {
    edited = ReadResources(launcher, ReadPeHeaders(launcher));
    if (!resources.Icon.empty()) ReplaceIcon(edited, resources.Icon);
    ReplaceVersion(edited, resources.Version);
    for (const TPeResource& r : edited)
      if (r.Type == TResourceId{kRtRcData, {}} && r.Name == TResourceId{0, kPackageResource}) placeholder = r.Data;
  } catch (const EPeFormatError& e) {
    throw EPublishError(u"Cannot change the launcher's resources: " + e.Message());
  }
  TResourceReplacement edit(launcher, output, kRtRcData, kPackageResource, std::move(edited));
  if (form == pfAppended) {
    // The resources change first; the package then follows the edited image.
    output.WriteBuffer(placeholder.data(), static_cast<int64_t>(placeholder.size()));
    edit.Finish();
    result.PackageSize = WriteArchive(plan, form, output, progress);
    TBytes trailer(kPackageTrailerSize);
    PutU32(trailer, 0, static_cast<uint32_t>(result.PackageSize));
    PutU32(trailer, 4, kPackageTrailerMagic);
    output.WriteBuffer(trailer.data(), kPackageTrailerSize);
    // The checksum covers the whole file, so the system's checksum tools agree with the header.
    const TPeHeaders headers = ReadPeHeaders(output);
    const uint32_t checksum = PeChecksum(output, headers);
    const uint8_t field[4] = {static_cast<uint8_t>(checksum), static_cast<uint8_t>(checksum >> 8),
                              static_cast<uint8_t>(checksum >> 16), static_cast<uint8_t>(checksum >> 24)};
    output.SetPosition(headers.CheckSumOffset());
    output.WriteBuffer(field, sizeof field);
    output.Seek(0, rtl::TSeekOrigin::soEnd);
  } else {
    const int64_t length = WriteArchive(plan, form, output, progress);
    result.PackageSize = std::max(length, kResourcePackageThreshold);
    result.Padding = result.PackageSize - length;
    if (result.Padding > 0) PadBeforeDirectory(output, edit.DataStart(), length, result.PackageSize);
    edit.Finish();
  }
  result.OutputSize = output.Size();
  return result;
}

void PadBeforeDirectory(rtl::TStream& stream, int64_t start, int64_t length, int64_t newLength) {
  if (length < kEndRecordSize) throw EPublishError(u"Cannot pad the package: it has no end record");
  TBytes end(static_cast<size_t>(kEndRecordSize));
  stream.SetPosition(start + length - kEndRecordSize);
  stream.ReadBuffer(end.data(), kEndRecordSize);
  const uint32_t directorySize = U32(end, 12);
  const uint32_t directoryOffset = U32(end, 16);
  // The three conditions together prove that the directory ends where the end record starts and
  // that the record has no comment. Anything between or behind them makes the sum differ from the
  // length, and the bytes moved below would be the wrong ones.
  if (U32(end, 0) != kEndRecordSignature || end[20] != 0 || end[21] != 0 ||
      int64_t{directoryOffset} + directorySize + kEndRecordSize != length)
    throw EPublishError(u"Cannot pad the package: its end record is not its last record");
  const int64_t padding = newLength - length;
  // The directory's offset is a 32-bit field, so the moved directory must still start within its
  // range. Shrinking is refused.
  if (padding < 0 || int64_t{directoryOffset} + padding > 0xFFFFFFFF) throw EPublishError(u"Cannot pad the package to that size");

  // The directory and end record are held in memory because the zeros are written over their old
  // place.
  TBytes tail(static_cast<size_t>(directorySize + kEndRecordSize));
  stream.SetPosition(start + directoryOffset);
  stream.ReadBuffer(tail.data(), static_cast<int64_t>(tail.size()));
  // The end record starts at directorySize in this buffer, and its offset field 16 bytes further
  // on. The entries' own offsets stay valid, since their data does not move.
  PutU32(tail, directorySize + 16, static_cast<uint32_t>(directoryOffset + padding));
  stream.SetPosition(start + directoryOffset);
  static const uint8_t zeros[4096] = {};
  // Body and step take the same minimum, so the last block is the remainder: 5000 bytes are
  // written as 4096 and 904.
  for (int64_t left = padding; left > 0; left -= std::min<int64_t>(left, sizeof zeros))
    stream.WriteBuffer(zeros, std::min<int64_t>(left, sizeof zeros));
  stream.WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
}

void CheckPackageTitle(const String& title) {
  if (title.find(kCdataEnd) != String::npos) throw EPublishError(u"a title cannot hold \"]]>\"");
  for (const char16_t c : title)
    if ((c < 0x20 && c != u'\t') || c == 0x7F)
      throw EPublishError(u"a title cannot hold control characters (a tab aside): execonfig.xml would not be XML");
}

TBytes WithPackageTitle(const std::optional<TBytes>& config, const String& title) {
  CheckPackageTitle(title);
  const String element = kTitleOpen + title + kTitleClose;
  if (!config)
    return rtl::Utf8Encode(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  " + element + u"\n</config>\n");
  String text = rtl::Utf8Decode(*config);
  const size_t open = text.find(kTitleOpen);
  const size_t end = open == String::npos ? String::npos : TitleContentEnd(text, open);
  if (end != String::npos) {
    // Only the CDATA section's content changes; what follows it in the element stays. The one an
    // XML reader sees first, when the launcher's lies in a comment, is replaced too, from the back
    // so that the launcher's keeps its place.
    if (InsideComment(text, open)) {
      const size_t realOpen = FirstOutsideComments(text, kTitleOpen);
      const size_t realEnd = realOpen == String::npos ? String::npos : TitleContentEnd(text, realOpen);
      if (realEnd != String::npos) text.replace(realOpen + kTitleOpenLength, realEnd - realOpen - kTitleOpenLength, title);
      if (realOpen != String::npos && realOpen < end) return Checked(text, title);  // one span: the check refuses
    }
    text.replace(open + kTitleOpenLength, end - open - kTitleOpenLength, title);
  } else if (const size_t plainOpen = text.find(u"<title>"), plainEnd = plainOpen == String::npos ? plainOpen : ElementCloseEnd(text, plainOpen);
             plainEnd != String::npos) {
    text.replace(plainOpen, plainEnd - plainOpen, element);
  } else if (const size_t lastClosing = text.rfind(u"</"); lastClosing != String::npos) {
    text.insert(lastClosing, u"  " + element + u"\n");
  } else {
    throw EPublishError(u"execonfig.xml has no element to hold a title");
  }
  return Checked(text, title);
}

String PackageTitleOf(const TBytes& config) {
  const String text = rtl::Utf8Decode(config);
  const size_t open = text.find(kTitleOpen);
  if (open != String::npos) {
    const size_t end = TitleContentEnd(text, open);
    return end == String::npos ? String() : text.substr(open + kTitleOpenLength, end - open - kTitleOpenLength);
  }
  // Without the opening marker, as the launcher counts: one at position -1, up to the first
  // "]]></title>".
  const size_t close = text.find(kTitleClose);
  const int64_t first = static_cast<int64_t>(kTitleOpenLength) - 1;
  const int64_t length = (close == String::npos ? -1 : static_cast<int64_t>(close)) - first;
  if (length <= 0 || first >= static_cast<int64_t>(text.size())) return String();
  return text.substr(static_cast<size_t>(first), static_cast<size_t>(length));
}

void SetPackageTitle(TPackPlan& plan, const String& title) {
  TPackItem* config = plan.Find(kPackageConfigName);
  std::optional<TBytes> existing;
  // An item already in memory is edited from its content, so a second call works on the result of
  // the first and not on the file.
  if (config && !config->InMemory) {
    rtl::TFileStream file(config->SourcePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    existing.emplace(static_cast<size_t>(file.Size()));
    file.ReadBuffer(existing->data(), static_cast<int64_t>(existing->size()));
  } else if (config) {
    existing = config->Content;
  }
  // The new text is complete before the plan is touched, so a refused title leaves the plan as it
  // was.
  TBytes content;
  try {
    content = WithPackageTitle(existing, title);
  } catch (const rtl::EEncodingError&) {
    throw EPublishError(config->SourcePath + u" is not UTF-8 text, so its title cannot be replaced");
  }
  if (!config) {
    int64_t newest = 0;
    for (const TPackItem& item : plan.Items) newest = std::max(newest, item.ModifiedUnix);
    plan.Items.insert(plan.Items.begin(), TPackItem{});
    // Taken only after the insertion, as it points into plan.Items.
    config = &plan.Items.front();
    config->Name = kPackageConfigName;
    config->ModifiedUnix = newest;
    config->Modified = plan.EntryTime(newest);
  }
  config->InMemory = true;
  config->Content = std::move(content);
  // The size is read from the item, because the local content was moved from on the line before.
  config->Size = static_cast<int64_t>(config->Content.size());
}
