#include "launcher/main.h"

#include <algorithm>

#include "launcher/Package.h"
#include "launcher/nConst.h"
#include "rtl/Files.h"
#include "rtl/win32/SrwLocks.h"
#include "rtl/win32/Wide.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"

using namespace azip;

namespace {

constexpr char16_t kErrorBoxCaption[] = u"Error";

// How long a close waits for the worker to stop: it stops within one chunk of an entry.
constexpr DWORD kWorkerStopWaitMs = 2000;
// How long the window's start waits for the worker's thread to run.
constexpr DWORD kWorkerStartWaitMs = 200;
// How long the worker waits for the window to be shown before it hides it and starts the viewer
// anyway (a launcher started hidden never paints its window).
constexpr DWORD kWindowShownWaitMs = 2000;
// How long the loading window stays at the least once painted before the worker may hide it: a
// package unpacked before the window came up would otherwise flash it for a moment no one sees.
constexpr ULONGLONG kLeastShownMs = 20;
// The removal at the end is tried again after these pauses, each twice the one before.
constexpr UINT kFirstRetryPauseMs = 100;
constexpr UINT kLongestRetryPauseMs = 8000;
constexpr UINT_PTR kRetryTimer = 1;

}  // namespace

void RunLauncher() {
  ui::TApplication& application = ui::Application();
  TBrisoltExeWrapper* window = nullptr;
  try {
    // The title first: a failure of Initialize shows in a box captioned with it.
    application.SetTitle(ApplicationTitle());
    // The package's work starts before the common controls and the window come up (main.h).
    window = &application.AddForm<TBrisoltExeWrapper>();
    window->LoadPackage();
    application.Initialize();
    // The main form gets no taskbar button of its own: the application window's button stands for it.
    application.CreateWindows(*window);
    application.Run();
  } catch (...) {
    if (window) window->Abandon();
    application.HandleException();
  }
}

TBrisoltExeWrapper::TBrisoltExeWrapper()
    : TForm(kLauncherWindowClass),
      lblTitle(*this, 8, 24, 123, 14, ui::TFont{u"Tahoma", -12, ui::clWindowText}),
      pbProgress(*this, 16, 44, 409, 25, 0, 100),
      Exit1(actExit) {
  Left = 520;
  Top = 381;
  ClientWidth = 444;
  ClientHeight = 98;
  Color = ui::clBtnFace;
  Font = ui::TFont{u"Tahoma", -11, ui::clWindowText};
  BorderStyle = ui::TFormBorderStyle::bsDialog;
  ActionList1.Add(actExit);
  actExit.OnExecute = [this] { actExitExecute(); };
  trycnMenu.Add(Exit1);
  trycnMain.PopupMenu = &trycnMenu;
}

TBrisoltExeWrapper::~TBrisoltExeWrapper() {
  if (viewer_) CloseHandle(viewer_);
}

void TBrisoltExeWrapper::FormCreate() {
  lblTitle.SetCaption(Localised(txtLoadingStatus));
  actExit.Caption = Localised(txtExit);
  SetCaption(Localised(txtLoadingCaption));
  notifyWindow_ = Handle();
  try {
    // What LoadPackage reached, in its order: the resource package's title and menu, or its failure.
    if (titleRead_) {
      trycnMain.Hint = packageTitle_;
      trycnMain.Visible = false;
      PopupMenu = &trycnMenu;
    }
    if (loadFailure_) std::rethrow_exception(loadFailure_);
  } catch (...) {
    // The standard error box first, then a window that says it failed, not that it is loading.
    const String text = ui::AddFullStop(ui::ExceptionText());
    ui::Application().HandleException();
    ShowErrorState(text);
  }
  WindowMade();
}

void TBrisoltExeWrapper::LoadPackage() {
  try {
    std::unique_ptr<rtl::TReadOnlyMemoryStream> resource = OpenResourcePackage();
    if (!resource) {
      // Asked here: a thread that asks waits while another loads a DLL (the window's, under Wine).
      String exePath;
      try {
        exePath = rtl::ModuleFileName();
      } catch (const rtl::Exception&) {
        // The worker asks again, and reports it.
      }
      StartWorker([this, exePath] { ExtractAppendedPackage(*this, exePath); });
      return;
    }
    TResourcePackage package;
    package.dataStream = std::move(resource);
    package.zipf = std::make_unique<TZipFile>();
    package.zipf->Open(*package.dataStream, zmRead);
    TBytes config;
    package.zipf->Read(kPackageConfigName, config);
    packageTitle_ = ExtractPackageTitle(config);
    titleRead_ = true;
    SetTmpDir(NewRunFolder(Recorder()));
    StartWorker([this, package = std::move(package)]() mutable { ExtractResourcePackage(*this, std::move(package)); });
  } catch (...) {
    loadFailure_ = std::current_exception();  // FormCreate reports it, once there is a window
  }
}

