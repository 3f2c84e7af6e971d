// The registry of files removed on an interrupt: a list under one lock, which the host back-end's
// removal (rtl/posix/Interruption.cpp, rtl/win32/Interruption.cpp) takes for good.
#include <atomic>

#include "rtl/Interruption.h"
#include "rtl/Threads.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {

struct TRemovedOnInterrupt::TNode {
  String path;
  bool pending = false;
  TNode* previous = nullptr;
  TNode* next = nullptr;
};

namespace {

struct TRegistry {
  TMutex lock;
  TCondition resolved;  // a pending node became armed or went
  TRemovedOnInterrupt::TNode head;  // the list's sentinel: head.next is the first node
  bool removing = false;
};

// Made on first use and never destroyed: the removal may run while static objects are destroyed.
// Threads that come first at once each make one and the first to publish it wins, rather than a
// guarded static (whose guard is code of its own).
TRegistry& Registry() {
  static constinit std::atomic<TRegistry*> registry{nullptr};
  TRegistry* made = registry.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto* fresh = new TRegistry;
  if (registry.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *made;
}

std::atomic<bool> enabled{false};

// WaitForTheEnd: a thread that comes once the removal has begun parks until the process ends, so
// that it makes nothing new and moves nothing into place meanwhile.
[[noreturn]] void WaitForTheEnd(TRegistry& registry, TLock& hold) {
  for (;;) registry.resolved.Wait(hold);
}

}  // namespace

namespace detail {

void EnableRemovalOnInterrupt() {
  Registry();
  enabled.store(true);
}

void RemoveRegisteredFiles() {
  TRegistry& registry = Registry();
  TLock hold(registry.lock);
  registry.removing = true;
  registry.resolved.Wait(hold, [&] {
    for (const TRemovedOnInterrupt::TNode* n = registry.head.next; n != nullptr; n = n->next)
      if (n->pending) return false;
    return true;
  });
  for (const TRemovedOnInterrupt::TNode* n = registry.head.next; n != nullptr; n = n->next) RemoveFile(n->path);
  // `removing` stays set: until the process ends, a thread that registers or releases parks.
}

}  // namespace detail

void TRemovedOnInterrupt::Arm(const String& path) {
  Release();
  if (!enabled.load()) return;
  auto* node = new TNode{path};
  TRegistry& registry = Registry();
  TLock hold(registry.lock);
  if (registry.removing) WaitForTheEnd(registry, hold);
  node->next = registry.head.next;
  node->previous = &registry.head;
  if (node->next != nullptr) node->next->previous = node;
  registry.head.next = node;
  node_ = node;
}

void TRemovedOnInterrupt::Pend(const String& path) {
  Arm(path);
  if (node_ == nullptr) return;
  TRegistry& registry = Registry();
  const TLock hold(registry.lock);
  node_->pending = true;
}

void TRemovedOnInterrupt::Created() {
  if (node_ == nullptr) return;
  TRegistry& registry = Registry();
  const TLock hold(registry.lock);
  node_->pending = false;
  registry.resolved.NotifyAll();
}

void TRemovedOnInterrupt::Release() {
  if (node_ == nullptr) return;
  TRegistry& registry = Registry();
  {
    TLock hold(registry.lock);
    if (registry.removing && !node_->pending) WaitForTheEnd(registry, hold);
    node_->previous->next = node_->next;
    if (node_->next != nullptr) node_->next->previous = node_->previous;
    registry.resolved.NotifyAll();
  }
  delete node_;
  node_ = nullptr;
}

}  // namespace azip::rtl
