#include "launcher/Worker.h"

#include <windows.h>

#include <cmath>

#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "rtl/Files.h"

namespace {

// ExtractEntries: every entry in order, the bar after each; false when the window began closing.
bool ExtractEntries(TExtractionTarget& target, TZipFile& archive) {
  const int count = archive.FileCount();
  const String folder = target.TmpDir();
  for (int i = 0; i < count; ++i) {
    if (target.Closing()) return false;
    archive.Extract(i, folder, true);
    target.SetProgress(ProgressPosition(i, count));
  }
  return true;
}

void RunViewer(TExtractionTarget& target, const String& parameters) {
  target.Notify(kNotifyHide, 0);
  RunAndWait(target.TmpDir() + u"\\" + kViewerFileName, parameters, SW_SHOWNORMAL);
  target.Notify(kNotifyExit, 0);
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
    if (!ExtractEntries(target, *package.zipf)) return;
    package.zipf->Close();
    package.zipf.reset();
    package.dataStream.reset();
    parameters = ViewerParameters(rtl::ModuleFileName());
  } catch (...) {
    target.Notify(kNotifyError, kErrorLoadFailed);
    return;
  }
  RunViewer(target, parameters);
}

void ExtractAppendedPackage(TExtractionTarget& target) {
  String parameters;
  try {
    target.SetTmpDir(NewExtractionFolder());
    const String exePath = rtl::ModuleFileName();
    rtl::TFileStream exeStream(exePath, rtl::fmOpenRead | rtl::fmShareDenyNone);
    if (!LocateAppendedPackage(exeStream)) {
      target.Notify(kNotifyError, kErrorInvalidPackage);
      return;
    }
    TZipFile archive;
    archive.Open(exeStream, zmRead);
    if (!ExtractEntries(target, archive)) return;
    archive.Close();
    parameters = ViewerParameters(exePath);
  } catch (...) {
    target.Notify(kNotifyError, kErrorLoadFailed);
    return;
  }
  RunViewer(target, parameters);
}
