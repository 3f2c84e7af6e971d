// Threads: a thread, a lock and a condition over the system's own calls (Win32 threads, SRW locks
// and condition variables; POSIX threads elsewhere). The launcher links these instead of the C++
// run-time's thread support, which on 32-bit Windows brings a POSIX-threads emulation of its own.
//
// TThread runs a procedure on a new thread at once and waits for it when destroyed (or Join). The
// procedure must not throw: what escapes it ends the process (std::terminate). Making a thread that
// the system refuses fails with rtl::EOSError, and the procedure is not run. TMutex and TCondition
// never fail once made.
#pragma once

#include <functional>

namespace azip::rtl {

// ProcessorCount: the processors this process may run on, at least 1.
int ProcessorCount();

class TThread {
 public:
  // Starts `procedure` on a new thread, with the system's default stack.
  explicit TThread(std::function<void()> procedure);
  // Waits for the thread unless Join did.
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Join: returns once the procedure has ended.
  void Join();

  struct TState;  // the back-end's

 private:
  TState* state_;
};

class TMutex {
 public:
  TMutex();
  ~TMutex();
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;
  void Lock();
  void Unlock();

 private:
  friend class TCondition;
  alignas(void*) unsigned char storage_[64];
};

// TLock: holds a TMutex for a scope; Unlock and Lock let go of it and take it back within the scope.
class TLock {
 public:
  explicit TLock(TMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~TLock() {
    if (held_) mutex_.Unlock();
  }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;
  void Unlock() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  friend class TCondition;
  TMutex& mutex_;
  bool held_ = true;
};

class TCondition {
 public:
  TCondition();
  ~TCondition();
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  // Wait: lets go of the lock's mutex until woken (perhaps for nothing), then takes it again.
  void Wait(TLock& lock);
  // Wait until `ready()` says true, asked with the mutex held.
  template <class Predicate>
  void Wait(TLock& lock, Predicate ready) {
    while (!ready()) Wait(lock);
  }
  void NotifyAll();

 private:
  alignas(void*) unsigned char storage_[64];
};

}  // namespace azip::rtl
