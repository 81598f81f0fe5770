#include "runtime/task_group.hpp"

#include "runtime/fault.hpp"
#include "runtime/join_handle.hpp"

namespace runtime {

TaskGroup::~TaskGroup() {
  std::exception_ptr error = waitForAll();
  // Unwinding already carries an exception; another cannot join it.
  if (error && std::uncaught_exceptions() == 0) {
    detail::faultWithException("exception escaped a task of a group that nobody waited for: ", error);
  }
}

void TaskGroup::wait() {
  if (std::exception_ptr error = waitForAll()) {
    std::rethrow_exception(error);
  }
}

std::exception_ptr TaskGroup::waitForAll() {
  switchPoint();
  std::unique_lock lock(mutex_);
  if (running_ > 0) {
    Task& me = currentTask();
    // Its own count is among those it would wait for.
    if (detail::groupOf(me) == this) {
      detail::fault("wait for a task group from one of its own tasks");
    }
    detail::Waiter<Nothing> waiter{&me, {}};
    waiters_.push(waiter);
    lock.unlock();
    park({detail::WaitReason::TaskGroup});
    lock.lock();
  }
  return std::exchange(firstError_, nullptr);
}

void TaskGroup::taskStarting() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskGroup::taskEnded(std::exception_ptr error) noexcept {
  std::unique_lock lock(mutex_);
  if (error && !failed_) {
    firstError_ = std::move(error);
    failed_ = true;
    // The stop's callbacks may wake tasks of this group: not under the lock.
    lock.unlock();
    stop_.request_stop();
    lock.lock();
  }
  // Counted down only after the stop request, so running_ stays above zero while the lock is
  // dropped and no waiter gets through early.
  if (--running_ > 0) {
    return;
  }
  // Detached under the lock: once it is released, a waiter may destroy the group.
  auto* waiters = waiters_.takeAll();
  lock.unlock();
  detail::unparkAll(waiters);
}

}  // namespace runtime
