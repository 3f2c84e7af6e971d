// Thread: the self-freeing worker thread of the window layer, and the signal a thread gives another.
//
// TAnonymousThread::Start runs a procedure on a new thread at once. The thread owns the procedure
// (and whatever it captured) and frees it when the procedure ends. An exception that escapes the
// procedure ends the thread quietly; it never reaches the process.
#pragma once

#include <windows.h>

#include <memory>
#include <utility>

namespace ui {

// TSignal: a one-way, one-time signal between threads (a manual-reset event); owns its event.
class TSignal {
 public:
  // Fails with rtl::EOSError when the system has no event to give.
  TSignal();
  ~TSignal();
  TSignal(const TSignal&) = delete;
  TSignal& operator=(const TSignal&) = delete;

  void Set();
  // WaitDeliveringSentMessages: returns once the signal is set or `timeoutMs` has passed. Messages
  // other threads send to this one meanwhile are delivered, so a thread that waits for this one
  // (a progress value sent to a window of this thread) is never stuck; nothing posted is handled.
  void WaitDeliveringSentMessages(DWORD timeoutMs);

  // SetOnExit: sets the signal when it goes, on every way out of a scope.
  class SetOnExit {
   public:
    explicit SetOnExit(TSignal& signal) : signal_(signal) {}
    ~SetOnExit() { signal_.Set(); }
    SetOnExit(const SetOnExit&) = delete;
    SetOnExit& operator=(const SetOnExit&) = delete;

   private:
    TSignal& signal_;
  };

 private:
  HANDLE event_;
};

class TAnonymousThread {
 public:
  // Start: moves `procedure` (any callable, move-only ones included) to a new thread and starts it.
  // When the thread cannot be made, fails with rtl::EOSError and the procedure is freed unrun.
  template <class Procedure>
  static void Start(Procedure procedure) {
    Launch(std::make_unique<Body<Procedure>>(std::move(procedure)));
  }

  class Runnable {
   public:
    virtual ~Runnable() = default;
    virtual void Run() = 0;
  };

 private:
  template <class Procedure>
  class Body : public Runnable {
   public:
    explicit Body(Procedure procedure) : procedure_(std::move(procedure)) {}
    void Run() override { procedure_(); }

   private:
    Procedure procedure_;
  };

  static void Launch(std::unique_ptr<Runnable> body);
};

}  // namespace ui
