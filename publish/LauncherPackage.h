// LauncherPackage: makes a launcher executable that carries a package, in either of its two forms.
//
// Both forms first make the launcher the publisher's (TLauncherResources): its version resource is
// always written anew, its icon when one is given.
//
// Appended form: a copy of the launcher, the package archive, then the 8-byte trailer (the archive
// length L, uint32 little-endian, and the bytes F8 F7 F6 F5). Offsets in the archive count from its
// own first byte, and its end record is the last record before the trailer. The PE checksum in the
// launcher's header is brought up to date for the whole file.
// Resource form: the launcher with the archive as its RT_RCDATA resource "MORVAPAK" in place of the
// placeholder (publish/PeResources.h keeps the image valid). The launcher reads that resource as
// the package only when it holds at least ResourcePackageThreshold bytes, so a smaller archive is
// padded to exactly that size: zero bytes between the last entry's data and the central directory,
// whose recorded offset moves past them. The archive still starts at the resource's first byte,
// its end record stays the resource's last 22 bytes, and readers, which find the entries through
// the directory, never see the gap.
//
// The launcher and output streams belong to the caller; the output should be a TReplacementFile's
// stream, so that a failure leaves nothing behind. Failures: EPublishError for refused input, and
// the archive's and run-time layer's errors passed through.
#pragma once

#include <cstdint>
#include <optional>

#include "publish/FolderPacker.h"
#include "publish/IconResources.h"
#include "publish/VersionResource.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

using namespace azip;

enum TPackageForm : uint8_t { pfAppended, pfResource };

inline constexpr int64_t kResourcePackageThreshold = 0x100000;  // 1 MiB: smaller resources are placeholders
// The launcher finds an appended package at end - 8 - L in signed 32-bit arithmetic.
inline constexpr int64_t kMaxPackageSize = 0x7FFFFFF8;
// The resource form is mapped with the launcher's image into a 32-bit process's 2 GB of address
// space, which DLLs fragment: under Wine 1.99 GB still started and 2.05 GB did not. Half of that
// leaves room for what Windows itself loads.
inline constexpr int64_t kMaxResourcePackageSize = int64_t{1} << 30;
inline constexpr char16_t kPackageResource[] = u"MORVAPAK";
// The appended form's trailer: the package length (uint32 little-endian), then this magic.
inline constexpr uint32_t kPackageTrailerMagic = 0xF5F6F7F8;  // F8 F7 F6 F5 in file order
inline constexpr int64_t kPackageTrailerSize = 8;
inline constexpr char16_t kPackageConfigName[] = u"execonfig.xml";
inline constexpr char16_t kViewerName[] = u"Corvella.exe";

struct TPublishResult {
  int64_t OutputSize = 0;
  int64_t PackageSize = 0;  // as carried, padding included
  int64_t Padding = 0;
  int EntryCount = 0;
};

// TLauncherResources: what a packed launcher carries in place of our own resources: the version
// information (publish/VersionResource.h) and, when not empty, the images of the icon.
struct TLauncherResources {
  TVersionInfo Version;
  std::vector<TIconImage> Icon;
};

// CheckLauncher: fails with EPublishError unless `launcher` is a PE32 image whose "MORVAPAK"
// resource is a placeholder (shorter than the threshold), which has nothing after its image (no
// COFF symbol table, no signature, no security directory entry left behind by one cut off), and
// whose resources the editor can write anew (both forms: the appended one changes them too).
void CheckLauncher(rtl::TStream& launcher, TPackageForm form);

// CheckPackageSize: fails with EPublishError when an archive of `size` bytes is more than a
// launcher of `form` can carry (kMaxPackageSize, kMaxResourcePackageSize).
void CheckPackageSize(int64_t size, TPackageForm form);

// CheckViewer: fails with EPublishError unless `folder` holds kViewerName at its root (its ASCII
// letters in any case) and it starts as a Windows program does: "MZ", and the "PE\0\0" signature
// where its DOS header points. Looks at nothing else, so it comes before the folder is listed.
void CheckViewer(const String& folder);

// CheckOutput: fails with EPublishError when `output` is an existing file that the package or the
// launcher is made from: the launcher itself or a file of `plan`, told by file identity (links,
// hard links and other spellings of the name alike).
void CheckOutput(const String& output, const String& launcherPath, const TPackPlan& plan);

// WriteLauncher: the launcher carrying the archive of `plan` in `form`, written to `output` (empty,
// at position 0). The launcher must have passed CheckLauncher.
// `resources` replace the launcher's version resource and (when given) its icon, in either form.
// Fails with EPublishError when the launcher has not exactly one icon to replace.
TPublishResult WriteLauncher(rtl::TStream& launcher, const TPackPlan& plan, TPackageForm form, rtl::TStream& output,
                             const TPackProgressCallback& progress = {}, const TLauncherResources& resources = {});

// CheckPackageTitle: fails with EPublishError when `title` cannot be written as a CDATA section of
// execonfig.xml: when it holds "]]>" or a control character (tab aside).
void CheckPackageTitle(const String& title);

// WithPackageTitle: the configuration `config` (nothing: a new one) with its title set to `title`
// in the form the launcher reads, <title><![CDATA[...]]></title>. The launcher reads the CDATA
// section that the first "<title><![CDATA[" opens, comments and all, so that section's content is
// the one replaced, and everything after its "]]>" stays as it was (a line break or text before
// "</title>", the rest of the file); when it lies inside an XML comment, the first one outside
// comments (what an XML reader sees) is replaced too. Else a <title> element is replaced by one in
// that form; else the element is added before the last closing tag. The result is read back as the
// launcher reads it. Fails with rtl::EEncodingError when `config` is not UTF-8, and with
// EPublishError as CheckPackageTitle does, when there is no element to hold it, or when the
// launcher would read another title from the result.
TBytes WithPackageTitle(const std::optional<TBytes>& config, const String& title);

// PackageTitleOf: the title the launcher reads from configuration bytes: the content of the CDATA
// section opened by the first "<title><![CDATA[", up to its own "]]>" (empty when it has none);
// without that marker, the characters from the 16th up to the first "]]></title>". The version
// information takes the same text. Fails with rtl::EEncodingError when they are not UTF-8.
String PackageTitleOf(const TBytes& config);

// SetPackageTitle: the plan's execonfig.xml (made first when there is none) as WithPackageTitle
// gives it. Its time is that of the file it replaces, or of the newest file of the plan, so that
// the same folder gives the same package. Fails as WithPackageTitle; a file that is not UTF-8
// fails with EPublishError naming it.
void SetPackageTitle(TPackPlan& plan, const String& title);

// PadBeforeDirectory: grows the archive of `length` bytes at `start` of `stream` to `newLength`
// bytes by zeros before its central directory (see the top of this file); the stream ends up at
// the archive's new end. The archive must have no comment. Fails with EPublishError otherwise.
void PadBeforeDirectory(rtl::TStream& stream, int64_t start, int64_t length, int64_t newLength);
