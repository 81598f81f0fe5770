#include "wake_word.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime::detail {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

void futex(std::atomic<int>& word, int operation, int value) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), operation | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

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

void WakeWord::blockThread() {
  // Sleeps only while the word still says parked; a wake in between makes
  // the kernel return at once.
  while (state_.load(std::memory_order_acquire) == parked) {
    futex(state_, FUTEX_WAIT, parked);
  }
  resumed();
}

void WakeWord::wakeThread() {
  if (notify()) {
    futex(state_, FUTEX_WAKE, 1);
  }
}

}  // namespace runtime::detail
