// main: the launcher window TBrisoltExeWrapper, its components, start-up (LoadPackage, FormCreate)
// and its handlers for the worker's notifications and the Exit action.
//
// The window owns its components and tmpDir, the extraction folder. LoadPackage decides the package's
// form: a resource package is opened there, on the UI thread, and handed to the worker; otherwise the
// worker finds the appended package itself. The window is also the worker's TExtractionTarget; it
// lives until the process ends, so the worker may use it to the last.
//
// Closing the window (or Exit) while loading, stalled or showing an error tells the worker to stop,
// waits for it (a second or two at most), removes the extraction folder and ends the program. From
// the moment the viewer is about to start until kNotifyExit, the folder is the viewer's: Exit is
// ignored and a close changes nothing (the window is hidden already); kNotifyExit then removes the
// folder and ends the program. Only a folder this run made is ever removed, only while it is that
// folder (its identity), through rtl::RemoveTree; the window owns its record (launcher/Leftovers.h):
// written before the folder is made, removed with the folder, left for a later start when something
// of the folder stays. When the removal at the end leaves something (a file another process still
// holds), the hidden window tries again after growing pauses for kEndRetryMs in all, then ends and
// leaves the record.
//
// The end of the session: the window agrees to it, and when it ends, stops the worker as a close
// does (while loading), or waits up to kViewerEndWaitMs for the viewer's process to end (while it
// runs). Once nothing runs in the folder it removes what can be removed, once; a viewer that still
// runs keeps its folder whole. The record stays for whatever is left, and the program ends.
//
// The window's object is made before the window system, the common controls and its native windows
// come up, and LoadPackage starts the work on it at once (the extraction folder made and recorded
// first, as always): a value the worker sets on the bar before the window exists is kept and given
// to the bar when the window is made; its notifications wait for the window. kNotifyHide, and so the
// viewer's start, waits until the window has been shown and painted and seen for a moment (or, for
// a launcher started hidden, a while at most). When the window cannot be made, Abandon stops the
// worker, which then starts no viewer, and removes the folder.
//
// A failure of LoadPackage or FormCreate, after the application's standard error box, shows its
// text in the window's error state; so does a kErrorTempFolder failure in place of the load error
// text.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>

#include "launcher/Leftovers.h"
#include "launcher/Worker.h"
#include "ui/Forms.h"
#include "ui/Menus.h"
#include "ui/Thread.h"
#include "ui/TrayIcon.h"

inline constexpr wchar_t kLauncherWindowClass[] = L"TBrisoltExeWrapper";
inline constexpr ULONGLONG kEndRetryMs = 30000;
// Within the few seconds the system gives a program at the session's end.
inline constexpr DWORD kViewerEndWaitMs = 4000;

// RunLauncher: the program's start: sets the application title, initialises the application,
// creates the launcher window and runs the message loop until the window closes. A failure on the
// way goes to the application's standard error box, captioned with the title. The title is the
// loading window's own caption in the system's language ("Loading" / "加载中"): the taskbar
// button and Alt-Tab show it, and it names no product to the publisher's users.
void RunLauncher();

class TBrisoltExeWrapper : public ui::TForm, public TExtractionTarget {
 public:
  TBrisoltExeWrapper();
  ~TBrisoltExeWrapper() override;

  // LoadPackage: before the native windows exist: the package's form; the resource package opened,
  // its title read and the extraction folder made; the worker started. A failure is kept for
  // FormCreate to report; no worker then.
  void LoadPackage();
  // Abandon: the window could not be made: stops the worker and removes what it made, as a close
  // while loading does. Nothing once FormCreate has run.
  void Abandon();

  ui::TLabel lblTitle;
  ui::TProgressBar pbProgress;
  ui::TAction actExit;
  ui::TActionList ActionList1;
  ui::TMenuItem Exit1;
  ui::TPopupMenu trycnMenu;
  ui::TTrayIcon trycnMain;

