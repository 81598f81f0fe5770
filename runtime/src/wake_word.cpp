#include "runtime/src/wake_word.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace runtime::detail {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

// Moves the word from running to parked; false if a wake came first and the
// thread must not block.
bool WakeWord::announceBlock() {
  if (consumeWake()) {
    return false;
  }
  int expected = running;
  if (!state_.compare_exchange_strong(expected, parked, std::memory_order_acq_rel)) {
    resumed();  // the wake arrived between the two steps
    return false;
  }
  return true;
}

// Sleeps only while the word still says parked (a wake in between makes the
// kernel return at once), until woken or until the absolute monotonic
// `deadline`, if any.  False if the deadline passed with the word still parked.
bool WakeWord::sleepWhileParked(const ::timespec* deadline) {
  while (state_.load(std::memory_order_acquire) == parked) {
    long result = ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, parked,
                            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == -1 && errno == ETIMEDOUT) {
      return state_.load(std::memory_order_acquire) != parked;
    }
  }
  return true;
}

void WakeWord::blockThread() {
  sleepWhileParked(nullptr);
  resumed();
}

bool WakeWord::blockThreadUntil(std::chrono::steady_clock::time_point deadline, Expiry& expiry) {
  if (!announceBlock()) {
    return true;
  }
  // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET.
  auto sinceEpoch = std::max(deadline.time_since_epoch(), std::chrono::steady_clock::duration::zero());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  ::timespec at{};
  bool bounded = seconds.count() < INT_MAX;  // beyond, as good as no deadline
  if (bounded) {
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
  }
  if (!sleepWhileParked(bounded ? &at : nullptr)) {
    if (expiry.expire()) {
      resumed();  // the deadline won the wake: nobody else will notify
      return false;
    }
    sleepWhileParked(nullptr);  // the winner's wake is on its way
  }
  resumed();
  return true;
}

void WakeWord::wakeThread() {
  if (notify()) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
  }
}

}  // namespace runtime::detail
