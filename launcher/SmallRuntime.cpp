// SmallRuntime: parts of the C++ run-time replaced to keep the launcher small. The launcher is
// added to every published presentation, so every kilobyte counts.
//
// - std::terminate's default handler prints the exception's demangled type to a console this GUI
//   program does not have; this one ends the process at once and leaves out the demangler and the
//   formatted printing it needs.
// - The library raises its own errors (a string or vector grown past its limit, an index out of
//   range: programming errors here, never expected) through a few helper functions. The library's
//   versions of these pull in a second string implementation and the whole standard exception
//   hierarchy (about 80 KB). These raise a small exception of their own kind that carries the same
//   text and is caught like any other std::exception. Memory exhaustion still raises std::bad_alloc,
//   also for an array too large to count; operator new is malloc's, as no new-handler is installed.
//   Should a newer library need a helper not defined here, linking fails with a duplicate definition;
//   the missing helper then belongs here too.
// - The exception objects are allocated with malloc alone. The library's allocator adds an
//   emergency pool (its set-up, locks and release at exit: about 1.5 KB) for throwing when malloc
//   fails; here an exception that cannot be allocated ends the process, as the pool's exhaustion
//   would.
// - Function-local statics are guarded by a flag of their own, waited on by yielding, in place of
//   the library's guard over a mutex and condition variable (about 1.5 KB with its error class).
//   A static whose initialisation reaches itself again waits for ever, where the library's raises
//   an error: a programming error either way.
// - Each thread's exception state (the exceptions being handled, the count of those in flight) is
//   kept in fiber-local storage, freed by its callback when the thread ends, in place of the
//   library's emulated thread-local storage (about 1.5 KB).
// - 64-bit division, which a 32-bit processor does not have, bit by bit: the program divides such
//   numbers only to format them and to find an allocation granule, and the library's routines are
//   built for speed (about 1.2 KB).
// - Link-time optimisation gives functions whose only unwinding work is clean-up the C language's
//   personality routine. The C++ one reads the same tables and runs the same clean-ups, so that
//   name forwards to it and the C one (about 1.5 KB) stays out.
#include <unwind.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace {

class ELibraryLimit : public std::exception {
 public:
  explicit ELibraryLimit(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;  // the library passes literals
};

// The headers the C++ ABI (the Itanium ABI, which GCC follows on every target) puts in front of a
// thrown object: __cxa_exception, __cxa_refcounted_exception and __cxa_dependent_exception. Only
// their sizes matter here; the run-time fills them.
struct TCxaException {
  void* exceptionType;
  void (*exceptionDestructor)(void*);
  void (*unexpectedHandler)();
  void (*terminateHandler)();
  void* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};

struct TCxaRefcountedException {
  int referenceCount;
  TCxaException exception;
};

// The dependent exception (std::rethrow_exception) has the same fields, the primary exception's
// address where the type is, so the same size.
using TCxaDependentException = TCxaException;

}  // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
  auto* header = static_cast<char*>(std::malloc(thrownSize + sizeof(TCxaRefcountedException)));
  if (header == nullptr) std::terminate();
  std::memset(header, 0, sizeof(TCxaRefcountedException));
  return header + sizeof(TCxaRefcountedException);
}

void __cxa_free_exception(void* thrown) noexcept {
  std::free(static_cast<char*>(thrown) - sizeof(TCxaRefcountedException));
}

void* __cxa_allocate_dependent_exception() noexcept {
  void* dependent = std::malloc(sizeof(TCxaDependentException));
  if (dependent == nullptr) std::terminate();
  std::memset(dependent, 0, sizeof(TCxaDependentException));
  return dependent;
}

void __cxa_free_dependent_exception(void* dependent) noexcept { std::free(dependent); }

