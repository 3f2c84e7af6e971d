#include "launcher/Worker.h"

#include <windows.h>

#include <cmath>

#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "rtl/Files.h"

namespace {

// ExtractEntries: every entry in order, the bar after each. A close fails it with rtl::EAbort, also
// in the middle of an entry.
void ExtractEntries(TExtractionTarget& target, TZipFile& archive) {
  archive.SetCancelFlag(&target.Closing());
  const int count = archive.FileCount();
  const String folder = target.TmpDir();
  for (int i = 0; i < count; ++i) {
    if (target.Closing()) throw rtl::EAbort();
    archive.Extract(i, folder, true);
    target.SetProgress(ProgressPosition(i, count));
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
    ExtractEntries(target, *package.zipf);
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
    ExtractEntries(target, archive);
    archive.Close();
    parameters = ViewerParameters(exePath);
  } catch (...) {
    ReportFailure(target);
    return;
  }
  RunViewer(target, parameters);
}
