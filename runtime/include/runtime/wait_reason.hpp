#pragma once
// WaitReason: what a parked task waits on, kept by the task layer so that a
// report of blocked tasks (blocked_tasks.hpp) can say it.
//
//   runtime::park({detail::WaitReason::Receive, capacity});  // the capacity read under the channel's lock

#include <cstddef>

namespace runtime::detail {

struct WaitReason {
  enum Kind {
    Unknown,
    Send,
    Receive,
    WaitGroup,
    Select,
    Join,
    TaskGroup,
    Mutex,
    ConditionVariable,
    Semaphore,
    Blocking
  };
  Kind kind = Unknown;
  std::size_t capacity = 0;  // of the channel, for Send and Receive; the cases, for Select
};

}  // namespace runtime::detail
