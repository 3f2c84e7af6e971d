#include "launcher/Worker.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "rtl/Files.h"
#include "rtl/Threads.h"
#include "zip/ZipParallelExtract.h"

namespace {

// The extraction's threads: a few, since each costs the 32-bit process a stack and buffers, and
// more than this gain little while the system's per-file work is what takes the time.
constexpr int kMaxLauncherThreads = 8;
constexpr int64_t kBufferBytesPerThread = int64_t{256} << 10;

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
  if (!ExtractAllParallel(archive, target.TmpDir(), options)) throw rtl::EAbort();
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
    RunAndWait(target.TmpDir() + u"\\" + kViewerFileName, parameters, SW_SHOWNORMAL);
  } catch (...) {
    // Nothing to report: the viewer did not start, and the window ends as after its end.
  }
}

// ReportFailure: the load error, unless the failure is the window's close.
void ReportFailure(TExtractionTarget& target) {
  if (!target.Closing()) target.Notify(kNotifyError, kErrorLoadFailed);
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
    target.SetTmpDir(NewExtractionFolder());
    if (target.Closing()) return;  // closed during the first step: the window removes the folder
    const String exePath = rtl::ModuleFileName();
    rtl::TFileStream exeStream(exePath, rtl::fmOpenRead | rtl::fmShareDenyNone);
    if (!LocateAppendedPackage(exeStream)) {
      target.Notify(kNotifyError, kErrorInvalidPackage);
      return;
    }
    TZipFile archive;
    archive.Open(exeStream, zmRead);
    ExtractEntries(target, archive, FileSources(exePath));
    archive.Close();
    parameters = ViewerParameters(exePath);
  } catch (...) {
    ReportFailure(target);
    return;
  }
  RunViewer(target, parameters);
}