  // TExtractionTarget, for the worker thread.
  void SetProgress(int position) override;
  void Notify(unsigned message, intptr_t lParam) override;
  TFolderRecorder* Recorder() override { return &lockedRecord_; }
  void SetTmpDir(const TExtractionFolder& folder) override;
  void ViewerStarted(void* process) override;
  String TmpDir() const override;
  void SetFailureText(const String& text) override;
  const std::atomic<bool>& Closing() const override { return closing_; }
  bool BeginViewer() override;

 protected:
  void FormCreate() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // kNotifyHide: hides the window (and with it the taskbar button) while the viewer runs.
  void ToHide();
  // kNotifyExit: removes the extraction folder as far as possible and closes the window, which ends
  // the program.
  void ToExit();
  // Exit and closing the window: see above.
  void CloseRequested();
  // kNotifyError: the localised error box, then the same text in red in the window.
  void ShowError(LPARAM lParam);
  // ShowErrorState: the text in red in the window, with a single border.
  void ShowErrorState(const String& text);
  // RemoveFolder: removes the extraction folder, and once it is gone its record; true then.
  bool RemoveFolder();
  // RemoveFolderOrRetry: RemoveFolder; when something stays, tries again on the timer while
  // kEndRetryMs lasts, then leaves the record and finishes.
  void RemoveFolderOrRetry();
  // ScheduleRetry: the next try on the timer, hidden; false once the time is up or there is no timer.
  bool ScheduleRetry();
  void StopRetries();
  // LeaveFolder: what is left stays with its record for a later start.
  void LeaveFolder();
  // Finish: closes the window, which ends the program.
  void Finish();
  // EndSession: WM_ENDSESSION when the session ends.
  void EndSession();
  // WindowMade: the end of FormCreate: the held progress to the bar; the worker may notify.
  void WindowMade();
  // WindowPainted: after the first WM_PAINT of the visible window: its children painted too, the
  // worker may hide the window (and start the viewer) once it has been seen for a moment.
  void WindowPainted();
  void actExitExecute();

  // StartWorker: runs `procedure` on the worker thread, which signals workerStopped_ at its end;
  // returns once the thread runs.
  template <class Procedure>
  void StartWorker(Procedure procedure);

  // Written by whichever thread makes the folder, read by the UI thread when closing.
  mutable SRWLOCK tmpDirLock_ = SRWLOCK_INIT;
  String tmpDir;
  bool tmpDirMade_ = false;
  TRunRecord record_;
  // The record as the worker's recorder: under tmpDirLock_.
  class TLockedRecorder : public TFolderRecorder {
   public:
    explicit TLockedRecorder(TBrisoltExeWrapper& window) : window_(window) {}
    void Announce(const String& folder) override;
    void Made() override;
    void Withdraw() override;

   private:
    TBrisoltExeWrapper& window_;
  };
  TLockedRecorder lockedRecord_{*this};
  // Before the window exists (under tmpDirLock_): the bar's value is held.
  bool windowMade_ = false;
  int heldPosition_ = -1;
  ui::TSignal windowReady_;
  ui::TSignal windowShown_;  // set once the window has been shown and painted, or at the end
  bool painted_ = false;
  std::atomic<ULONGLONG> shownAt_{0};  // when the window was painted; 0 before
  ui::TSignal workerRunning_;  // set once the worker's thread runs
  // What LoadPackage leaves for FormCreate.
  std::exception_ptr loadFailure_;
  String packageTitle_;
  bool titleRead_ = false;
  HANDLE viewer_ = nullptr;  // the viewer's process, once it runs (a handle of our own)
  String failureText_;
  // The removal at the end, once it is being retried.
  String leftFolder_;
  ULONGLONG retryStart_ = 0;
  UINT retryPause_ = 0;
  // The window's phase, claimed by the worker (kViewer) or the UI thread (kClosing), whichever first.
  enum Phase : int { kLoading, kViewer, kClosing };
  std::atomic<int> phase_{kLoading};
  std::atomic<bool> closing_{false};
  bool workerStarted_ = false;
  ui::TSignal workerStopped_;
  HWND notifyWindow_ = nullptr;  // kept past the window's end, so late notifications go nowhere
};
