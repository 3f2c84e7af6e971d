// SrwLocks: scoped holds of a Win32 slim reader/writer lock that its owner keeps itself (a window's
// member, a table's statically initialised lock): TSharedLock for readers, TExclusiveLock for the
// writer. The hold is released when it goes; it cannot be copied.
#pragma once

#include <windows.h>

namespace azip::rtl::win32 {

class TSharedLock {
 public:
  explicit TSharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~TSharedLock() { ReleaseSRWLockShared(&lock_); }
  TSharedLock(const TSharedLock&) = delete;
  TSharedLock& operator=(const TSharedLock&) = delete;

 private:
  SRWLOCK& lock_;
};

class TExclusiveLock {
 public:
  explicit TExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~TExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace azip::rtl::win32