void TBrisoltExeWrapper::WindowMade() {
  {
    rtl::win32::TExclusiveLock lock(tmpDirLock_);
    windowMade_ = true;
    // Under the lock: no later value of the worker reaches the bar before this one.
    if (heldPosition_ >= 0) pbProgress.SetPosition(heldPosition_);
  }
  windowReady_.Set();
}

void TBrisoltExeWrapper::WindowPainted() {
  if (painted_ || !Visible()) return;
  painted_ = true;
  shownAt_ = GetTickCount64();
  // The bar and the label too, before the worker may hide the window (a hide posted before them
  // would come first: a window paints only once nothing posted waits).
  RedrawWindow(Handle(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  windowShown_.Set();
}

void TBrisoltExeWrapper::Abandon() {
  if (windowMade_) return;
  phase_ = kClosing;
  closing_ = true;
  windowReady_.Set();  // a worker about to notify or start the viewer goes on, to nothing
  windowShown_.Set();
  try {
    if (workerStarted_) workerStopped_.WaitDeliveringSentMessages(kWorkerStopWaitMs);
    RemoveFolder();
    LeaveFolder();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}

template <class Procedure>
void TBrisoltExeWrapper::StartWorker(Procedure procedure) {
  workerStarted_ = true;
  try {
    ui::TAnonymousThread::Start([this, procedure = std::move(procedure)]() mutable {
      ui::TSignal::SetOnExit stopped(workerStopped_);
      workerRunning_.Set();
      procedure();
    });
    // A thread starts only while no other loads a DLL: the worker first, then the window's DLLs.
    workerRunning_.WaitDeliveringSentMessages(kWorkerStartWaitMs);
  } catch (...) {
    workerStarted_ = false;
    throw;
  }
}

LRESULT TBrisoltExeWrapper::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kNotifyHide:
      ToHide();
      return 0;
    case kNotifyExit:
      ToExit();
      return 0;
    case kNotifyError:
      ShowError(lParam);
      return 0;
    case WM_CLOSE:  // the close box: leave nothing behind in the temporary folder
      CloseRequested();
      return 0;
    case WM_PAINT: {
      const LRESULT result = TForm::WndProc(message, wParam, lParam);
      WindowPainted();
      return result;
    }
    case WM_TIMER:
      if (wParam != kRetryTimer) break;
      RemoveFolderOrRetry();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) EndSession();
      return 0;
  }
  return TForm::WndProc(message, wParam, lParam);
}

void TBrisoltExeWrapper::ToHide() {
  Hide();
  trycnMain.Hint = Caption();
  trycnMain.Visible = false;
}

void TBrisoltExeWrapper::ToExit() {
  phase_ = kClosing;
  closing_ = true;
  RemoveFolderOrRetry();
}

bool TBrisoltExeWrapper::RemoveFolder() {
  rtl::win32::TExclusiveLock lock(tmpDirLock_);
  if (tmpDirMade_) leftFolder_ = tmpDir;
  tmpDirMade_ = false;
  record_.LetGoOfFolder();
  if (!leftFolder_.empty()) {
    rtl::TTreeRemoval how;
    if (record_.Proof()) how.Expected = record_.Proof()->Identity;
    if (!rtl::RemoveTree(leftFolder_, how)) {
      record_.KeepMarker();
      return false;
    }
  }
  record_.Remove();
  return true;
}

void TBrisoltExeWrapper::RemoveFolderOrRetry() {
  StopRetries();
  if (!RemoveFolder() && ScheduleRetry()) return;
  LeaveFolder();
  Finish();
}

bool TBrisoltExeWrapper::ScheduleRetry() {
  // Something is still in use (a file a process of the viewer holds): try again a little later,
  // hidden, for a bounded time.
  if (retryPause_ == 0) retryStart_ = GetTickCount64();
  retryPause_ = retryPause_ == 0 ? kFirstRetryPauseMs : std::min(retryPause_ * 2, kLongestRetryPauseMs);
  if (!Handle() || GetTickCount64() - retryStart_ >= kEndRetryMs) return false;
  if (Visible()) Hide();
  return SetTimer(Handle(), kRetryTimer, retryPause_, nullptr) != 0;
}

void TBrisoltExeWrapper::StopRetries() {
  if (retryPause_ != 0) KillTimer(Handle(), kRetryTimer);
}

void TBrisoltExeWrapper::LeaveFolder() {
  rtl::win32::TExclusiveLock lock(tmpDirLock_);
  record_.Leave();  // closes it; removed already when the folder went
  retryPause_ = 0;
}

void TBrisoltExeWrapper::Finish() {
  // The sweep of earlier runs' leftovers is bounded: let it finish what it started.
  WaitForLeftoverSweep(kSweepTimeMs + 500);
  trycnMain.Visible = false;
  Close();
}

