#include "launcher/Worker.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "launcher/Leftovers.h"
#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "rtl/Files.h"
#include "rtl/Threads.h"
#include "rtl/win32/Wide.h"
#include "zip/ZipParallelExtract.h"

namespace {

// The extraction's threads: a few, since each costs the 32-bit process a stack and buffers, and
// more than this gain little while the system's per-file work is what takes the time.
constexpr int kMaxLauncherThreads = 8;
constexpr int64_t kBufferBytesPerThread = int64_t{256} << 10;
// Below this much free space a failed write is taken for a full disk.
constexpr uint64_t kLowDiskSpace = uint64_t{1} << 20;

// ETempFolderFailure: a failure that is the temporary folder's, not the package's; its message is
// the system's reason and the folder's path, for the window's error state.
class ETempFolderFailure : public rtl::Exception {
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

// WriteFailureCode: why a write into `folder` failed, as far as the system can still tell.
unsigned long WriteFailureCode(const String& folder) {
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(rtl::win32::Wide(folder), &available, nullptr, nullptr) && available.QuadPart < kLowDiskSpace)
    return ERROR_DISK_FULL;
  return ERROR_WRITE_FAULT;
}

// NewRecordedFolder: the extraction folder, made and recorded before anything is written to it.
// A failure to make it is the temporary folder's.
void NewRecordedFolder(TExtractionTarget& target) {
  try {
    target.SetTmpDir(NewExtractionFolder());
  } catch (const rtl::Exception& failure) {
    String temp;
    try {
      temp = rtl::TempFolder();
    } catch (...) {
    }
    throw FolderFailure(failure.Message(), temp);
  }
}

// CheckViewerEntry: a package that cannot run is not extracted.
void CheckViewerEntry(const TZipFile& archive) {
  if (archive.IndexOf(kViewerFileName) < 0) throw rtl::EListError(String(kViewerFileName));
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
    shown = position;
  };
  options.Stopping = [&closing] { return closing.load(); };
  const String folder = target.TmpDir();
  try {
    if (!ExtractAllParallel(archive, folder, options)) throw rtl::EAbort();
  } catch (const rtl::EPathTooLongException& failure) {
    throw FolderFailure(failure.Message(), folder);
  } catch (const rtl::EWriteError&) {
    throw FolderFailure(rtl::SysErrorMessage(WriteFailureCode(folder)), folder);
  } catch (const rtl::EStreamError& failure) {
    if (IsFolderFault(failure.ErrorCode())) throw FolderFailure(rtl::SysErrorMessage(failure.ErrorCode()), folder);
    throw;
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
  try {
    // Earlier runs' leftovers go once the viewer is on its way, never before.
    RunAndWait(target.TmpDir() + u"\\" + kViewerFileName, parameters, SW_SHOWNORMAL, &StartLeftoverSweep);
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

void ExtractAppendedPackage(TExtractionTarget& target) {
  String parameters;
  try {
    NewRecordedFolder(target);
    if (target.Closing()) return;  // closed during the first step: the window removes the folder
    const String exePath = rtl::ModuleFileName();
    const TPackageFile packageFile(exePath);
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
    parameters = ViewerParameters(exePath);
  } catch (...) {
    ReportFailure(target);
    return;
  }
  RunViewer(target, parameters);
}
