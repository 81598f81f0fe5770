#pragma once
// deadlineAfter(duration): the moment `duration` after now(), for every
// operation that takes a duration (sleepFor, the ...For forms of channels,
// select's Deadline).  It saturates: a duration too long for the clock means
// a deadline at the end of time, which never comes, never an overflow into
// the past that would fire at once; a negative duration means now.
//
//   runtime::Deadline patience(std::chrono::nanoseconds::max());  // waits for ever

#include <algorithm>
#include <chrono>

#include "timed_parking.hpp"

namespace runtime {

inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = now();
  duration = std::max(duration, std::chrono::nanoseconds::zero());
  if (duration >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start)) {
    return Clock::time_point::max();
  }
  return start + std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace runtime
