#include "runtime/join_handle.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "runtime/fault.hpp"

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
  std::size_t more = std::min(std::strlen(text), sizeof message - 1 - length);
  std::memcpy(message + length, text, more);
  message[length + more] = '\0';
  fault(message);
}

void JoinState::finish(std::exception_ptr error) noexcept {
  error_ = std::move(error);
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word, finishedBit | (word & handleGoneBit), std::memory_order_acq_rel)) {
  }
  if ((word & handleGoneBit) != 0) {
    if (error_) {
      faultWithException("exception escaped a task that nobody joined: ", error_);
    }
    delete this;
    return;
  }
  // The handle may free the state from here on: only the waiters are left,
  // and they are on their own stacks.
  auto* waiter = reinterpret_cast<Waiter*>(word & ~flagBits);
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    unpark(*waiter->task);
    waiter = next;
  }
}

void JoinState::wait() {
  switchPoint();
  Waiter waiter{&currentTask(), nullptr};
  std::uintptr_t word = word_.load(std::memory_order_acquire);
  do {
    if ((word & finishedBit) != 0) {
      return;
    }
    waiter.next = reinterpret_cast<Waiter*>(word & ~flagBits);
  } while (!word_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(&waiter) | (word & flagBits),
                                        std::memory_order_acq_rel, std::memory_order_acquire));
  park({WaitReason::Join});
}

bool JoinState::finished() const { return (word_.load(std::memory_order_acquire) & finishedBit) != 0; }

void JoinState::dropHandle() noexcept {
  if ((word_.fetch_or(handleGoneBit, std::memory_order_acq_rel) & finishedBit) == 0) {
    return;  // the task frees the state when it finishes
  }
  if (error_) {
    faultWithException("exception escaped a task that nobody joined: ", error_);
  }
  delete this;
}

}  // namespace runtime::detail
