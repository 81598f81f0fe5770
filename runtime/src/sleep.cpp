// The sleeps that a stop request can cut short: a select between the stop
// and the deadline, the same on every task layer.
#include "runtime/sleep.hpp"

#include <utility>

#include "runtime/deadline.hpp"
#include "runtime/select.hpp"

namespace runtime {

bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  Stopped stopped(std::move(stop));
  Deadline end(deadline);
  return select(stopped, end) == 1;
}

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  return sleepUntil(deadlineAfter(duration), std::move(stop));
}

}  // namespace runtime
