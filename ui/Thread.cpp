#include "ui/Thread.h"

#include <windows.h>

#include "rtl/Exceptions.h"

namespace ui {

namespace {

DWORD WINAPI ThreadMain(void* parameter) {
  std::unique_ptr<TAnonymousThread::Runnable> body(static_cast<TAnonymousThread::Runnable*>(parameter));
  try {
    body->Run();
  } catch (...) {
    // Nobody waits for this thread: a failure that escapes it ends it, never the process.
  }
  return 0;
}

}  // namespace

void TAnonymousThread::Launch(std::unique_ptr<Runnable> body) {
  HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, body.get(), 0, nullptr);
  if (thread == nullptr) throw rtl::LastOSError();
  body.release();  // the thread frees it
  CloseHandle(thread);
}

}  // namespace ui
