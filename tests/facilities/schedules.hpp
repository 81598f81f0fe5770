#pragma once
// Shared by the facility tests: running a scenario under many schedules, and
// waiting for ended tasks to leave the live count.
//
// Under schedule exploration (CONC_EXPLORING) forEachSchedule() runs the
// scenario once per seed, each seed a different interleaving, and names the
// seed of the first one that fails; CONC_SEED=<seed> in the environment runs
// only that seed, to replay it.  The other builds have the operating system
// choose the interleaving, so a few runs are all that repetition buys there.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

#ifdef CONC_EXPLORING
#include "runtime/src/exploration/exploration.hpp"
#endif

namespace facilities {

#ifdef CONC_EXPLORING
inline constexpr bool exploring = true;
#else
inline constexpr bool exploring = false;
#endif

#ifdef CONC_THREAD_PER_TASK
inline constexpr bool threadPerTask = true;
#else
inline constexpr bool threadPerTask = false;
#endif

// The processors this process may run on.
inline int processorCount() {
  cpu_set_t processors;
  return ::sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
}

// How many workers run lightweight tasks here: as many as the environment
// set (CONC_TEST_WORKER_COUNT, read before main()), or one per processor.
// Exploration runs every task on one thread.
inline int workerCount() {
  if constexpr (exploring) {
    return 1;
  }
  const char* count = std::getenv("CONC_TEST_WORKER_COUNT");
  return count != nullptr ? std::atoi(count) : processorCount();
}

// More workers than processors: a task that spins waiting for another may
// then wait for the system to give that task's worker a processor, for a
// time slice at each pass.
inline bool oversubscribed() { return workerCount() > processorCount(); }

// 32-bit builds have a tenth of the address space for task stacks.
inline constexpr bool narrowAddresses = sizeof(void*) == 4;

inline constexpr int defaultSeeds = 300;
inline constexpr int ordinaryRuns = 3;

template <class Scenario>
void forEachSchedule(Scenario scenario, [[maybe_unused]] int seeds = defaultSeeds) {
#ifdef CONC_EXPLORING
  std::uint64_t first = 1;
  std::uint64_t last = static_cast<std::uint64_t>(seeds);
  if (const char* replay = std::getenv("CONC_SEED")) {
    first = last = std::strtoull(replay, nullptr, 10);
  }
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    runtime::exploration::reseed(seed);
    SCOPED_TRACE("exploration seed " + std::to_string(seed) + " (replay with CONC_SEED=" + std::to_string(seed) + ")");
    scenario();
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
#else
  for (int run = 0; run < ordinaryRuns && !::testing::Test::HasFailure(); ++run) {
    scenario();
  }
#endif
}

// Gives other tasks a chance to run; the calling task may be thread-bound,
// for which a short sleep is kinder than spinning.
inline void letOthersRun() {
  if constexpr (exploring) {
    runtime::yield();
  } else {
    runtime::sleepFor(std::chrono::microseconds(200));
  }
}

// A task that has ended may still be counted for a moment after whoever
// synchronised with it has moved on; this waits, within a generous bound,
// for the live count to come down to `expected`, and returns the last count.
inline int waitForLiveTasks(int expected) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int live = runtime::liveTasks();
  while (live > expected && std::chrono::steady_clock::now() < giveUp) {
    letOthersRun();
    live = runtime::liveTasks();
  }
  return live;
}

// Waits, within a generous bound, until `condition` holds; returns whether it did.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds patience = std::chrono::seconds(20)) {
  auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      return false;
    }
    letOthersRun();
  }
  return true;
}

// Gives a step that must not happen yet every chance to happen anyway.
inline void giveEveryChance() {
  if constexpr (exploring) {
    for (int i = 0; i < 50; ++i) {
      runtime::yield();
    }
  } else {
    runtime::sleepFor(std::chrono::milliseconds(20));
  }
}

// Rounds of a race between two tasks over a window of a few instructions, per
// run of forEachSchedule(): many on the layers that run tasks in parallel,
// scaled down where the build is slow; one per seed under exploration, where
// the seeds pick the moments instead.
inline int raceRounds() {
  if constexpr (exploring) {
    return 1;
  }
  return (threadPerTask ? 6000 : 12000) / ordinaryRuns / CONC_TEST_SLOWNESS;
}

// What a side of a race reports on `outcome`, or nothing once it has taken
// far too long: a lost wake fails the round by name instead of hanging.  Under
// exploration time is virtual and may pass at any choice, so this waits for
// good; a lost wake there ends the run with the every-task-blocked fault, which
// names the seed.
template <class T>
std::optional<T> raceOutcome(runtime::Channel<T>& outcome) {
  if constexpr (exploring) {
    return outcome.receive();
  }
  return outcome.receiveFor(std::chrono::seconds(5 * CONC_TEST_SLOWNESS)).value;
}

// Releases the two tasks of a race at once: each waits at the line until the
// other has come too.  Only where two tasks can run at once: under
// exploration, or on a single worker, a task spinning there would hold the
// only thread.
class StartingLine {
 public:
  void arrive() {
    if (exploring || (!threadPerTask && workerCount() < 2)) {
      return;
    }
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    // The other may wait in this worker's own queue, which idle workers take
    // from only once it has waited there a while: a yield lets it run, or
    // hands this task to an idle worker.
    runtime::yield();
    // Yielding the processor, since a spinning task may hold the one that the
    // other needs to arrive.
    while (arrived_.load(std::memory_order_acquire) < 2) {
      ::sched_yield();
    }
  }

 private:
  std::atomic<int> arrived_{0};
};

// A busy wait of up to a few microseconds, different each round, so that the
// rounds of a race meet the other side at every point of its window.
inline void stagger(int round) {
  if constexpr (!exploring) {
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(40 * (round % 128));
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

// A waiter whose stop beat the wake that would have freed it is dropped by
// that wake, and still takes the object's guard to leave.  The object may be
// destroyed right after that wake all the same: the waiter must not leave
// through freed memory.  `wait(object, token)` returns whether it was woken.
template <class Object, class Wait, class Wake>
void destroyRightAfterAWakeThatAStoppedWaiterLost(std::unique_ptr<Object> object, Wait wait, Wake wake) {
  std::stop_source stop;
  std::atomic<bool> waiting{false};
  runtime::Channel<bool> finished(1);
  runtime::start([&, waited = object.get()] {
    waiting.store(true);
    EXPECT_FALSE(wait(*waited, stop.get_token()));
    finished.send(true);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  giveEveryChance();  // to be listed
  stop.request_stop();
  wake(*object);
  object.reset();
  finished.receive();
}

}  // namespace facilities
