// The exploration loop: under schedule exploration every task, the main task
// included, runs on the main thread, and at every switch point a seeded
// random choice picks which runnable task goes next: uniform for even seeds,
// by random priorities (priority_schedule.hpp) for odd ones.  Letting time
// pass is one of the choices, and sleeps pass in virtual time.  So a seed
// fixes a whole run, as far as the world outside (descriptors made ready)
// allows.  When no choice is left, every task is blocked: a fault
// that names the seed and what each task waits on.
//
// Linked only into test builds that explore, where it defines the
// scheduler's exploration hooks (exploration_hooks.hpp); the seed comes from
// the environment.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/src/exploration/exploration.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"
#include "runtime/src/exploration/priority_schedule.hpp"
#include "runtime/src/platform/stack_overflow.hpp"
#include "runtime/src/scheduler.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime {
namespace detail {

// Made when the scheduler starts exploring and, like the scheduler, never
// destroyed.  Every runnable task is in `runnable`, and time is virtual.
class ExplorationLoop {
 public:
  explicit ExplorationLoop(Scheduler& tasks) : tasks_(tasks) {}

  // The calling thread becomes the one worker, its code so far the main task.
  void start(std::uint64_t seed);
  void reseed(std::uint64_t seed);
  // By priority: a new task's, and a yielding task's.
  void prioritiseNew(Task& task);
  void prioritiseYielding(Task& task);

  std::vector<Task*> runnable;
  std::mt19937_64 random;
  Clock::time_point virtualNow{};

 private:
  [[noreturn]] void explore(Worker& worker);
  // Letting time pass competes as one more choice, with a priority of its own.
  std::size_t pickByPriority(bool timeCanPass);
  static void entry(void* argument);

  Scheduler& tasks_;
  bool byPriority_ = false;  // odd seeds
  PrioritySchedule schedule_;
  PrioritySchedule::Priority clockPriority_ = 0;         // of letting time pass
  std::vector<PrioritySchedule::Priority*> priorities_;  // each pick's, kept to spare allocations
  std::uint64_t seed_ = 0;
};

namespace {

ExplorationLoop* explorationLoop = nullptr;

}  // namespace

void ExplorationLoop::reseed(std::uint64_t seed) {
  seed_ = seed;
  random.seed(seed);
  byPriority_ = seed % 2 == 1;
  if (byPriority_) {
    schedule_.restart(random);
    clockPriority_ = schedule_.newPriority(random);
    tasks_.mainSlot_.task()->explorationPriority = schedule_.newPriority(random);
  }
}

void ExplorationLoop::prioritiseNew(Task& task) {
  if (byPriority_) {
    task.explorationPriority = schedule_.newPriority(random);
  }
}

void ExplorationLoop::prioritiseYielding(Task& task) {
  if (byPriority_) {
    task.explorationPriority = schedule_.yieldedPriority();
  }
}

void ExplorationLoop::start(std::uint64_t seed) {
  detail::exploring = true;
  detail::catchStackOverflowsOnThisThread();  // every task runs on this thread
  auto* worker = new Worker;
  auto* mainTask = new Task;
  tasks_.mainSlot_.adopt(*mainTask);
  reseed(seed);
  detail::adoptCurrentContext(mainTask->context);
  worker->running = mainTask;
  currentWorker() = worker;
  Stack loopStack = tasks_.stacks.acquire();
  tasks_.loopStack_ = loopStack.bottom;
  detail::makeContext(worker->loop, loopStack.bottom, loopStack.top(), &ExplorationLoop::entry, worker);
}

[[noreturn]] void ExplorationLoop::explore(Worker& worker) {
  for (;;) {
    // A deadline at the end of time never comes, however slow the tasks.
    Clock::time_point earliestDeadline = tasks_.earliestTimerDeadline();
    bool timeCanPass = earliestDeadline != Clock::time_point::max();
    // Tasks that the outside sources wake now join the choices; with no
    // other choice left, the world outside is waited for, as it cannot be
    // chosen.
    if (WakeSources& sources = wakeSources(); sources.anyWaiting()) {
      sources.poll();
      if (runnable.empty() && !timeCanPass) {
        sources.wait(Clock::time_point::max());
        continue;
      }
    }
    std::size_t choices = runnable.size() + (timeCanPass ? 1 : 0);
    if (choices == 0) {
      char detail[48] = "exploration seed ";
      std::size_t length = std::char_traits<char>::length(detail);
      *std::to_chars(detail + length, detail + sizeof detail - 1, seed_).ptr = '\0';
      tasks_.reportBlockedTasks(detail);
    }
    std::size_t choice = byPriority_ ? pickByPriority(timeCanPass) : random() % choices;
    if (choice == runnable.size()) {
      // Time passes: as if the runnable tasks had been slow.  Then the
      // clock goes below every task, as a yielding task does, or a clock
      // that outranks a task could starve it for ever.
      virtualNow = std::max(virtualNow, earliestDeadline);
      tasks_.fireDueTimers(virtualNow);
      if (byPriority_) {
        clockPriority_ = schedule_.yieldedPriority();
      }
      continue;
    }
    Task* task = runnable[choice];
    runnable[choice] = runnable.back();
    runnable.pop_back();
    tasks_.run(worker, *task);
  }
}

std::size_t ExplorationLoop::pickByPriority(bool timeCanPass) {
  priorities_.clear();
  for (Task* task : runnable) {
    priorities_.push_back(&task->explorationPriority);
  }
  if (timeCanPass) {
    priorities_.push_back(&clockPriority_);
  }
  return schedule_.pick(priorities_);
}

void ExplorationLoop::entry(void* argument) {
  detail::enterContext();
  auto& worker = *static_cast<Worker*>(argument);
  ExplorationLoop& loop = *explorationLoop;
  loop.tasks_.settleFirstSwitch(worker);
  loop.explore(worker);
}

bool startExplorationIfRequested(Scheduler& scheduler) {
  const char* text = std::getenv("CONC_SEED");
  explorationLoop = new ExplorationLoop(scheduler);
  explorationLoop->start(text != nullptr ? std::strtoull(text, nullptr, 10) : 0);
  return true;
}

void explorationTaskRunnable(Task& task) { explorationLoop->runnable.push_back(&task); }
void explorationTaskCreated(Task& task) { explorationLoop->prioritiseNew(task); }
void explorationTaskYields(Task& task) { explorationLoop->prioritiseYielding(task); }
Clock::time_point explorationNow() { return explorationLoop->virtualNow; }
std::uint64_t explorationRandom() { return explorationLoop->random(); }

}  // namespace detail

namespace exploration {

void reseed(std::uint64_t seed) {
  detail::scheduler();  // starts exploring, which makes the loop
  detail::explorationLoop->reseed(seed);
}

}  // namespace exploration

}  // namespace runtime
