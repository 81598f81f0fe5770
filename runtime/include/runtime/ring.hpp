#pragma once
// Ring<T>: a first-in-first-out buffer of at most `capacity` values, allocated
// once.  A capacity of 0 makes a ring that is always full and empty at once;
// channels use it for rendezvous.  Not synchronised: its owner guards it.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace runtime::detail {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : slots_(capacity == 0 ? nullptr : std::make_unique<std::optional<T>[]>(capacity)), capacity_(capacity) {}

  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  std::size_t capacity() const { return capacity_; }

  void push(T value) {
    slots_[(first_ + size_) % capacity_].emplace(std::move(value));
    ++size_;
  }

  T pop() {
    std::optional<T>& slot = slots_[first_];
    T value = std::move(*slot);
    slot.reset();
    first_ = (first_ + 1) % capacity_;
    --size_;
    return value;
  }

 private:
  std::unique_ptr<std::optional<T>[]> slots_;
  std::size_t capacity_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

}  // namespace runtime::detail
