#pragma once
// sleepFor(duration) pauses the calling task for at least `duration`, and
// sleepUntil(deadline) until at least `deadline` on now()'s clock
// (timed_parking.hpp); other tasks run meanwhile, and the sleeping task
// holds no processor.  A duration too long for the clock sleeps for ever
// (deadline.hpp).
//
// With a std::stop_token (task_group.hpp), a sleep also ends as soon as stop
// is requested, or at once if it already was: it returns true if it slept
// the whole time, false if a stop request cut it short.
//
//   runtime::sleepFor(std::chrono::milliseconds(50));
//   while (runtime::sleepFor(std::chrono::seconds(1), stop)) { tick(); }

#include <chrono>
#include <stop_token>

namespace runtime {

void sleepFor(std::chrono::nanoseconds duration);
void sleepUntil(std::chrono::steady_clock::time_point deadline);

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop);
bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace runtime
