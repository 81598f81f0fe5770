#pragma once
// MainTaskSlot: where the main task waits while it is runnable, and the main
// worker's own wake for it.
//
// The main task runs only on the main thread, the main worker (its
// thread-locals, and `exit` after `main` returns, stay where C++ code
// expects them), so it never enters a queue that other workers take from.
// Whoever makes it runnable offers it here, from any thread; only the main
// worker takes it, when it picks its next task or while it sleeps.  A
// sleeping main worker waits on this slot's own condition variable (or, as
// the watcher, in the outside sources of wake-ups: timer_and_source_watch.hpp),
// so an offer wakes it alone, and never the other sleeping workers.
//
// No wake is lost.  offer() stores the task and then reads whether the main
// worker sleeps; the main worker, holding the scheduler's mutex, announces
// that it sleeps and then takes from the slot before it waits; both in
// sequentially consistent order, so at least one of them sees the other.
// If the offer sees no sleeper, the main worker's take finds the task.  If
// it sees one, the offerer takes that mutex before it wakes the main
// worker: the sleeper holds the mutex from its take until its wait, which
// releases it atomically, so the wake comes either before the take, which
// then finds the task, or during the wait, which it ends.
//
//   if (slot.offer(task)) { std::lock_guard lock(mutex); slot.notify(); }
//   ...                              // the main worker, asleep, mutex held:
//   if (Task* main = slot.take()) { return main; }
//   slot.wait(lock, deadline);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace runtime {

struct Task;

namespace detail {

class MainTaskSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // Once, on the main thread, before the main task can be offered.
  void adopt(Task& mainTask) { task_.store(&mainTask, std::memory_order_relaxed); }
  // The main task, or null before the main thread uses the runtime.
  Task* task() const { return task_.load(std::memory_order_relaxed); }
  bool holds(const Task& task) const { return &task == this->task(); }

  // Any thread: the main task is runnable.  True if the main worker sleeps:
  // the caller must then wake it, with the scheduler's mutex held.
  bool offer(Task& mainTask);
  // Whether the main task waits here now.
  bool offered() const { return offered_.load() != nullptr; }

  // The main worker only: the main task if it waits here.  What its waker did
  // before the offer is visible to it.
  Task* take();
  // The main worker only: the main task has just yielded, so the next pick
  // passes it over once if other work waits, and a yield lets the others run.
  void passOverOnce() { passOver_ = true; }
  // The main worker only: the next pick.  The main task, unless it is to be
  // passed over, in which case null and `otherWorkWaits` must be true.
  Task* takeForPick(bool otherWorkWaits);

  // The main worker's sleep, with the scheduler's mutex held throughout.
  void beginSleep() { sleeping_.store(true); }
  void endSleep() { sleeping_.store(false, std::memory_order_relaxed); }
  // Until notify() or `deadline` (Clock::time_point::max() for none).
  void wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  // Any thread, with the scheduler's mutex held: whether the main worker
  // waits in wait() now, and the end of that wait.
  bool waitsHere() const { return waiting_; }
  void notify() { wake_.notify_one(); }

 private:
  std::atomic<Task*> task_{nullptr};
  std::atomic<Task*> offered_{nullptr};
  std::atomic<bool> sleeping_{false};
  bool waiting_ = false;   // guarded by the scheduler's mutex
  bool passOver_ = false;  // the main worker's alone
  std::condition_variable wake_;
};

}  // namespace detail
}  // namespace runtime
