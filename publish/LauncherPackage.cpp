#include "publish/LauncherPackage.h"

#include "publish/PeResources.h"
#include "zip/AZip.h"

namespace {

constexpr uint32_t kTrailerMagic = 0xF5F6F7F8;  // F8 F7 F6 F5 in file order
// The end-of-central-directory record: signature, then at +12 the directory's size, at +16 its
// offset, at +20 the comment length.
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr int64_t kEndRecordSize = 22;

constexpr char16_t kTitleOpen[] = u"<title><![CDATA[";
constexpr char16_t kTitleClose[] = u"]]></title>";
constexpr size_t kTitleOpenLength = 16;

uint32_t U32(const TBytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void PutU32(TBytes& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

String Decimal(int64_t value) { return rtl::FromUtf8(std::to_string(value)); }

// WriteArchive: the plan's archive at the stream's position; returns its length.
int64_t WriteArchive(const TPackPlan& plan, rtl::TStream& output, const TPackProgressCallback& progress) {
  const int64_t start = output.Position();
  TZipFile archive;
  archive.Open(output, zmWrite);
  WritePlan(plan, archive, progress);
  archive.Close();
  const int64_t length = output.Position() - start;
  CheckPackageSize(length);
  return length;
}

}  // namespace

void CheckLauncher(rtl::TStream& launcher, TPackageForm form) {
  std::optional<TPeResourceData> placeholder;
  try {
    const TPeHeaders headers = ReadPeHeaders(launcher);
    placeholder = FindResourceData(launcher, headers, kRtRcData, kPackageResource);
    if (placeholder && headers.DataDirectories.size() > kSecurityDirectoryIndex &&
        (headers.DataDirectories[kSecurityDirectoryIndex].VirtualAddress != 0 || headers.DataDirectories[kSecurityDirectoryIndex].Size != 0))
      throw EPublishError(u"Not a launcher to pack: its security directory entry is set (it is signed, or was and the "
                          u"certificate was cut off); use the unsigned launcher");
    if (placeholder && headers.PointerToSymbolTable != 0 && headers.PointerToSymbolTable >= headers.ImageEnd())
      throw EPublishError(u"Not a launcher to pack: it has a COFF symbol table (not stripped)");
    if (placeholder && headers.ImageEnd() != headers.FileSize)
      throw EPublishError(u"Not a launcher to pack: it has data after its image (a package or a signature)");
  } catch (const EPeFormatError& e) {
    throw EPublishError(u"Not a Brisolt launcher (" + e.Message() + u")");
  }
  if (!placeholder) throw EPublishError(u"Not a Brisolt launcher: it has no MORVAPAK resource");
  if (placeholder->Size >= kResourcePackageThreshold) throw EPublishError(u"Not a launcher to pack: it carries a package already");
  try {
    TResourceReplacement::Check(launcher, kRtRcData, kPackageResource);
    const TPeHeaders headers = ReadPeHeaders(launcher);
    ReadResources(launcher, headers);
  } catch (const EPeFormatError& e) {
    throw EPublishError((form == pfResource ? u"Cannot carry a resource package: " : u"Cannot change the launcher's resources: ") +
                        e.Message());
  }
}

void CheckPackageSize(int64_t size) {
  if (size > kMaxPackageSize)
    throw EPublishError(u"The package would be " + Decimal(size) + u" bytes: a launcher carries less than 2 GiB");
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
    result.PackageSize = WriteArchive(plan, output, progress);
    const auto length = static_cast<uint32_t>(result.PackageSize);
    const uint8_t trailer[8] = {static_cast<uint8_t>(length),         static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16),   static_cast<uint8_t>(length >> 24),
                                static_cast<uint8_t>(kTrailerMagic),  static_cast<uint8_t>(kTrailerMagic >> 8),
                                static_cast<uint8_t>(kTrailerMagic >> 16), static_cast<uint8_t>(kTrailerMagic >> 24)};
    output.WriteBuffer(trailer, sizeof trailer);
    // The checksum covers the whole file, so the system's checksum tools agree with the header.
    const TPeHeaders headers = ReadPeHeaders(output);
    const uint32_t checksum = PeChecksum(output, headers);
    const uint8_t field[4] = {static_cast<uint8_t>(checksum), static_cast<uint8_t>(checksum >> 8),
                              static_cast<uint8_t>(checksum >> 16), static_cast<uint8_t>(checksum >> 24)};
    output.SetPosition(headers.CheckSumOffset());
    output.WriteBuffer(field, sizeof field);
    output.Seek(0, rtl::TSeekOrigin::soEnd);
  } else {
    const int64_t length = WriteArchive(plan, output, progress);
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
  if (U32(end, 0) != kEndRecordSignature || end[20] != 0 || end[21] != 0 ||
      int64_t{directoryOffset} + directorySize + kEndRecordSize != length)
    throw EPublishError(u"Cannot pad the package: its end record is not its last record");
  const int64_t padding = newLength - length;
  if (padding < 0 || int64_t{directoryOffset} + padding > 0xFFFFFFFF) throw EPublishError(u"Cannot pad the package to that size");

  TBytes tail(static_cast<size_t>(directorySize + kEndRecordSize));
  stream.SetPosition(start + directoryOffset);
  stream.ReadBuffer(tail.data(), static_cast<int64_t>(tail.size()));
  PutU32(tail, directorySize + 16, static_cast<uint32_t>(directoryOffset + padding));
  stream.SetPosition(start + directoryOffset);
  static const uint8_t zeros[4096] = {};
  for (int64_t left = padding; left > 0; left -= std::min<int64_t>(left, sizeof zeros))
    stream.WriteBuffer(zeros, std::min<int64_t>(left, sizeof zeros));
  stream.WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
}

std::optional<String> PackageTitle(const TBytes& config) {
  const String text = rtl::Utf8Decode(config);
  const size_t open = text.find(u"<title>");
  if (open == String::npos) return std::nullopt;
  const size_t start = open + 7;
  const size_t close = text.find(u"</title>", start);
  if (close == String::npos) return std::nullopt;
  const String inner = text.substr(start, close - start);
  if (inner.rfind(u"<![CDATA[", 0) == 0 && inner.size() >= 12 && inner.compare(inner.size() - 3, 3, u"]]>") == 0)
    return inner.substr(9, inner.size() - 12);
  String title;
  const std::pair<const char16_t*, char16_t> entities[] = {{u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}, {u"&apos;", u'\''}};
  for (size_t i = 0; i < inner.size();) {
    bool decoded = false;
    for (const auto& [entity, c] : entities)
      if (inner.compare(i, String(entity).size(), entity) == 0) {
        title.push_back(c);
        i += String(entity).size();
        decoded = true;
        break;
      }
    if (!decoded) title.push_back(inner[i++]);
  }
  return title;
}

TBytes WithPackageTitle(const std::optional<TBytes>& config, const String& title) {
  if (title.find(u"]]>") != String::npos) throw EPublishError(u"A title cannot hold \"]]>\"");
  const String element = kTitleOpen + title + kTitleClose;
  if (!config)
    return rtl::Utf8Encode(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  " + element + u"\n</config>\n");
  String text = rtl::Utf8Decode(*config);
  const size_t open = text.find(kTitleOpen);
  const size_t close = text.find(kTitleClose);
  if (open != String::npos && close != String::npos && close >= open + kTitleOpenLength) {
    text.replace(open + kTitleOpenLength, close - open - kTitleOpenLength, title);
  } else if (const size_t plainOpen = text.find(u"<title>"), plainClose = text.find(u"</title>", plainOpen == String::npos ? 0 : plainOpen);
             plainOpen != String::npos && plainClose != String::npos) {
    text.replace(plainOpen, plainClose + 8 - plainOpen, element);
  } else if (const size_t lastClosing = text.rfind(u"</"); lastClosing != String::npos) {
    text.insert(lastClosing, u"  " + element + u"\n");
  } else {
    throw EPublishError(u"execonfig.xml has no element to hold a title");
  }
  return rtl::Utf8Encode(text);
}
