// The exploration loop: under schedule exploration every task, the main task
// included, runs on the main thread, and at every switch point a seeded
// random choice picks which runnable task goes next; letting time pass is one
// of the choices, and sleeps pass in virtual time.  So a seed fixes a whole
// run.  When no choice is left, every task is blocked: a fault that names the
// seed.
#include <algorithm>
#include <charconv>
#include <string>

#include "exploration.hpp"
#include "fault.hpp"
#include "scheduler.hpp"

namespace runtime {
namespace detail {

void Scheduler::reseed(std::uint64_t seed) {
  seed_ = seed;
  random_.seed(seed);
}

void Scheduler::startExploration(std::uint64_t seed) {
  detail::exploring = true;
  reseed(seed);
  auto* worker = new Worker;
  auto* mainTask = new Task;
  detail::adoptCurrentContext(mainTask->context);
  worker->running = mainTask;
  currentWorker() = worker;
  Stack loopStack = stacks.acquire();
  detail::makeContext(worker->loop, loopStack.bottom, loopStack.top(), &Scheduler::explorationEntry, worker);
}

[[noreturn]] void Scheduler::explore(Worker& worker) {
  for (;;) {
    // A deadline at the end of time never comes, however slow the tasks.
    bool timeCanPass = !timers_.empty() && timers_.begin()->deadline != Clock::time_point::max();
    std::size_t choices = runnable_.size() + (timeCanPass ? 1 : 0);
    if (choices == 0) {
      char message[96] = "schedule exploration: every task is blocked, seed ";
      std::size_t length = std::char_traits<char>::length(message);
      *std::to_chars(message + length, message + sizeof message - 1, seed_).ptr = '\0';
      detail::fault(message);
    }
    std::size_t choice = random_() % choices;
    if (choice == runnable_.size()) {
      // Time passes: as if the runnable tasks had been slow.
      virtualNow_ = std::max(virtualNow_, timers_.begin()->deadline);
      fireDueTimers(virtualNow_);
      continue;
    }
    Task* task = runnable_[choice];
    runnable_[choice] = runnable_.back();
    runnable_.pop_back();
    run(worker, *task);
  }
}

void Scheduler::explorationEntry(void* argument) {
  detail::enterContext();
  auto& worker = *static_cast<Worker*>(argument);
  scheduler().settleFirstSwitch(worker);
  scheduler().explore(worker);
}

}  // namespace detail

namespace exploration {

void reseed(std::uint64_t seed) { detail::scheduler().reseed(seed); }

}  // namespace exploration

}  // namespace runtime
