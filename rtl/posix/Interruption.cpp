// Interrupt clean-up on POSIX: signal handlers that unlink the registered names and _exit.
#include "rtl/Interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace azip::rtl {
namespace {

constexpr size_t kPathCapacity = 4096;  // PATH_MAX on Linux, with its NUL

// A slot is free (0), being filled or emptied (1), or armed (2): the handler reads armed ones only.
struct TSlot {
  std::atomic<int> state{0};
  char path[kPathCapacity];
};
TSlot slots[kInterruptSlots];

void OnInterrupt(int signal) {
  for (TSlot& slot : slots)
    if (slot.state.load() == 2) ::unlink(slot.path);
  ::_exit(128 + signal);
}

}  // namespace

void RemoveTemporaryFilesOnInterrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction previous{};
      if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
      struct sigaction action{};
      action.sa_handler = OnInterrupt;
      sigfillset(&action.sa_mask);  // one clean-up at a time
      ::sigaction(signal, &action, nullptr);
    }
  });
}

TRemovedOnInterrupt::TRemovedOnInterrupt(const String& path) : slot_(-1) {
  const std::string native = ToUtf8(path);
  if (native.size() >= kPathCapacity) return;
  for (int i = 0; i < kInterruptSlots; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slots[i].path, native.c_str(), native.size() + 1);
    slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

TRemovedOnInterrupt::~TRemovedOnInterrupt() {
  if (slot_ >= 0) slots[slot_].state.store(0);
}

}  // namespace azip::rtl