void TBrisoltExeWrapper::EndSession() {
  const int phase = phase_.exchange(kClosing);
  closing_ = true;
  windowShown_.Set();  // a worker about to hide the window goes on, to see the end
  StopRetries();
  bool stopped = true;
  if (phase == kViewer) {
    // The viewer gets the same messages: a few seconds to end; a viewer that still runs keeps its folder.
    HANDLE viewer = nullptr;
    {
      rtl::win32::TSharedLock lock(tmpDirLock_);
      viewer = viewer_;
    }
    if (viewer) stopped = WaitForSingleObject(viewer, kViewerEndWaitMs) == WAIT_OBJECT_0;
    if (stopped && workerStarted_) workerStopped_.WaitDeliveringSentMessages(viewer ? kWorkerStopWaitMs : kViewerEndWaitMs);
  } else if (workerStarted_) {
    // A loading worker stops as on a close.
    workerStopped_.WaitDeliveringSentMessages(kWorkerStopWaitMs);
  }
  if (stopped) RemoveFolder();
  LeaveFolder();
  trycnMain.Visible = false;
  Close();
}

void TBrisoltExeWrapper::CloseRequested() {
  int loading = kLoading;
  // While the viewer runs its folder stays: kNotifyExit removes it and ends the program.
  if (!phase_.compare_exchange_strong(loading, kClosing)) return;
  closing_ = true;
  // Files the worker still holds open could not be removed: wait until it has closed them.
  if (workerStarted_) workerStopped_.WaitDeliveringSentMessages(kWorkerStopWaitMs);
  ToExit();
}

bool TBrisoltExeWrapper::BeginViewer() {
  int loading = kLoading;
  return phase_.compare_exchange_strong(loading, kViewer);
}

void TBrisoltExeWrapper::ShowError(LPARAM lParam) {
  String text;
  String detail;
  {
    rtl::win32::TSharedLock lock(tmpDirLock_);
    if (lParam == kErrorTempFolder) text = failureText_;
    if (lParam == kErrorPackageFault) detail = failureText_;
  }
  if (text.empty()) text = Localised(lParam == kErrorInvalidPackage ? txtInvalidPackage : txtLoadError);
  // A package's fault: the load error, and in the box a second line with what failed.
  ui::ShowErrorBox(Handle(), detail.empty() ? text : text + u"\n" + detail, kErrorBoxCaption);
  ShowErrorState(text);
}

void TBrisoltExeWrapper::ShowErrorState(const String& text) {
  lblTitle.SetCaption(text);
  lblTitle.SetFontColor(ui::clRed);
  SetBorderStyle(ui::TFormBorderStyle::bsSingle);
}

void TBrisoltExeWrapper::actExitExecute() { CloseRequested(); }

void TBrisoltExeWrapper::SetProgress(int position) {
  {
    rtl::win32::TExclusiveLock lock(tmpDirLock_);
    if (!windowMade_) {
      heldPosition_ = position;
      return;
    }
  }
  pbProgress.SetPosition(position);
}

void TBrisoltExeWrapper::Notify(unsigned message, intptr_t lParam) {
  windowReady_.WaitDeliveringSentMessages(INFINITE);
  if (message == kNotifyHide) {
    // The loading window is seen before it hides, however soon the package was unpacked.
    windowShown_.WaitDeliveringSentMessages(kWindowShownWaitMs);
    const ULONGLONG shownAt = shownAt_;
    const ULONGLONG shown = GetTickCount64() - shownAt;
    if (shownAt && !closing_ && shown < kLeastShownMs) Sleep(static_cast<DWORD>(kLeastShownMs - shown));
  }
  if (notifyWindow_) PostMessageW(notifyWindow_, message, 0, lParam);
}

void TBrisoltExeWrapper::SetTmpDir(const TExtractionFolder& folder) {
  rtl::win32::TExclusiveLock lock(tmpDirLock_);
  tmpDir = folder.Path;
  tmpDirMade_ = folder.Made;
  // Recorded before anything is written into it, so that a later start can remove it (the recorder
  // has recorded it already when it made it).
  if (folder.Made && !record_.Names(folder.Path)) record_.Create(folder.Path);
  if (!folder.Made) record_.Remove();
}

void TBrisoltExeWrapper::ViewerStarted(void* process) {
  rtl::win32::TExclusiveLock lock(tmpDirLock_);
  if (!process || viewer_) return;
  DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &viewer_, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                  FALSE, 0);
  record_.SetViewer(process);
}

void TBrisoltExeWrapper::TLockedRecorder::Announce(const String& folder) {
  rtl::win32::TExclusiveLock lock(window_.tmpDirLock_);
  window_.record_.Announce(folder);
}

void TBrisoltExeWrapper::TLockedRecorder::Made() {
  rtl::win32::TExclusiveLock lock(window_.tmpDirLock_);
  window_.record_.Made();
}

void TBrisoltExeWrapper::TLockedRecorder::Withdraw() {
  rtl::win32::TExclusiveLock lock(window_.tmpDirLock_);
  window_.record_.Withdraw();
}

void TBrisoltExeWrapper::SetFailureText(const String& text) {
  rtl::win32::TExclusiveLock lock(tmpDirLock_);
  failureText_ = text;
}

String TBrisoltExeWrapper::TmpDir() const {
  rtl::win32::TSharedLock lock(tmpDirLock_);
  return tmpDir;
}
