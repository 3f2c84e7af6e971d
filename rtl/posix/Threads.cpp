// Threads over POSIX threads.
#include "rtl/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <exception>

#include "rtl/Exceptions.h"

namespace azip::rtl {
namespace {

// Wraps pthread threads, mutexes and condition variables. The mutex and condition objects live in
// raw byte storage inside their owners, which these casts reinterpret. A thread's procedure, id
// and joinable flag sit in a heap state that the running thread reads through a bare pointer, so
// the destructor joins before it frees that state.
pthread_mutex_t* Mutex(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }
pthread_cond_t* Condition(unsigned char* storage) { return reinterpret_cast<pthread_cond_t*>(storage); }

}  // namespace

struct TThread::TState {
  std::function<void()> procedure;
  pthread_t thread{};
  bool joinable = false;
};

namespace {

void* ThreadMain(void* parameter) {
  auto* state = static_cast<TThread::TState*>(parameter);
  try {
    state->procedure();
  } catch (...) {
    // No caller on this thread could receive the exception, so it ends the process.
    std::terminate();
  }
  return nullptr;
}

}  // namespace

int ProcessorCount() {
#ifdef CPU_COUNT
  cpu_set_t set;
  // Counts the processors this process may run on: pinned to 4 of 64, it gets 4.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

TThread::TThread(std::function<void()> procedure) : state_(new TState{std::move(procedure)}) {
  const int result = pthread_create(&state_->thread, nullptr, &ThreadMain, state_);
  if (result != 0) {
    // The destructor does not run when a constructor throws, so the state is freed here.
    // pthread_create returns its error code instead of setting errno.
    delete state_;
    throw EOSError(SysErrorMessage(static_cast<unsigned long>(result)), static_cast<unsigned long>(result));
  }
  state_->joinable = true;
}

TThread::~TThread() {
  Join();
  delete state_;
}

void TThread::Join() {
  // Makes a repeated Join harmless, including the destructor's, as a pthread may be joined only
  // once.
  if (!state_->joinable) return;
  pthread_join(state_->thread, nullptr);
  state_->joinable = false;
}

static_assert(sizeof(pthread_mutex_t) <= 64 && sizeof(pthread_cond_t) <= 64);

TMutex::TMutex() { pthread_mutex_init(Mutex(storage_), nullptr); }
TMutex::~TMutex() { pthread_mutex_destroy(Mutex(storage_)); }
void TMutex::Lock() { pthread_mutex_lock(Mutex(storage_)); }
void TMutex::Unlock() { pthread_mutex_unlock(Mutex(storage_)); }

TCondition::TCondition() { pthread_cond_init(Condition(storage_), nullptr); }
TCondition::~TCondition() { pthread_cond_destroy(Condition(storage_)); }
// The caller must hold the lock: it is released during the wait and held again on return. Wake-ups
// can be spurious, so recheck the condition in a loop.
void TCondition::Wait(TLock& lock) { pthread_cond_wait(Condition(storage_), Mutex(lock.mutex_.storage_)); }
void TCondition::NotifyAll() { pthread_cond_broadcast(Condition(storage_)); }

}  // namespace azip::rtl
