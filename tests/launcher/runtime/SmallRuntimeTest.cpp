// SmallRuntimeTest: the C++ run-time pieces the launcher replaces (launcher/SmallRuntime.cpp),
// linked into a program of their own, where each can be driven. Prints each failed check and exits
// with the number of failures.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

// Drives function-local statics across threads, exception unwinding and per-thread exception
// state, 64-bit division, and the failures of library and allocation calls, all within one
// process. The main thread runs the checks in turn, and each reports through one plain counter
// that becomes the exit code; only the main thread touches that counter. Worker threads hand their
// results back through objects on the main thread's stack, so the main thread waits for them
// before it reads those results or returns. The static-initialisation checks work once a process,
// because their counters and statics are not reset.
extern "C" int RunWithCleanup(void (*callback)(void), int* cleaned);

namespace {

int failures = 0;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::printf("FAILED: %s\n", what);
  ++failures;
}

class ETestFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "test failure"; }
};

// ---- function-local statics

std::atomic<int> sharedInitialisations{0};

// The count rises before the sleep, so a second thread let into the initialiser would push it to 2
// even though both would still return 42.
int SharedValue() {
  static const int value = [] {
    ++sharedInitialisations;
    Sleep(50);  // keeps the first thread inside, so the others meet the guard taken
    return 42;
  }();
  return value;
}

struct TStartLine {
  // A manual-reset event stays set, so one SetEvent releases all eight readers; an auto-reset
  // event would let a single thread through and leave the others waiting.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> results{0};
};

DWORD WINAPI ReadShared(void* context) {
  auto* line = static_cast<TStartLine*>(context);
  WaitForSingleObject(line->go, INFINITE);
  if (SharedValue() == 42) ++line->results;
  return 0;
}

void StaticsAreInitialisedOnceAcrossThreads() {
  TStartLine line;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 8; ++i) threads.push_back(CreateThread(nullptr, 0, ReadShared, &line, 0, nullptr));
  SetEvent(line.go);
  // The wait is for all threads, with no time limit: they use the stack object line, which must
  // outlive them.
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(line.go);
  Check(sharedInitialisations == 1, "a static read by 8 threads at once is initialised once");
  Check(line.results == 8, "every thread reads the static's value");
}

int attempts = 0;

int FailsFirstTime() {
  static const int value = [] {
    // The count is raised before the throw: call one makes it 1 and throws, call two makes it 2
    // and stores 7, and call three finds the static ready and leaves it at 2.
    if (++attempts == 1) throw ETestFailure();
    return 7;
  }();
  return value;
}

void AThrowingInitialiserIsRunAgain() {
  bool thrown = false;
  try {
    FailsFirstTime();
  } catch (const ETestFailure&) {
    thrown = true;
  }
  Check(thrown, "the initialiser's exception reaches the caller");
  Check(FailsFirstTime() == 7 && attempts == 2, "the next call initialises the static again");
  Check(FailsFirstTime() == 7 && attempts == 2, "and only once");
}

// ---- unwinding

void Throw() { throw ETestFailure(); }

void CleanUpsOfCFramesRun() {
  int cleaned = 0;
  bool caught = false;
  try {
    // The clean-up writes through the pointer into this function's own variable, so its effect can
    // still be seen after the C frame is gone.
    RunWithCleanup(Throw, &cleaned);
  } catch (const ETestFailure&) {
    caught = true;
  }
  Check(caught, "an exception passes through a C frame with a clean-up");
  Check(cleaned == 1, "the C frame's clean-up ran");
}

DWORD WINAPI ThrowOnThread(void* context) {
  auto* caught = static_cast<std::exception_ptr*>(context);
  try {
    Throw();
  } catch (...) {
    *caught = std::current_exception();
  }
  return 0;
}

void ExceptionsMoveBetweenThreads() {
  // The exception_ptr shares ownership of the exception object, which therefore outlives the catch
  // block and the thread that threw it.
  std::exception_ptr caught;
  HANDLE thread = CreateThread(nullptr, 0, ThrowOnThread, &caught, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  bool rethrown = false;
  try {
    std::rethrow_exception(caught);
  } catch (const ETestFailure&) {
    rethrown = true;
  }
  Check(rethrown, "an exception caught on one thread is rethrown on another");
}

// Threads that meet inside their catch blocks each still handle their own exception, and one that
// unwinds counts its exception in flight where the others count none.
struct TMeeting {
  HANDLE all = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> arrived{0};
  int count = 0;
  // Whoever brings the number to count opens the event for all. The field count must be set before
  // the threads start: with fewer arrivals than count, they wait for good.
  void Arrive() {
    if (++arrived == count) SetEvent(all);
    WaitForSingleObject(all, INFINITE);
  }
};

struct TValueFailure {
  int value;
};

struct TThreadCase {
  TMeeting* unwinding = nullptr;  // met while the thread's exception is in flight
  TMeeting* handling = nullptr;   // met inside the thread's catch block
  int id = 0;
  bool ownException = false;
  int inFlightWhileUnwinding = -1;
};

struct TUnwindWitness {
  TThreadCase& thread;
  ~TUnwindWitness() {
    // This runs while the exception is leaving the try block, so the count must be 1 here; waiting
    // for the others keeps four exceptions in flight at once, which would expose a counter shared
    // between threads.
    thread.inFlightWhileUnwinding = std::uncaught_exceptions();
    thread.unwinding->Arrive();
  }
};

DWORD WINAPI HandleOwnException(void* context) {
  auto& thread = *static_cast<TThreadCase*>(context);
  try {
    TUnwindWitness witness{thread};
    throw TValueFailure{thread.id};
  } catch (const TValueFailure&) {
    thread.handling->Arrive();
    try {
      // A bare throw takes the exception the current thread is handling. All four are inside their
      // catch blocks by now, so state shared between threads would bring back another thread's id.
      throw;
    } catch (const TValueFailure& again) {
      thread.ownException = again.value == thread.id;
    }
  }
  return 0;
}

void EachThreadHandlesItsOwnExceptions() {
  TMeeting unwinding, handling;
  unwinding.count = handling.count = 4;
  std::vector<TThreadCase> cases(4);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) cases[i] = TThreadCase{&unwinding, &handling, i + 1};
  for (auto& thread : cases) threads.push_back(CreateThread(nullptr, 0, HandleOwnException, &thread, 0, nullptr));
  WaitForSingleObject(unwinding.all, INFINITE);
  Check(std::uncaught_exceptions() == 0, "a thread that throws nothing counts no exception in flight");
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(unwinding.all);
  CloseHandle(handling.all);
  for (const auto& thread : cases) {
    Check(thread.inFlightWhileUnwinding == 1, "an unwinding thread counts its own exception in flight");
    Check(thread.ownException, "a thread rethrows its own exception while the others handle theirs");
  }
}

