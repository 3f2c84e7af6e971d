#include "launcher/main.h"

#include "launcher/Package.h"
#include "launcher/nConst.h"
#include "rtl/Files.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"

namespace {

constexpr char16_t kErrorBoxCaption[] = u"Error";

// How long a close waits for the worker to stop: it stops within one chunk of an entry.
constexpr DWORD kWorkerStopWaitMs = 2000;

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

class SharedLock {
 public:
  explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedLock() { ReleaseSRWLockShared(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace

void RunLauncher() {
  ui::TApplication& application = ui::Application();
  try {
    // The title first: a failure of Initialize shows in a box captioned with it.
    application.SetTitle(kApplicationTitle);
    application.Initialize();
    // The main form gets no taskbar button of its own: the application window's button stands for it.
    application.CreateForm<TBrisoltExeWrapper>();
    application.Run();
  } catch (...) {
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

void TBrisoltExeWrapper::FormCreate() {
  lblTitle.SetCaption(Localised(txtLoadingStatus));
  actExit.Caption = Localised(txtExit);
  SetCaption(Localised(txtLoadingCaption));
  notifyWindow_ = Handle();

  std::unique_ptr<rtl::TReadOnlyMemoryStream> resource = OpenResourcePackage();
  if (!resource) {
    StartWorker([this] { ExtractAppendedPackage(*this); });
    return;
  }
  TResourcePackage package;
  package.dataStream = std::move(resource);
  package.zipf = std::make_unique<TZipFile>();
  package.zipf->Open(*package.dataStream, zmRead);
  TBytes config;
  package.zipf->Read(kPackageConfigName, config);
  trycnMain.Hint = ExtractPackageTitle(config);
  trycnMain.Visible = false;
  PopupMenu = &trycnMenu;
  SetTmpDir(NewExtractionFolder());
  StartWorker([this, package = std::move(package)]() mutable { ExtractResourcePackage(*this, std::move(package)); });
}

template <class Procedure>
void TBrisoltExeWrapper::StartWorker(Procedure procedure) {
  workerStarted_ = true;
  try {
    ui::TAnonymousThread::Start([this, procedure = std::move(procedure)]() mutable {
      ui::TSignal::SetOnExit stopped(workerStopped_);
      procedure();
    });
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
  String folder;
  {
    ExclusiveLock lock(tmpDirLock_);
    if (tmpDirMade_) folder = tmpDir;
    tmpDirMade_ = false;
  }
  if (!folder.empty()) rtl::DeleteTree(folder);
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
  const String text = Localised(lParam == kErrorInvalidPackage ? txtInvalidPackage : txtLoadError);
  ui::ShowErrorBox(Handle(), text, kErrorBoxCaption);
  lblTitle.SetCaption(text);
  lblTitle.SetFontColor(ui::clRed);
  SetBorderStyle(ui::TFormBorderStyle::bsSingle);
}

void TBrisoltExeWrapper::actExitExecute() { CloseRequested(); }

void TBrisoltExeWrapper::SetProgress(int position) { pbProgress.SetPosition(position); }

void TBrisoltExeWrapper::Notify(unsigned message, intptr_t lParam) {
  PostMessageW(notifyWindow_, message, 0, lParam);
}

void TBrisoltExeWrapper::SetTmpDir(const TExtractionFolder& folder) {
  ExclusiveLock lock(tmpDirLock_);
  tmpDir = folder.Path;
  tmpDirMade_ = folder.Made;
}

String TBrisoltExeWrapper::TmpDir() const {
  SharedLock lock(tmpDirLock_);
  return tmpDir;
}
