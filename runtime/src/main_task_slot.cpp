/*
 * Passes the main task between threads through one atomic pointer, which a take empties, and
 * blocks the main worker until a wake or deadline.
 */
#include "runtime/src/main_task_slot.hpp"

#include <utility>

namespace runtime::detail {

bool MainTaskSlot::offer(Task& mainTask) {
  offered_.store(&mainTask);
  return sleeping_.load();
}

Task* MainTaskSlot::take() { return offered_.exchange(nullptr); }

Task* MainTaskSlot::takeForPick(bool otherWorkWaits) {
  // Cleared on every pick, even an empty one, so a yield costs at most one turn.
  bool passOver = std::exchange(passOver_, false);
  if (!offered() || (passOver && otherWorkWaits)) {
    return nullptr;
  }
  return take();
}

void MainTaskSlot::wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  waiting_ = true;
  if (deadline == Clock::time_point::max()) {
    // A spurious wake returns too, so the caller must look for work again.
    wake_.wait(lock);
  } else {
    wake_.wait_until(lock, deadline);
  }
  waiting_ = false;
}

}  // namespace runtime::detail
