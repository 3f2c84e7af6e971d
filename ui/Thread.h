// Thread: the self-freeing worker thread of the window layer.
//
// TAnonymousThread::Start runs a procedure on a new thread at once. The thread owns the procedure
// (and whatever it captured) and frees it when the procedure ends. An exception that escapes the
// procedure ends the thread quietly; it never reaches the process.
#pragma once

#include <memory>
#include <utility>

namespace ui {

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
