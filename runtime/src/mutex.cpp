#include "runtime/mutex.hpp"

#include "runtime/fault.hpp"
#include "runtime/src/timed_wait.hpp"
#include "runtime/timed_parking.hpp"

namespace runtime {

namespace {

constexpr int passesBeforeHandOff = 16;
constexpr std::chrono::milliseconds patience(1);

}  // namespace

// A waiter joins the list once and stays on it, in its place, until it holds
// the mutex or gives up, however often it is woken to try again: so the
// oldest waiter is always the front one, and its passes add up.
bool Mutex::lockSlowly(Task& me, std::chrono::steady_clock::time_point deadline) {
  // Only the holder can find its own name, and it would wait for itself.
  if (holder_.load(std::memory_order_relaxed) == &me) {
    detail::fault("lock of a mutex by the task that already holds it");
  }
  detail::Waiter<Contender> waiter{&me, {}};
  std::unique_lock guard(guard_);
  for (;;) {
    if (takeOrAnnounce(waiter)) {
      return true;
    }
    detail::TimedWait wait(deadline);
    if (wait.overdue()) {
      leave(waiter);
      return false;
    }
    if (!waiter.queued) {
      waiter.payload.since = now();
      waiters_.push(waiter);
    }
    waiter.payload.woken = false;
    wait.enlist(waiter);
    guard.unlock();
    const detail::WaitOutcome outcome = wait.park({detail::WaitReason::Mutex});
    guard.lock();
    waiter.select = nullptr;
    if (waiter.payload.handedOver) {
      return true;
    }
    if (outcome == detail::WaitOutcome::timedOut) {
      // Nobody woke it, so the mutex is held, and its holder's unlock will
      // see the waiters behind, or a waiter ahead was woken to take it.
      leave(waiter);
      return false;
    }
  }
}

// With guard_ held: takes the mutex if it is free (a barge while no waiter
// starves; a starving one would have been handed it and it would not look
// free), or else makes sure that its unlock takes the slow path.
bool Mutex::takeOrAnnounce(detail::Waiter<Contender>& waiter) {
  std::uint32_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & locked) == 0) {
      if (state_.compare_exchange_weak(state, state | locked, std::memory_order_acquire, std::memory_order_relaxed)) {
        leave(waiter);
        return true;
      }
    } else if ((state & waiting) != 0 ||
               state_.compare_exchange_weak(state, state | waiting, std::memory_order_relaxed)) {
      return false;
    }
  }
}

// With guard_ held.  The waiting bit may outlive the last waiter, which costs
// one slow unlock, but never the other way round.
void Mutex::leave(detail::Waiter<Contender>& waiter) {
  if (!waiter.queued) {
    return;
  }
  waiters_.remove(waiter);
  if (waiters_.empty()) {
    state_.fetch_and(~waiting, std::memory_order_relaxed);
  }
}

// Invariant, with guard_: if the mutex is free while waiters are listed, the
// front one is woken.  So an unlock wakes at most the front waiter, and only
// if it is not already awake; and a waiter whose deadline won the wake may
// leave on its own, since the mutex is then held by someone whose unlock
// will see the waiter behind it.
void Mutex::unlockSlowly() {
  std::unique_lock guard(guard_);
  std::uint32_t clear = locked | waiting;
  Task* toWake = nullptr;
  while (detail::Waiter<Contender>* oldest = waiters_.front()) {
    Contender& contender = oldest->payload;
    if (!contender.woken && !oldest->claim()) {
      waiters_.remove(*oldest);  // its deadline won the wake: it is leaving
      continue;
    }
    if (!contender.woken) {
      contender.woken = true;
      toWake = oldest->task;
    }
    if (++contender.passes >= passesBeforeHandOff || now() - contender.since >= patience) {
      waiters_.remove(*oldest);
      // The holder stays nobody until the waiter's lock returns and names
      // it: meanwhile no task, this unlocker included, passes as it.
      contender.handedOver = true;
      clear = waiters_.empty() ? waiting : 0;  // still locked: it passes to `oldest`
    } else {
      clear = locked;
    }
    break;
  }
  state_.fetch_and(~clear, std::memory_order_release);
  guard.unlock();
  if (toWake != nullptr) {
    unpark(*toWake);
  }
}

void Mutex::faultOnUnlockByOther() const {
  if ((state_.load(std::memory_order_relaxed) & locked) == 0) {
    detail::fault("unlock of an unlocked mutex");
  }
  detail::fault("unlock of a mutex held by another task");
}

}  // namespace runtime
