#pragma once
// PrioritySchedule: the sharper of schedule exploration's two ways of
// picking the next task (probabilistic concurrency testing).  Each task gets
// a random priority when it is created, and the highest-priority runnable
// task always runs; at d-1 random steps of the run, the task about to run
// drops below every task's first priority.  A fault that needs d particular
// orderings of events is then found by one run with a probability of at least
// 1 / (n * k^(d-1)) for n tasks and k steps, where a uniform choice at every
// step may need far more.  Each run draws its depth d (1 to 3) and the span
// of steps its change points fall in, so runs of any length get some.  A task
// that yields drops below every other, so a task that waits by yielding lets
// the others run.  Everything is drawn from the caller's generator: the seed
// fixes the run.
//
//   schedule.restart(random);
//   task.priority = schedule.newPriority(random);
//   std::size_t next = schedule.pick(prioritiesOfTheRunnable);

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace runtime::detail {

class PrioritySchedule {
 public:
  using Priority = std::int64_t;

  void restart(std::mt19937_64& random);
  Priority newPriority(std::mt19937_64& random);
  Priority yieldedPriority() { return --lowestYielded_; }

  // Returns the index of the choice to run next, which may have its priority
  // lowered through its pointer on the way.
  std::size_t pick(const std::vector<Priority*>& choices);

 private:
  std::vector<std::uint64_t> changeSteps_;  // ascending
  std::size_t nextChange_ = 0;
  std::uint64_t step_ = 0;
  Priority lowestYielded_ = 0;
};

}  // namespace runtime::detail
