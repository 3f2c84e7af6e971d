// Package: where the launcher's package travels, what it holds, and the folder it is unpacked into.
//
// A package is a ZIP archive carried either as the executable's RT_RCDATA resource "MORVAPAK" (when
// that resource is at least ResourcePackageThreshold bytes; a shorter one is a placeholder) or
// appended to the executable file behind an 8-byte trailer: the archive length L (uint32 LE), then
// PackageTrailerMagic. Offsets inside an appended archive count from its own first byte.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"
#include "zip/ZipParallelExtract.h"

using namespace azip;

inline constexpr int64_t ResourcePackageThreshold = 0x100000;  // 1 MiB
inline constexpr uint32_t PackageTrailerMagic = 0xF5F6F7F8;    // the file's last bytes: F8 F7 F6 F5
inline constexpr int64_t kPackageTrailerSize = 8;

inline constexpr char16_t kPackageResourceName[] = u"morvapak";  // resource names match without case
inline constexpr char16_t kPackageConfigName[] = u"execonfig.xml";
inline constexpr char16_t kViewerFileName[] = u"Corvella.exe";

// OpenResourcePackage: the "morvapak" RT_RCDATA resource of the running module as a read-only
// stream at position 0 when it is at least ResourcePackageThreshold bytes long, else nothing (a
// placeholder). Fails with rtl::Exception "Resource morvapak not found" when there is no such resource.
std::unique_ptr<rtl::TReadOnlyMemoryStream> OpenResourcePackage();

// LocateAppendedPackage: on a stream over the executable file, false when its last 4 bytes are not
// PackageTrailerMagic; otherwise positions the stream at the archive's first byte (end - 8 - L, in
// 32-bit arithmetic) and returns true. When that place lies before the start the stream stays just
// after the length field, where opening the archive then fails. Short reads count as 0.
bool LocateAppendedPackage(rtl::TStream& exeStream);

// ExtractPackageTitle: the content of the CDATA section that the first "<title><![CDATA[" of the
// UTF-8 configuration bytes opens, up to its own "]]>" (normally "]]></title>"), untrimmed; empty
// when that section has no end. Without the opening marker, the text from the 16th character up
// to the first "]]></title>". Invalid UTF-8 fails with rtl::EEncodingError.
String ExtractPackageTitle(const TBytes& configBytes);

// TExtractionFolder: the extraction folder's path, without a trailing separator, and whether this run
// made it. Only a folder this run made is ever removed: the name of one it could not make may be
// another program's by then.
struct TExtractionFolder {
  String Path;
  bool Made = false;
};

// TFolderRecorder: told of each name just before a folder is made under it (Announce), then whether
// it was made (Made) or not (Withdraw), so that a record of the folder exists before the folder does.
class TFolderRecorder {
 public:
  virtual void Announce(const String& folder) = 0;
  virtual void Made() = 0;
  virtual void Withdraw() = 0;

 protected:
  ~TFolderRecorder() = default;
};

// NewExtractionFolder: makes a new folder, private to the current user, under the user's temporary
// folder (named like the system's unique temporary files, "tmpXXXX.tmp"). A name taken by anything
// meanwhile, and a folder's name given as unique (Wine's way when all are taken), is passed over for
// another, for a second at most. Fails with rtl::EOSError when the system has no unique name to give
// or none turned out free in that time, with rtl::ForceDirectories's path errors for a malformed, too long or driveless path, and
// with rtl::EOSError when the folder could be made only without its private access list (it is then
// removed). A folder that merely cannot be made is not reported here: the result says it was not made.
// `recorder`, when given, hears of each attempt.
TExtractionFolder NewExtractionFolder(TFolderRecorder* recorder = nullptr);

// kPackageViewBytes: how much of the executable one stream of TPackageFile maps at a time. The
// launcher is a 32-bit program: a package near 2 GiB read by several threads must still fit its
// address space, which DLLs fragment.
inline constexpr int64_t kPackageViewBytes = int64_t{16} << 20;

// TPackageFile: the executable file at `exePath`, for the appended form's archive and its extracting
// threads: Sources() makes streams over it that all read one read-only mapping of the file, each
// through a view of at most kPackageViewBytes around its position (moved as it reads on). Reading
// mapped bytes spares a system call per read, which under Wine costs a round trip to its server.
// When the file cannot be mapped, the streams read it (rtl::TFileStream, sharing it with readers and
// writers); a stream whose next view cannot be mapped reads the rest of its way from the file too.
// The streams must be released before the TPackageFile. Fails as rtl::TFileStream does when the
// file cannot be opened.
class TPackageFile {
 public:
  // viewBytes: the most a stream maps at a time (views reach further by what lies between their
  // start, on a 64 KiB boundary, and the stream's position).
  explicit TPackageFile(const String& exePath, int64_t viewBytes = kPackageViewBytes);
  ~TPackageFile();
  TPackageFile(const TPackageFile&) = delete;
  TPackageFile& operator=(const TPackageFile&) = delete;

  TZipSourceOpener Sources() const;
  bool Mapped() const { return mapping_ != nullptr; }

 private:
  String path_;
  int64_t viewBytes_;
  void* mapping_ = nullptr;  // the mapping object's HANDLE
  int64_t size_ = 0;
};
