// The exploration loop: under schedule exploration every task, the main task
// included, runs on the main thread, and at every switch point a seeded
// random choice picks which runnable task goes next: uniform for even seeds,
// by random priorities (priority_schedule.hpp) for odd ones.  Letting time
// pass is one of the choices, and sleeps pass in virtual time.  So a seed
// fixes a whole run, as far as the world outside (descriptors made ready)
// allows.  When no choice is left, every task is blocked: a fault
// that names the seed and what each task waits on.
#include <algorithm>
#include <charconv>
#include <string>

#include "runtime/src/exploration/exploration.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/scheduler.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime {
namespace detail {

void Scheduler::reseed(std::uint64_t seed) {
  exploration_.seed = seed;
  exploration_.random.seed(seed);
  exploration_.byPriority = seed % 2 == 1;
  if (exploration_.byPriority) {
    exploration_.schedule.restart(exploration_.random);
    exploration_.clockPriority = exploration_.schedule.newPriority(exploration_.random);
    mainSlot_.task()->explorationPriority = exploration_.schedule.newPriority(exploration_.random);
  }
}

void Scheduler::prioritiseNew(Task& task) {
  if (exploration_.byPriority) {
    task.explorationPriority = exploration_.schedule.newPriority(exploration_.random);
  }
}

void Scheduler::prioritiseYielding(Task& task) {
  if (exploration_.byPriority) {
    task.explorationPriority = exploration_.schedule.yieldedPriority();
  }
}

void Scheduler::startExploration(std::uint64_t seed) {
  detail::exploring = true;
  detail::catchStackOverflowsOnThisThread();  // every task runs on this thread
  auto* worker = new Worker;
  auto* mainTask = new Task;
  mainSlot_.adopt(*mainTask);
  reseed(seed);
  detail::adoptCurrentContext(mainTask->context);
  worker->running = mainTask;
  currentWorker() = worker;
  Stack loopStack = stacks.acquire();
  loopStack_ = loopStack.bottom;
  detail::makeContext(worker->loop, loopStack.bottom, loopStack.top(), &Scheduler::explorationEntry, worker);
}

[[noreturn]] void Scheduler::explore(Worker& worker) {
  for (;;) {
    // A deadline at the end of time never comes, however slow the tasks.
    bool timeCanPass = !timers_.empty() && timers_.begin()->deadline != Clock::time_point::max();
    // Tasks that the outside sources wake now join the choices; with no
    // other choice left, the world outside is waited for, as it cannot be
    // chosen.
    if (WakeSources& sources = wakeSources(); sources.anyWaiting()) {
      sources.poll();
      if (exploration_.runnable.empty() && !timeCanPass) {
        sources.wait(Clock::time_point::max());
        continue;
      }
    }
    std::size_t choices = exploration_.runnable.size() + (timeCanPass ? 1 : 0);
    if (choices == 0) {
      char detail[48] = "exploration seed ";
      std::size_t length = std::char_traits<char>::length(detail);
      *std::to_chars(detail + length, detail + sizeof detail - 1, exploration_.seed).ptr = '\0';
      reportBlockedTasks(detail);
    }
    std::size_t choice = exploration_.byPriority ? pickByPriority(timeCanPass) : exploration_.random() % choices;
    if (choice == exploration_.runnable.size()) {
      // Time passes: as if the runnable tasks had been slow.  Then the
      // clock goes below every task, as a yielding task does, or a clock
      // that outranks a task could starve it for ever.
      exploration_.virtualNow = std::max(exploration_.virtualNow, timers_.begin()->deadline);
      fireDueTimers(exploration_.virtualNow);
      if (exploration_.byPriority) {
        exploration_.clockPriority = exploration_.schedule.yieldedPriority();
      }
      continue;
    }
    Task* task = exploration_.runnable[choice];
    exploration_.runnable[choice] = exploration_.runnable.back();
    exploration_.runnable.pop_back();
    run(worker, *task);
  }
}

std::size_t Scheduler::pickByPriority(bool timeCanPass) {
  exploration_.priorities.clear();
  for (Task* task : exploration_.runnable) {
    exploration_.priorities.push_back(&task->explorationPriority);
  }
  if (timeCanPass) {
    exploration_.priorities.push_back(&exploration_.clockPriority);
  }
  return exploration_.schedule.pick(exploration_.priorities);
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
