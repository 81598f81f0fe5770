#pragma once
// A child of fork() has only the thread that called it.  The runtime's other
// threads, and the tasks they ran, stayed behind with the parent, a lock one
// of them held stays held for good, and the child shares the runtime's epoll
// instance and eventfds with its parent, whose reports it would take.  So a
// child may not use the runtime (task.hpp), and one that does faults where
// it would otherwise go on with tasks that stayed behind or wait for good:
// at its first start of a task, at its first park on the thread-per-task
// layer, and once its worker has nothing left to run on the lightweight one.
//
//   watchForForksAndRefuseChildren();  // at every start of a task
//   refuseForkedChild();               // where a child would wait for good
#include <pthread.h>

#include <atomic>

#include "runtime/fault.hpp"

namespace runtime::detail {

inline std::atomic<bool> inForkedChild{false};

inline void refuseForkedChild() {
  if (inForkedChild.load(std::memory_order_relaxed)) {
    fault("use of the runtime in a child process after fork");
  }
}

// Watching starts with the first task, before which there is nothing of the
// runtime's that a child could miss but the descriptors of a wait.
inline void watchForForksAndRefuseChildren() {
  static const bool watching =
      ::pthread_atfork(nullptr, nullptr, [] { inForkedChild.store(true, std::memory_order_relaxed); }) == 0;
  (void)watching;
  refuseForkedChild();
}

}  // namespace runtime::detail
