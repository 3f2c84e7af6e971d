#include "ui/Thread.h"

#include <windows.h>

#include "rtl/Exceptions.h"

using namespace azip;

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

TSignal::TSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!event_) rtl::ThrowLastOSError();
}

TSignal::~TSignal() { CloseHandle(event_); }

void TSignal::Set() { SetEvent(event_); }

void TSignal::WaitDeliveringSentMessages(DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    const DWORD result =
        MsgWaitForMultipleObjects(1, &event_, FALSE, static_cast<DWORD>(deadline - now), QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + 1) return;  // set, timed out, or failed
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // delivers the sent ones
  }
}

void TAnonymousThread::Launch(std::unique_ptr<Runnable> body) {
  HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, body.get(), 0, nullptr);
  if (thread == nullptr) rtl::ThrowLastOSError();
  body.release();  // the thread frees it
  CloseHandle(thread);
}

}  // namespace ui