// The guard's first byte says "done", as the compiler's inline test reads it; the second says
// that a thread is initialising.
int __cxa_guard_acquire(long long* guard) noexcept {
  auto* flags = reinterpret_cast<char*>(guard);
  for (;;) {
    if (__atomic_load_n(&flags[0], __ATOMIC_ACQUIRE) != 0) return 0;
    char idle = 0;
    if (__atomic_compare_exchange_n(&flags[1], &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      if (__atomic_load_n(&flags[0], __ATOMIC_ACQUIRE) == 0) return 1;
      __atomic_store_n(&flags[1], 0, __ATOMIC_RELEASE);  // another thread finished meanwhile
      return 0;
    }
    Sleep(0);
  }
}

void __cxa_guard_release(long long* guard) noexcept {
  auto* flags = reinterpret_cast<char*>(guard);
  __atomic_store_n(&flags[0], 1, __ATOMIC_RELEASE);
  __atomic_store_n(&flags[1], 0, __ATOMIC_RELEASE);
}

void __cxa_guard_abort(long long* guard) noexcept {
  __atomic_store_n(&reinterpret_cast<char*>(guard)[1], 0, __ATOMIC_RELEASE);
}

// What the C++ ABI keeps for each thread while exceptions are thrown and handled.
struct TCxaEhGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

void WINAPI FreeEhGlobals(void* globals) { std::free(globals); }

void* __cxa_get_globals() noexcept {
  // The throw or catch that asks may be about a failed system call whose code is still to be read.
  const DWORD lastError = GetLastError();
  static const DWORD slot = FlsAlloc(FreeEhGlobals);
  if (slot == FLS_OUT_OF_INDEXES) std::terminate();
  void* globals = FlsGetValue(slot);
  if (globals == nullptr) {
    globals = std::calloc(1, sizeof(TCxaEhGlobals));
    if (globals == nullptr || !FlsSetValue(slot, globals)) std::terminate();
  }
  SetLastError(lastError);
  return globals;
}

void* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The routines the compiler calls for 64-bit division. Only shifts, subtractions and comparisons
// below: anything else could become a call to these again. Kept whatever link-time optimisation
// concludes: the calls are made after that.
__attribute__((used)) unsigned long long __udivmoddi4(unsigned long long dividend, unsigned long long divisor,
                                                     unsigned long long* remainder) {
  if (divisor == 0) {
    volatile unsigned zero = 0;
    return 1u / zero;  // the processor's divide error, as a division by zero gives
  }
  unsigned long long quotient = 0;
  unsigned long long rest = 0;
  for (int bit = 63; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1ull << bit;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

__attribute__((used)) unsigned long long __udivdi3(unsigned long long dividend, unsigned long long divisor) {
  return __udivmoddi4(dividend, divisor, nullptr);
}

__attribute__((used)) unsigned long long __umoddi3(unsigned long long dividend, unsigned long long divisor) {
  unsigned long long rest = 0;
  __udivmoddi4(dividend, divisor, &rest);
  return rest;
}

__attribute__((used)) long long __divdi3(long long dividend, long long divisor) {
  const bool negative = (dividend < 0) != (divisor < 0);
  const unsigned long long magnitude =
      __udivmoddi4(dividend < 0 ? 0 - static_cast<unsigned long long>(dividend) : dividend,
                   divisor < 0 ? 0 - static_cast<unsigned long long>(divisor) : divisor, nullptr);
  return static_cast<long long>(negative ? 0 - magnitude : magnitude);
}

__attribute__((used)) long long __moddi3(long long dividend, long long divisor) {
  unsigned long long rest = 0;
  __udivmoddi4(dividend < 0 ? 0 - static_cast<unsigned long long>(dividend) : dividend,
               divisor < 0 ? 0 - static_cast<unsigned long long>(divisor) : divisor, &rest);
  return static_cast<long long>(dividend < 0 ? 0 - rest : rest);  // the remainder takes the dividend's sign
}

_Unwind_Reason_Code __gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exceptionClass,
                                         _Unwind_Exception* exception, _Unwind_Context* context);

// Kept whatever link-time optimisation concludes: the reference to it is made after that.
__attribute__((used)) _Unwind_Reason_Code __gcc_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exceptionClass,
                                         _Unwind_Exception* exception, _Unwind_Context* context) {
  return __gxx_personality_v0(version, actions, exceptionClass, exception, context);
}

}  // extern "C"

// Memory straight from malloc: the program installs no new-handler to retry with.
void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace std {
void __throw_bad_alloc() { throw std::bad_alloc(); }
// An array too large to count is memory the program cannot have: the same failure as any other.
void __throw_bad_array_new_length() { throw std::bad_alloc(); }
void __throw_bad_function_call() { throw ELibraryLimit("call of an empty std::function"); }
void __throw_length_error(const char* text) { throw ELibraryLimit(text); }
void __throw_logic_error(const char* text) { throw ELibraryLimit(text); }
void __throw_out_of_range_fmt(const char* format, ...) { throw ELibraryLimit(format); }
}  // namespace std
