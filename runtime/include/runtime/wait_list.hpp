#pragma once
// WaitList: a first-in-first-out list of parked tasks, each waiting for one
// thing.  A waiter lives on the stack of the task it stands for, so it must
// leave the list before that task is woken; the list itself takes no lock:
// its owner guards it.
//
// A waiter that belongs to a select (select.hpp) waits on several lists at
// once and carries the select's decision: whoever takes it off a list must
// first win that decision with claim(), and drops it if the select has
// already been won elsewhere.  The select then withdraws its other waiters
// with remove(), so the list is doubly linked.

#include <atomic>
#include <mutex>
#include <utility>

#include "parking.hpp"
#include "timed_parking.hpp"

namespace runtime::detail {

// Which case of a waiting select completed; the first claim wins.
class SelectDecision {
 public:
  static constexpr int undecided = -1;

  bool claim(int caseIndex) {
    int expected = undecided;
    return winner_.compare_exchange_strong(expected, caseIndex, std::memory_order_acq_rel);
  }
  bool decided() const { return winner_.load(std::memory_order_acquire) != undecided; }
  int winner() const { return winner_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> winner_{undecided};
};

// A timed wait's deadline as one more contender for its decision: it wins
// the wake only if it claims `caseIndex` before anyone else claims another.
class DeadlineClaim final : public Expiry {
 public:
  DeadlineClaim(SelectDecision& decision, int caseIndex) : decision_(decision), caseIndex_(caseIndex) {}
  bool expire() override { return decision_.claim(caseIndex_); }

 private:
  SelectDecision& decision_;
  int caseIndex_;
};

// A stop request as one more contender for a wait's decision, run by a
// std::stop_callback: it wakes the task only if it claims `caseIndex` before
// anyone else claims another.  The waiting task must unregister the callback
// before its decision goes, which waits for one running on another thread.
struct StopClaim {
  Task* task;
  SelectDecision* decision;
  int caseIndex;
  void operator()() const {
    if (decision->claim(caseIndex)) {
      unpark(*task);
    }
  }
};

template <class Payload>
struct Waiter {
  Task* task;
  Payload payload;
  SelectDecision* select = nullptr;  // null for a plain send, receive or wait
  int caseIndex = 0;
  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  bool queued = false;

  // True if whoever took this waiter off its list may complete it and wake it.
  bool claim() { return select == nullptr || select->claim(caseIndex); }
};

template <class Payload>
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  // The oldest waiter, left on the list.
  Waiter<Payload>* front() const { return head_; }

  void push(Waiter<Payload>& waiter) {
    waiter.previous = tail_;
    waiter.next = nullptr;
    waiter.queued = true;
    if (tail_ == nullptr) {
      head_ = &waiter;
    } else {
      tail_->next = &waiter;
    }
    tail_ = &waiter;
  }

  // Takes waiters off the front until one can be claimed, and returns it;
  // waiters of selects that completed elsewhere are dropped on the way.
  Waiter<Payload>* popClaimed() {
    while (Waiter<Payload>* waiter = head_) {
      remove(*waiter);
      if (waiter->claim()) {
        return waiter;
      }
    }
    return nullptr;
  }

  // Takes the waiter off the list if it is still on it.
  void remove(Waiter<Payload>& waiter) {
    if (!waiter.queued) {
      return;
    }
    waiter.queued = false;
    (waiter.previous != nullptr ? waiter.previous->next : head_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->previous : tail_) = waiter.previous;
  }

  // True if some waiter on the list can still be claimed: a plain one or
  // one of an undecided select.
  bool anyClaimable() const {
    for (Waiter<Payload>* waiter = head_; waiter != nullptr; waiter = waiter->next) {
      if (waiter->select == nullptr || !waiter->select->decided()) {
        return true;
      }
    }
    return false;
  }

  // Empties the list and returns its former head; walk it with `next`,
  // reading each `next` before waking its waiter.  Only for lists of plain
  // waiters, which nobody removes.
  Waiter<Payload>* takeAll() {
    Waiter<Payload>* all = head_;
    head_ = tail_ = nullptr;
    return all;
  }

  // Takes every waiter that can be claimed, in order, chained by `next` for
  // unparkAll(); drops the rest.
  Waiter<Payload>* takeAllClaimed() {
    Waiter<Payload>* first = nullptr;
    Waiter<Payload>* last = nullptr;
    while (Waiter<Payload>* waiter = popClaimed()) {
      waiter->next = nullptr;
      (last != nullptr ? last->next : first) = waiter;
      last = waiter;
    }
    return first;
  }

 private:
  Waiter<Payload>* head_ = nullptr;
  Waiter<Payload>* tail_ = nullptr;
};

// Departures: a waiter whose deadline or stop beat a waker is dropped from
// the list by that waker, yet still takes the guard to leave, perhaps after
// the waker has returned and its object was destroyed.  So the object counts
// its waiters (`arrived` as each is listed, `claimed` as a waker takes one),
// and its destructor parks in `awaitLeavers` until the waiters that lost
// their wake have left.  A waiter that a waker claimed never touches the
// object again.  All but awaitLeavers() with the owner's guard held.
class Departures {
 public:
  void arrived() { ++present_; }
  void claimed() { --present_; }
  // Chained by `next`, as takeAllClaimed() gives them.
  template <class Payload>
  void claimed(const Waiter<Payload>* waiters) {
    for (; waiters != nullptr; waiters = waiters->next) {
      --present_;
    }
  }
  // The one that left; the destroyer to unpark once the guard is let go, if
  // it was the last.
  Task* left() { return --present_ == 0 ? std::exchange(destroyer_, nullptr) : nullptr; }
  // From the destructor, with `guard` held: returns once every waiter that
  // lost its wake has left.
  void awaitLeavers(std::unique_lock<std::mutex>& guard, WaitReason reason) {
    if (present_ == 0) {
      return;
    }
    destroyer_ = &currentTask();
    guard.unlock();
    runtime::park(reason);
  }

 private:
  int present_ = 0;
  Task* destroyer_ = nullptr;
};

// Wakes every waiter of a list taken with takeAll() or takeAllClaimed().
template <class Payload>
void unparkAll(Waiter<Payload>* waiter) {
  while (waiter != nullptr) {
    Waiter<Payload>* next = waiter->next;
    unpark(*waiter->task);
    waiter = next;
  }
}

}  // namespace runtime::detail
