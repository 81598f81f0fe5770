/*
 * Carries a task's outcome to its joiner: finish() stores it and wakes the waiters that wait()
 * parked, and takeError() hands over the exception. The state deletes itself when its last holder
 * lets go.
 */
#include "join_handle.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "fault.hpp"

namespace runtime::detail {

void faultWithException(const char* what, const std::exception_ptr& error) noexcept {
  char message[256];
  std::size_t length = std::min(std::strlen(what), sizeof message - 1);
  std::memcpy(message, what, length);
  const char* text = "an exception of unknown type";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    text = exception.what();
  } catch (...) {
  }
  // After the 45-character prefix used below, 210 bytes remain; longer text is cut.
  std::size_t more = std::min(std::strlen(text), sizeof message - 1 - length);
  std::memcpy(message + length, text, more);
  message[length + more] = '\0';
  fault(message);
}

void JoinState::finish(std::exception_ptr error) noexcept {
  std::unique_lock lock(mutex_);
  // Whichever of finish() and dropHandle() locks second sees what the other left, so an untaken
  // error ends the process in either order.
  if (error && handleDropped_) {
    faultWithException("exception escaped a task that nobody joined: ", error);
  }
  error_ = std::move(error);
  finished_ = true;
  auto* waiters = waiters_.takeAll();
  lock.unlock();
  unparkAll(waiters);
}

void JoinState::wait() {
  switchPoint();
  std::unique_lock lock(mutex_);
  if (finished_) {
    return;
  }
  Waiter<Nothing> waiter{&currentTask(), {}};
  // Queued under the lock that checked finished_, so finish() cannot miss it.
  waiters_.push(waiter);
  lock.unlock();
  park({WaitReason::Join});
}

bool JoinState::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::exception_ptr JoinState::takeError() {
  std::lock_guard lock(mutex_);
  // Leaves null, so a later dropHandle() finds no error.
  return std::exchange(error_, nullptr);
}

void JoinState::dropHandle() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (error_) {
      faultWithException("exception escaped a task that nobody joined: ", error_);
    }
    handleDropped_ = true;
  }
  release();
}

void JoinState::dropTask() noexcept { release(); }

void JoinState::release() noexcept {
  // fetch_sub returns the old count, so 1 means the last holder.
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

}  // namespace runtime::detail
