// Worker: the launcher's long work, off the UI thread: unpack the package into the extraction
// folder while moving the progress bar, tell the window to hide, run the viewer and wait for it,
// then tell the window to finish.
//
// The worker reaches the window only through a TExtractionTarget: progress values (handed over and
// waited for), posted notifications (never waited for), the extraction folder, and the window's
// closing. The three notifications go to the window's handlers ToHide, ToExit and ShowError. A
// failure before the viewer starts is reported as kNotifyError: kErrorInvalidPackage for a bad
// trailer; kErrorTempFolder, with a failure text that names the folder, when the extraction folder
// cannot be made or written to for a reason of the folder's own: the system's reason (a path too
// long, a folder that went away), txtTempNotWritable when the temporary folder takes no new folder,
// txtDiskFull with the package's size and the space that was free when the extraction began for
// every way of running out of space (the system's two codes, a short write);
// kErrorPackageFault, with the system's detail as the failure text, when an entry cannot be
// written although the folder takes new files (a file and a folder of one name); kErrorLoadFailed
// for anything else, a package without Corvella.exe at its root included (checked before
// anything is extracted). The folder is recorded
// (launcher/Leftovers.h) by whoever makes it, and the earlier runs' leftovers are swept once the
// viewer has started. Once kNotifyHide is posted, kNotifyExit follows on
// every way out. A close stops the worker within one chunk of the entries being written, silently,
// and starts no viewer; the window removes the folder once the worker has stopped. Nothing here
// throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "launcher/Package.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"
#include "zip/AZip.h"

using namespace azip;

// The notifications, each posted with wParam 0.
inline constexpr unsigned kNotifyHide = 0x0401;   // extracted: the viewer starts now
inline constexpr unsigned kNotifyExit = 0x0402;   // the viewer has ended, or never started
inline constexpr unsigned kNotifyError = 0x0403;  // lParam: one of the kError values below
inline constexpr intptr_t kErrorLoadFailed = 0;
inline constexpr intptr_t kErrorInvalidPackage = 1;
inline constexpr intptr_t kErrorTempFolder = 2;
inline constexpr intptr_t kErrorPackageFault = 3;

// TExtractionTarget: what the worker uses of the launcher window; any object of this shape drives it.
class TExtractionTarget {
 public:
  virtual ~TExtractionTarget() = default;
  // SetProgress: hands a value of 0 to 100 to the progress bar and returns once it has taken it (or,
  // while the bar does not exist yet, holds it for the bar).
  virtual void SetProgress(int position) = 0;
  // Notify: posts a notification; never waits for it to be handled (only, while the window does not
  // exist yet, for the window).
  virtual void Notify(unsigned message, intptr_t lParam) = 0;
  // Recorder: told of the extraction folder before and after it is made (see NewExtractionFolder).
  virtual TFolderRecorder* Recorder() { return nullptr; }
  // SetTmpDir: the extraction folder, once made (or not made: see TExtractionFolder).
  virtual void SetTmpDir(const TExtractionFolder& folder) = 0;
  virtual String TmpDir() const = 0;
  // SetFailureText: the text of a kErrorTempFolder or kErrorPackageFault failure, set before it is
  // posted.
  virtual void SetFailureText(const String& /*text*/) {}
  // Closing: set once the window is going away; the worker then stops within one chunk of the entry
  // being written (the archive reads it) and starts no viewer.
  virtual const std::atomic<bool>& Closing() const = 0;
  // ViewerStarted: the viewer runs as `process` (null when the shell gave no process); the handle
  // is valid during the call only.
  virtual void ViewerStarted(void* /*process*/) {}
  // BeginViewer: true when the viewer may start: from then on the window leaves the folder to
  // kNotifyExit, whatever else it is told. False when the window is already closing.
  virtual bool BeginViewer() = 0;
};

// TResourcePackage: the resource form's archive, open for reading on the resource's stream (the
// extraction's other threads read the resource's bytes through streams of their own). The archive
// is released before the stream it reads.
struct TResourcePackage {
  std::unique_ptr<rtl::TReadOnlyMemoryStream> dataStream;
  std::unique_ptr<TZipFile> zipf;
};

// Both forms extract on a few threads (at most 8), each entry as TZipFile::Extract writes it: the bar
// is set after each entry in entry order (ProgressPosition of entry i once entries 0 to i are
// written; a value the bar already has is not handed over again, and none once the window is
// closing), the first failure in entry order is the one reported, and no entry starts after a
// failure or a close.
//
// ExtractResourcePackage: the resource form: extracts `package` into the target's existing tmpDir,
// releases it, then runs the viewer. Takes the package.
void ExtractResourcePackage(TExtractionTarget& target, TResourcePackage package);

// ExtractAppendedPackage: the appended form: makes the extraction folder (setting tmpDir), finds the
// package behind the running executable's trailer, extracts it (every thread reading the mapped
// executable: TPackageFile), then runs the viewer. `exePath`: the running executable's path
// (rtl::ModuleFileName), or empty for the worker to ask for it.
void ExtractAppendedPackage(TExtractionTarget& target, const String& exePath);

// NewRunFolder: NewExtractionFolder for a run, failing with an rtl::Exception whose message names
// the temporary folder (as the environment names it when the system gives none): the system's
// reason, or txtTempNotWritable when the folder could not be made. `recorder`: as for
// NewExtractionFolder.
TExtractionFolder NewRunFolder(TFolderRecorder* recorder = nullptr);

// ProgressPosition: the bar's value after entry `index` of `count`: index * 100 / (count - 1),
// rounded to the nearest integer with halves to the even neighbour; 100 for a single entry.
int ProgressPosition(int index, int count);

// ViewerParameters: `appdir "<folder of launcherPath>"`, the folder without a trailing separator
// except for a drive root ("C:\").
String ViewerParameters(const String& launcherPath);
