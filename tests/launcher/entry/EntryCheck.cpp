// EntryCheck: the program entry's duties, in a program compiled and linked as the launcher is
// (its entry, its run-time replacements, its compiler settings, C++ run-time and link options).
// Checks, on the main thread and on worker threads at once: objects constructed before WinMain
// (a throw among them); throws caught in the program's code, raised for the library's and memory's
// errors, rethrown (throw;) and carried across threads (std::rethrow_exception), both of which
// start unwinding inside the C++ run-time; the run-time's per-thread exception state and the
// program's thread-local data; a function-local static first reached by all threads at once; the
// FPU control word; WinMain's arguments.
// Command line: the path of a file to write at exit (by a static object's destructor, through
// atexit and exit), which then holds the command line as WinMain got it. Prints "failed: <what>"
// lines to the standard error; WinMain returns kAllChecked when every check held, so the exit
// code shows that WinMain's result became the process's.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "EntryStatics.h"

namespace {

constexpr int kAllChecked = 42;
constexpr int kSomeFailed = 1;
constexpr int kThreads = 8;
constexpr int kRounds = 300;

volatile LONG gFailures = 0;
void* volatile gKept = nullptr;  // keeps the impossible allocation from being optimised away

void Fail(const char* what) {
  InterlockedIncrement(&gFailures);
  char line[256];
  const int length = std::snprintf(line, sizeof line, "failed: %s (thread %lu)\n", what, GetCurrentThreadId());
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// The x87 control word: rounding to nearest (bits 10-11 clear), every exception masked (bits 0-5
// set) and at least double precision (bits 8-9: 2 double, 3 extended).
void CheckFpuControlWord() {
  unsigned short word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  Check((word & 0x0C00) == 0, "FPU rounds to nearest");
  Check((word & 0x003F) == 0x003F, "FPU exceptions masked");
  Check((word & 0x0300) >= 0x0200, "FPU keeps double precision");
  // The launcher's kind of computation: a half rounds to even, a near-half does not.
  volatile int index = 1;
  volatile int last = 8;
  Check(__builtin_nearbyint(index * 100.0 / last) == 12.0, "nearbyint of 12.5");
  index = 3;
  last = 200;
  Check(__builtin_nearbyint(index * 100.0 / last) == 2.0, "nearbyint of 1.5");
}

thread_local int tThreadMark = 0;

// Counts the exceptions in flight where it is destroyed, as unwinding destroys it.
struct TInFlightWitness {
  int* seen;
  ~TInFlightWitness() { *seen = std::uncaught_exceptions(); }
};

struct ECheckFault {
  int round;
};

void ThrowWithWitness(int round, int* seen) {
  TInFlightWitness witness{seen};
  throw ECheckFault{round};
}

// One round of every kind of throw; mark is this thread's own, to show its thread-local data stays
// its own while other threads run the same rounds.
void ThrowRound(int round, int mark) {
  tThreadMark = mark;

  try {
    throw std::runtime_error("thrown " + std::to_string(round));
  } catch (const std::exception& caught) {
    Check(caught.what() == "thrown " + std::to_string(round), "a program exception's text");
  }

  int seen = -1;
  try {
    ThrowWithWitness(round, &seen);
  } catch (const ECheckFault& caught) {
    Check(caught.round == round, "the thrown object");
    Check(seen == 1, "one exception in flight during unwinding");
    Check(std::uncaught_exceptions() == 0, "none in flight once caught");
  }

  // A rethrow reads the thread's caught-exception stack.
  try {
    try {
      throw ECheckFault{round};
    } catch (const ECheckFault&) {
      Check(std::current_exception() != nullptr, "the current exception inside a handler");
      throw;
    }
  } catch (const ECheckFault& caught) {
    Check(caught.round == round, "the rethrown object");
  }
  Check(std::current_exception() == nullptr, "no current exception after the handlers");

  // The run-time's errors of the library and of memory, raised by the launcher's replacements.
  try {
    std::function<void()> empty;
    empty();
    Fail("an empty std::function called");
  } catch (const std::exception&) {
  }
  try {
    volatile std::size_t impossible = static_cast<std::size_t>(-1) - 4096;
    gKept = ::operator new(impossible);
    Fail("an impossible allocation succeeded");
  } catch (const std::bad_alloc&) {
  }
  try {
    std::vector<int> few(3);
    (void)few.at(static_cast<std::size_t>(round) + 3);
    Fail("an index out of range accepted");
  } catch (const std::exception&) {
  }

  Sleep(0);
  Check(tThreadMark == mark, "the thread's own thread-local value");
}

// A function-local static first reached by every thread at once: constructed once, all of them
// waiting for it (the C++ run-time's guard sees threads only when the run-time says it has them).
volatile LONG gSharedConstructions = 0;

struct TSharedOnce {
  TSharedOnce() {
    InterlockedIncrement(&gSharedConstructions);
    Sleep(20);
    ready = true;
  }
  bool ready = false;
};

void CheckSharedStatic() {
  static TSharedOnce shared;
  Check(shared.ready, "a function-local static complete when first seen");
}

struct TWorker {
  int mark = 0;
  HANDLE start = nullptr;
  std::exception_ptr carried;
};

// A worker's exception goes to the main thread as the parallel extraction carries it: caught,
// kept as an exception_ptr, rethrown there.
DWORD WINAPI WorkerMain(void* parameter) {
  auto* worker = static_cast<TWorker*>(parameter);
  WaitForSingleObject(worker->start, INFINITE);
  CheckSharedStatic();
  CheckFpuControlWord();
  for (int round = 0; round < kRounds; ++round) ThrowRound(round, worker->mark);
  try {
    throw ECheckFault{worker->mark};
  } catch (...) {
    worker->carried = std::current_exception();
  }
  return 0;
}

void CheckThreads() {
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<TWorker> workers(kThreads);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    workers[i].mark = 1000 + i;
    workers[i].start = start;
    HANDLE thread = CreateThread(nullptr, 0, WorkerMain, &workers[i], 0, nullptr);
    Check(thread != nullptr, "a worker started");
    if (thread != nullptr) threads.push_back(thread);
  }
  // All workers and the main thread throw at once.
  SetEvent(start);
  CheckSharedStatic();
  for (int round = 0; round < kRounds; ++round) ThrowRound(round, 1);
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(start);
  Check(gSharedConstructions == 1, "a function-local static constructed once");
  for (const TWorker& worker : workers) {
    try {
      std::rethrow_exception(worker.carried);
    } catch (const ECheckFault& caught) {
      Check(caught.round == worker.mark, "a worker's exception rethrown on the main thread");
    } catch (...) {
      Fail("a worker's exception of another type");
    }
  }
}

// Written at exit, with the command line WinMain was given: the run-time runs what atexit
// registered (this destructor) on exit.
struct TExitMarker {
  std::wstring path;
  std::string commandLine;
  ~TExitMarker() {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    const std::string text = "destroyed at exit\ncommand line=" + commandLine + "\n";
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
};

TExitMarker& ExitMarker() {
  static TExitMarker marker;
  return marker;
}

// WinMain's command line is what follows the program's name: here the marker's path, quoted or not.
std::wstring MarkerPath(const char* commandLine) {
  std::string path = commandLine;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
  if (length > 1) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
  return wide;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  Check(instance == GetModuleHandleW(nullptr), "WinMain's module handle");
  Check(previous == nullptr, "no previous instance");
  Check(show >= SW_HIDE && show <= SW_MAX, "WinMain's show command");
  Check(commandLine != nullptr && commandLine[0] != 0 && commandLine[0] != ' ', "WinMain's command line");
  Check(gConstructedBeforeMain.processId == GetCurrentProcessId(), "a static object constructed before WinMain");
  Check(gConstructedBeforeMain.caughtWhileConstructing, "a throw caught during static construction");
  CheckFpuControlWord();
  CheckThreads();
  if (commandLine != nullptr) {
    ExitMarker().path = MarkerPath(commandLine);
    ExitMarker().commandLine = commandLine;
  }
  return gFailures == 0 ? kAllChecked : kSomeFailed;
}
