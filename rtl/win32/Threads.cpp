// Threads over Win32: CreateThread, SRW locks and condition variables (Windows Vista and later).
#include "rtl/Threads.h"

#include <windows.h>

#include <exception>

#include "rtl/Exceptions.h"

namespace azip::rtl {
namespace {

// Runs a function on a Win32 thread, and builds the mutex and condition variable in raw byte
// storage that these casts reinterpret. The new thread reads its TState through a plain pointer,
// so the destructor joins before freeing it.
SRWLOCK* Srw(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* Condition(unsigned char* storage) { return reinterpret_cast<CONDITION_VARIABLE*>(storage); }

}  // namespace

struct TThread::TState {
  std::function<void()> procedure;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI ThreadMain(void* parameter) {
  auto* state = static_cast<TThread::TState*>(parameter);
  try {
    state->procedure();
  } catch (...) {
    // An exception leaving the procedure ends the whole process; it is not passed on to Join.
    std::terminate();
  }
  return 0;
}

}  // namespace

int ProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

TThread::TThread(std::function<void()> procedure) : state_(new TState{std::move(procedure)}) {
  state_->handle = CreateThread(nullptr, 0, &ThreadMain, state_, 0, nullptr);
  if (state_->handle == nullptr) {
    // The code is kept across the delete, which may change the last error that ThrowLastOSError
    // reads.
    const DWORD code = GetLastError();
    delete state_;
    SetLastError(code);
    ThrowLastOSError();
  }
}

TThread::~TThread() {
  Join();
  delete state_;
}

void TThread::Join() {
  if (state_->handle == nullptr) return;
  WaitForSingleObject(state_->handle, INFINITE);
  CloseHandle(state_->handle);
  // Null marks the thread as joined, so the destructor's Join after an explicit one returns at
  // once.
  state_->handle = nullptr;
}

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64);

TMutex::TMutex() { InitializeSRWLock(Srw(storage_)); }
TMutex::~TMutex() = default;
void TMutex::Lock() { AcquireSRWLockExclusive(Srw(storage_)); }
void TMutex::Unlock() { ReleaseSRWLockExclusive(Srw(storage_)); }

TCondition::TCondition() { InitializeConditionVariable(Condition(storage_)); }
TCondition::~TCondition() = default;
// The caller must hold the lock: sleeping releases it and waking takes it again. Wake-ups can be
// spurious, so callers must recheck their condition.
void TCondition::Wait(TLock& lock) { SleepConditionVariableSRW(Condition(storage_), Srw(lock.mutex_.storage_), INFINITE, 0); }
void TCondition::NotifyAll() { WakeAllConditionVariable(Condition(storage_)); }

}  // namespace azip::rtl
