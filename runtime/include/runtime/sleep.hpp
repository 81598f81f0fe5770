#pragma once
// sleepFor(duration) pauses the calling task for at least `duration`, and
// sleepUntil(deadline) until at least `deadline` on now()'s clock
// (timed_parking.hpp); other tasks run meanwhile, and the sleeping task
// holds no processor.  Both take any unit (deadline.hpp): a duration too
// long for the clock sleeps for ever.
//
// With a std::stop_token (task_group.hpp), a sleep also ends as soon as stop
// is requested, or at once if it already was: it returns true if it slept
// the whole time, false if a stop request cut it short.
//
//   runtime::sleepFor(std::chrono::milliseconds(50));
//   while (runtime::sleepFor(std::chrono::seconds(1), stop)) { tick(); }

#include <chrono>
#include <stop_token>
#include <utility>

#include "deadline.hpp"

namespace runtime {

void sleepFor(std::chrono::nanoseconds duration);
void sleepUntil(std::chrono::steady_clock::time_point deadline);

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop);
bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

template <class Rep, class Period>
void sleepFor(std::chrono::duration<Rep, Period> duration) {
  sleepUntil(deadlineAfter(duration));
}
template <class Duration>
void sleepUntil(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  sleepUntil(deadlineAt(deadline));
}
template <class Rep, class Period>
bool sleepFor(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  return sleepUntil(deadlineAfter(duration), std::move(stop));
}
template <class Duration>
bool sleepUntil(std::chrono::time_point<std::chrono::steady_clock, Duration> deadline, std::stop_token stop) {
  return sleepUntil(deadlineAt(deadline), std::move(stop));
}

}  // namespace runtime
