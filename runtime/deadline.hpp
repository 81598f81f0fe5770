#pragma once
// deadlineAfter(duration): the time point `duration` from now on the task
// layer's clock (timed_parking.hpp), for the waits that take a duration.
// A negative duration means now; one that reaches beyond the end of time
// saturates at time_point::max(), which no wait ever reaches, so
// nanoseconds::max() means "forever" rather than overflowing into the past.
//
//   runtime::parkUntil(runtime::deadlineAfter(timeout), expiry);

#include <algorithm>
#include <chrono>

#include "timed_parking.hpp"

namespace runtime {

inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds duration) {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint start = now();
  duration = std::max(duration, std::chrono::nanoseconds::zero());
  if (duration >= TimePoint::max() - start) {
    return TimePoint::max();
  }
  return start + std::chrono::duration_cast<TimePoint::duration>(duration);
}

}  // namespace runtime
