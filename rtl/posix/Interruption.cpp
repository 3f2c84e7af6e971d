// Interrupt clean-up on POSIX: the signal handler only wakes a thread of its own (sem_post is safe in
// a handler), which removes the registered files and ends the process.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "rtl/Interruption.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

sem_t wake;
std::atomic<int> caught{0};  // the first signal caught; 0 before

extern "C" void OnInterrupt(int signal) {
  int none = 0;
  if (!caught.compare_exchange_strong(none, signal)) ::_exit(128 + caught.load());  // a second one: now
  ::sem_post(&wake);
}

extern "C" void* RemoveOnWake(void*) {
  while (::sem_wait(&wake) != 0) {
  }
  detail::RemoveRegisteredFiles();
  ::_exit(128 + caught.load());
}

}  // namespace

void RemoveTemporaryFilesOnInterrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    detail::EnableRemovalOnInterrupt();
    if (::sem_init(&wake, 0, 0) != 0) return;
    // The remover's thread wants no signals of its own: it is started with them blocked.
    sigset_t all, previousMask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    pthread_t remover;
    const bool started = ::pthread_create(&remover, nullptr, RemoveOnWake, nullptr) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (!started) return;
    ::pthread_detach(remover);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction previous{};
      if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
      struct sigaction action{};
      action.sa_handler = OnInterrupt;
      sigfillset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace azip::rtl