// 64-bit division goes through the compiler's helper routines; volatile keeps the compiler from
// working the answers out itself.
void SixtyFourBitDivisionIsExact() {
  struct TUnsignedCase {
    unsigned long long dividend, divisor, quotient, remainder;
  };
  // Each row satisfies dividend = divisor * quotient + remainder; the last one is 341415 * 1048576
  // + 424960 = 358000000000. Other rows cover divisors wider than 32 bits, equal operands and a
  // zero dividend.
  const TUnsignedCase unsignedCases[] = {
      {18446744073709551615ull, 10, 1844674407370955161ull, 5},
      {9223372036854775808ull, 3, 3074457345618258602ull, 2},
      {18446744073709551615ull, 18446744073709551615ull, 1, 0},
      {4294967296ull * 7 + 5, 4294967296ull, 7, 5},
      {12, 4294967311ull, 0, 12},
      {0, 7, 0, 0},
      {358000000000ull, 1048576, 341415, 424960},
  };
  for (const auto& c : unsignedCases) {
    volatile unsigned long long dividend = c.dividend, divisor = c.divisor;
    Check(dividend / divisor == c.quotient && dividend % divisor == c.remainder, "unsigned 64-bit division");
  }
  struct TSignedCase {
    long long dividend, divisor, quotient, remainder;
  };
  // C++ division truncates towards zero and the remainder takes the dividend's sign: -7 / 2 is -3
  // with remainder -1, while 7 / -2 is -3 with remainder 1.
  const TSignedCase signedCases[] = {
      {-7, 2, -3, -1},
      {7, -2, -3, 1},
      {-7, -2, 3, -1},
      {-9223372036854775807ll - 1, 2, -4611686018427387904ll, 0},
      {9223372036854775807ll, -10, -922337203685477580ll, 7},
  };
  for (const auto& c : signedCases) {
    volatile long long dividend = c.dividend, divisor = c.divisor;
    Check(dividend / divisor == c.quotient && dividend % divisor == c.remainder, "signed 64-bit division");
  }
}

void LibraryLimitsAreExceptions() {
  bool caught = false;
  try {
    std::u16string text = u"abc";
    (void)text.at(5);
  } catch (const std::exception& failure) {
    caught = failure.what() != nullptr && failure.what()[0] != '\0';
  }
  Check(caught, "an index past a string's end raises an exception with a text");

  caught = false;
  try {
    std::function<void()> empty;
    empty();
  } catch (const std::exception& failure) {
    caught = failure.what() != nullptr && failure.what()[0] != '\0';
  }
  Check(caught, "calling an empty std::function raises an exception with a text");
}

void MemoryExhaustionIsBadAlloc() {
  bool caught = false;
  try {
    volatile std::size_t huge = 0xFFFFFFF0u;  // more than a 32-bit process can have
    void* memory = ::operator new(huge);
    ::operator delete(memory);
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  Check(caught, "memory that cannot be had raises std::bad_alloc");

  caught = false;
  try {
    volatile std::size_t count = 0x40000000u;  // too many to count in bytes
    // 0x40000000 elements of 8 bytes are 2^33 bytes, past a 32-bit size. The language then throws
    // std::bad_array_new_length, which the handler catches through its base class.
    delete[] new long long[count];
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  Check(caught, "an array too large to count raises std::bad_alloc");
}

}  // namespace

int main() {
  StaticsAreInitialisedOnceAcrossThreads();
  AThrowingInitialiserIsRunAgain();
  CleanUpsOfCFramesRun();
  ExceptionsMoveBetweenThreads();
  EachThreadHandlesItsOwnExceptions();
  SixtyFourBitDivisionIsExact();
  MemoryExhaustionIsBadAlloc();
  LibraryLimitsAreExceptions();
  if (failures == 0) std::printf("all checks passed\n");
  return failures;
}
