#include "launcher/Worker.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "launcher/Leftovers.h"
#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "launcher/nConst.h"
#include "rtl/Files.h"
#include "rtl/Threads.h"
#include "rtl/win32/Wide.h"
#include "zip/ZipParallelExtract.h"

using namespace azip;

namespace {

// The extraction's threads: a few, since each costs the 32-bit process a stack and buffers, and
// more than this gain little while the system's per-file work is what takes the time.
constexpr int kMaxLauncherThreads = 8;
constexpr int64_t kBufferBytesPerThread = int64_t{256} << 10;
// ETempFolderFailure: a failure that is the temporary folder's, not the package's; its message,
// naming the folder, is for the window's error state.
class ETempFolderFailure : public rtl::Exception {
  using rtl::Exception::Exception;
};

// EPackageFault: an entry that cannot be written into a folder that takes files: the package's
// fault (a file and a folder of one name, say). Its message is the system's detail.
class EPackageFault : public rtl::Exception {
  using rtl::Exception::Exception;
};

// IsFolderFault: the system's reasons for a file that cannot be made or written in the folder
// that lie with the folder (its rights, its space, its path's length), never with the package.
bool IsFolderFault(unsigned long code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

ETempFolderFailure FolderFailure(const String& reason, const String& folder) {
  return ETempFolderFailure(reason + u": " + folder);
}

// TempFolderNamed: the user's temporary folder as the system gives it or, where it gives none (a
// path too long for it), as the environment names it (TMP, then TEMP: the system's order).
String TempFolderNamed() {
  try {
    return rtl::TempFolder();
  } catch (const rtl::Exception&) {
  }
  for (const wchar_t* variable : {L"TMP", L"TEMP"}) {
    const DWORD size = GetEnvironmentVariableW(variable, nullptr, 0);
    if (size == 0) continue;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(variable, value.data(), size);
    if (length > 0 && length < size) return rtl::win32::FromWide(value.data(), length);
  }
  return String();
}

uint64_t FreeSpace(const String& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(rtl::win32::Wide(folder), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

// Megabytes: "12.3 MB".
String Megabytes(uint64_t bytes) {
  const uint64_t tenths = (bytes + 50000) / 100000;
  return rtl::Decimal(static_cast<int64_t>(tenths / 10)) + u"." + rtl::Decimal(static_cast<int64_t>(tenths % 10)) + u" MB";
}

uint64_t PackageBytes(const TZipFile& archive) {
  uint64_t bytes = 0;
  for (int i = 0; i < archive.FileCount(); ++i) bytes += archive.GetFileInfo(i).UncompressedSize;
  return bytes;
}

bool IsOutOfSpace(unsigned long code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }

// FolderTakesFiles: whether a new file can be made in `folder` now (one is made and removed).
bool FolderTakesFiles(const String& folder) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetTempFileNameW(rtl::win32::Wide(folder), L"chk", 0, name)) return false;
  DeleteFileW(name);
  return true;
}

// CheckViewerEntry: a package that cannot run is not extracted.
void CheckViewerEntry(const TZipFile& archive) {
  if (archive.IndexOf(kViewerFileName) < 0) throw rtl::EListError(String(kViewerFileName));
}

// ReportStreamFailure: call inside the catch block of a failed write or create in `folder`: throws
// what it means to the user: the disk's space, the folder, or the package (see Worker.h).
[[noreturn]] void ReportStreamFailure(const rtl::EStreamError& failure, bool shortWrite, const String& folder,
                                      const TZipFile& archive, uint64_t free) {
  const unsigned long code = failure.ErrorCode();
  if (IsOutOfSpace(code) || shortWrite)
    throw ETempFolderFailure(Localised(txtDiskFull, {folder, Megabytes(PackageBytes(archive)), Megabytes(free)}));
  if (!IsFolderFault(code)) throw;
  // The folder's own fault only when it takes no new file now: otherwise the entry is at fault.
  if (FolderTakesFiles(folder)) throw EPackageFault(failure.Message());
  throw FolderFailure(rtl::SysErrorMessage(code), folder);
}

// ExtractEntries: every entry, on several threads, the bar set after each in entry order. A close
// fails it with rtl::EAbort, also in the middle of entries; the first failure in entry order passes
// through.
void ExtractEntries(TExtractionTarget& target, TZipFile& archive, TZipSourceOpener openSource) {
  const int count = archive.FileCount();
  TParallelExtractOptions options;
  options.Threads = std::min(rtl::ProcessorCount(), kMaxLauncherThreads);
  options.BufferBudget = options.Threads * kBufferBytesPerThread;
  options.OpenSource = std::move(openSource);
  const std::atomic<bool>& closing = target.Closing();
  // Once the window is closing the bar stays: entries other threads finish meanwhile do not move it.
  // A value the bar has already is not handed over again: with thousands of entries each hand-over
  // (a message the UI thread answers) would cost more than the entry.
  int shown = -1;
  options.Progress = [&target, &closing, &shown, count](int index) {
    const int position = ProgressPosition(index, count);
    if (closing.load() || position == shown) return;
    target.SetProgress(position);
    // This thread waits for the entries: the viewer's start need not wait for the shell's DLLs.
    if (shown < 0) PrepareShell();
    shown = position;
  };
  options.Stopping = [&closing] { return closing.load(); };
  const String folder = target.TmpDir();
  const uint64_t free = FreeSpace(folder);
  try {
    if (!ExtractAllParallel(archive, folder, options)) throw rtl::EAbort();
  } catch (const rtl::EPathTooLongException& failure) {
    throw FolderFailure(failure.Message(), folder);
  } catch (const rtl::EWriteError& failure) {
    // A write that takes fewer bytes than it is given (no system code) is the disk filling up too.
    ReportStreamFailure(failure, failure.ErrorCode() == 0, folder, archive, free);
  } catch (const rtl::EStreamError& failure) {
    ReportStreamFailure(failure, false, folder, archive, free);
  }
}

// ExitNotice: posts kNotifyExit when it goes, however the viewer's run ends: the hidden window
// waits for it.
class ExitNotice {
 public:
  explicit ExitNotice(TExtractionTarget& target) : target_(target) {}
  ~ExitNotice() { target_.Notify(kNotifyExit, 0); }
  ExitNotice(const ExitNotice&) = delete;
  ExitNotice& operator=(const ExitNotice&) = delete;

 private:
  TExtractionTarget& target_;
};

void RunViewer(TExtractionTarget& target, const String& parameters) {
  if (!target.BeginViewer()) return;  // closing: the window removes the folder
  ExitNotice exitNotice(target);
  target.Notify(kNotifyHide, 0);
  if (target.Closing()) return;  // a window never made, or the session's end meanwhile
  try {
    // Earlier runs' leftovers go once the viewer is on its way, never before.
    const auto started = [](void* context, HANDLE process) {
      static_cast<TExtractionTarget*>(context)->ViewerStarted(process);
      StartLeftoverSweep();
    };
    RunAndWait(target.TmpDir() + u"\\" + kViewerFileName, parameters, SW_SHOWNORMAL, started, &target);
  } catch (...) {
    // Nothing to report: the viewer did not start, and the window ends as after its end.
  }
}

// ReportFailure: call inside a catch block. The temporary folder's failure with its text, else the
// load error; nothing when the failure is the window's close.
void ReportFailure(TExtractionTarget& target) {
  if (target.Closing()) return;
  try {
    throw;
  } catch (const ETempFolderFailure& failure) {
    target.SetFailureText(failure.Message());
    target.Notify(kNotifyError, kErrorTempFolder);
  } catch (const EPackageFault& failure) {
    target.SetFailureText(failure.Message());
    target.Notify(kNotifyError, kErrorPackageFault);
  } catch (...) {
    target.Notify(kNotifyError, kErrorLoadFailed);
  }
}

}  // namespace

int ProgressPosition(int index, int count) {
  if (count <= 1) return 100;
  // nearbyint rounds in the default mode: to nearest, halves to even.
  return static_cast<int>(std::nearbyint(index * 100.0 / (count - 1)));
}

String ViewerParameters(const String& launcherPath) {
  return u"appdir \"" + rtl::ExtractFileDir(launcherPath) + u"\"";
}

TExtractionFolder NewRunFolder(TFolderRecorder* recorder) {
  TExtractionFolder folder;
  try {
    folder = NewExtractionFolder(recorder);
  } catch (const rtl::Exception& failure) {
    throw FolderFailure(failure.Message(), TempFolderNamed());
  }
  if (!folder.Made) throw ETempFolderFailure(Localised(txtTempNotWritable, {TempFolderNamed()}));
  return folder;
}

void ExtractResourcePackage(TExtractionTarget& target, TResourcePackage package) {
  String parameters;
  try {
    CheckViewerEntry(*package.zipf);
    ExtractEntries(target, *package.zipf, MemorySources(package.dataStream->Memory(), package.dataStream->Size()));
    package.zipf->Close();
    package.zipf.reset();
    package.dataStream.reset();
    parameters = ViewerParameters(rtl::ModuleFileName());
  } catch (...) {
    ReportFailure(target);
    return;
  }
  RunViewer(target, parameters);
}

void ExtractAppendedPackage(TExtractionTarget& target, const String& exePath) {
  String parameters;
  try {
    // Made and recorded before anything is written to it.
    target.SetTmpDir(NewRunFolder(target.Recorder()));
    if (target.Closing()) return;  // closed during the first step: the window removes the folder
    const String path = exePath.empty() ? rtl::ModuleFileName() : exePath;
    const TPackageFile packageFile(path);
    const std::unique_ptr<rtl::TStream> exeStream = packageFile.Sources()();
    if (!LocateAppendedPackage(*exeStream)) {
      target.Notify(kNotifyError, kErrorInvalidPackage);
      return;
    }
    TZipFile archive;
    archive.Open(*exeStream, zmRead);
    CheckViewerEntry(archive);
    ExtractEntries(target, archive, packageFile.Sources());
    archive.Close();
    parameters = ViewerParameters(path);
  } catch (...) {
    ReportFailure(target);
    return;
  }
  RunViewer(target, parameters);
}
