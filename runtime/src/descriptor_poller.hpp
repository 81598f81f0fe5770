#pragma once
// The process's one epoll instance and the tasks waiting on descriptors
// (descriptor.hpp), shared by every task layer.
//
// Invariant: a waiter is listed from watch() until it is woken or unwatched,
// and it is woken only under the poller's lock, after winning its decision;
// so once unwatch() returns, the poller no longer refers to it.  Every
// descriptor is registered once, edge-triggered, and each watch() re-arms it,
// which reports readiness that came before the waiter: no edge is lost
// between a task's failed read and its wait.
//
// Who waits in epoll_wait is the task layer's choice: the lightweight layer's
// idle worker that waits for the earliest deadline, a thread of its own in
// the thread-per-task layer, the exploration loop without waiting.
// interrupt() ends a wait() early from any thread, through an eventfd.

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "runtime/descriptor.hpp"

namespace runtime::detail {

class DescriptorPoller {
 public:
  // Made on first use; never destroyed.
  static DescriptorPoller& instance();
  // Null until some task first waits on a descriptor.
  static DescriptorPoller* existing() { return instance_.load(std::memory_order_acquire); }

  void watch(DescriptorWaiter& waiter);
  void unwatch(DescriptorWaiter& waiter);
  int close(int fd);

  // Waits until a descriptor is ready, `deadline` passes or interrupt() is
  // called, and wakes the tasks of every ready descriptor.  time_point::max()
  // waits without a deadline.  Without `interruptible`, it leaves the
  // interruption for the wait() that is interruptible.
  void wait(std::chrono::steady_clock::time_point deadline, bool interruptible = true);
  // Wakes the tasks of every descriptor ready now, without waiting.
  void poll() { wait(std::chrono::steady_clock::time_point::min(), false); }
  void interrupt();
  // Whether any task waits on a descriptor now.
  bool anyWaiting() const { return waiting_.load(std::memory_order_acquire) != 0; }

 private:
  DescriptorPoller();
  void wake(DescriptorWaiter& waiter, bool closed);
  void unlist(DescriptorWaiter& waiter);

  static std::atomic<DescriptorPoller*> instance_;
  int epoll_;
  int interruption_;  // an eventfd, readable while an interruption is pending
  std::mutex mutex_;
  std::unordered_map<int, DescriptorWaiter*> waiters_;  // each descriptor's list, newest first
  std::atomic<int> waiting_{0};
};

// Defined by each task layer: a task starts or stops waiting on a descriptor.
// Between the two it is not blocked in the sense of the every-task-blocked
// fault, and someone must be able to wait in the poller for it.
void descriptorWatchBegins();
void descriptorWatchEnds();

}  // namespace runtime::detail
