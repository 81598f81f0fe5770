#include "runtime/wait_group.hpp"

#include "runtime/fault.hpp"

namespace runtime {

void WaitGroup::add(int n) {
  switchPoint();
  std::unique_lock lock(mutex_);
  count_ += n;
  if (count_ < 0) {
    detail::fault("wait group count below zero");
  }
  if (count_ == 0) {
    auto* waiters = waiters_.takeAll();
    lock.unlock();
    detail::unparkAll(waiters);
  }
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  switchPoint();
  std::unique_lock lock(mutex_);
  if (count_ == 0) {
    return;
  }
  detail::Waiter<Nothing> waiter{&currentTask(), {}};
  waiters_.push(waiter);
  lock.unlock();
  park({detail::WaitReason::WaitGroup});
}

}  // namespace runtime
