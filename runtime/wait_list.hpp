#pragma once
// WaitList: a first-in-first-out list of parked tasks, each waiting for one
// thing.  A waiter lives on the stack of the task it stands for, so it must
// leave the list before that task is woken; the list itself takes no lock:
// its owner guards it.

#include "parking.hpp"

namespace runtime::detail {

template <class Payload>
struct Waiter {
  Task* task;
  Payload payload;
  Waiter* next = nullptr;
};

template <class Payload>
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }

  void push(Waiter<Payload>& waiter) {
    waiter.next = nullptr;
    if (tail_ == nullptr) {
      head_ = &waiter;
    } else {
      tail_->next = &waiter;
    }
    tail_ = &waiter;
  }

  Waiter<Payload>* pop() {
    Waiter<Payload>* waiter = head_;
    if (waiter != nullptr) {
      head_ = waiter->next;
      if (head_ == nullptr) {
        tail_ = nullptr;
      }
    }
    return waiter;
  }

  // Empties the list and returns its former head; walk it with `next`,
  // reading each `next` before waking its waiter.
  Waiter<Payload>* takeAll() {
    Waiter<Payload>* all = head_;
    head_ = tail_ = nullptr;
    return all;
  }

 private:
  Waiter<Payload>* head_ = nullptr;
  Waiter<Payload>* tail_ = nullptr;
};

// Wakes every waiter of a list taken with takeAll().
template <class Payload>
void unparkAll(Waiter<Payload>* waiter) {
  while (waiter != nullptr) {
    Waiter<Payload>* next = waiter->next;
    unpark(*waiter->task);
    waiter = next;
  }
}

}  // namespace runtime::detail
