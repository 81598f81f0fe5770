// WaitGroup: wait() returns once the count is zero, wakes every waiter, and
// carries what the tasks did before done() to the waiters.
#include "runtime/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;

// A wait in a task of its own, which reports once it returns: the test's own
// task can then see that a wait has not returned yet, and give up on one
// that never returns after a bound, naming it.
std::shared_ptr<runtime::Channel<bool>> waitInATask(std::shared_ptr<runtime::WaitGroup> group) {
  auto returned = std::make_shared<runtime::Channel<bool>>(1);
  runtime::start([group, returned] {
    group->wait();
    returned->send(true);
  });
  return returned;
}

// Each case changes the count step by step, and a new waiter begins before
// the first step and after each one: every waiter must stay blocked while the
// count is above zero, and return once it is zero, whichever change brought
// it there.
TEST(WaitGroup, AWaitReturnsOnceTheCountIsZeroAndNotBefore) {
  enum class Change { add, done };
  struct Step {
    Change change;
    int amount = 0;  // of an add
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"adds and dones back to zero, then an add of zero",
       {{Change::add, 3}, {Change::done}, {Change::add, -1}, {Change::done}, {Change::add, 0}}},
      {"an add that brings the count to zero", {{Change::add, 2}, {Change::add, -2}}},
  };
  for (const Case& tested : cases) {
    SCOPED_TRACE(tested.name);
    forEachSchedule([&] {
      auto group = std::make_shared<runtime::WaitGroup>();
      int count = 0;
      std::vector<std::shared_ptr<runtime::Channel<bool>>> waiting;
      auto check = [&](const std::string& moment) {
        waiting.push_back(waitInATask(group));
        if (count > 0) {
          facilities::giveEveryChance();
          std::erase_if(waiting, [&](const auto& returned) {
            bool early = returned->tryReceive().status == runtime::ReceiveStatus::received;
            EXPECT_FALSE(early) << "a wait returned " << moment << ", with the count at " << count;
            return early;
          });
        } else {
          for (const auto& returned : waiting) {
            EXPECT_TRUE(facilities::raceOutcome(*returned).has_value())
                << "a wait did not return " << moment << ", with the count at 0";
          }
          waiting.clear();
        }
      };
      check("on a fresh group");
      for (const Step& step : tested.steps) {
        if (step.change == Change::add) {
          group->add(step.amount);
          count += step.amount;
          check("after add(" + std::to_string(step.amount) + ")");
        } else {
          group->done();
          --count;
          check("after done()");
        }
      }
    });
  }
}

// Each task writes its own plain slot before done(); the waiter reads them
// all.  ThreadSanitizer reports a race if done() does not order the writes.
TEST(WaitGroup, WaitReturnsOnlyAfterEveryDoneAndSeesWhatTheTasksWrote) {
  forEachSchedule([] {
    constexpr int tasks = 8;
    struct Shared {
      runtime::WaitGroup group;
      std::atomic<int> doneCalls{0};
      // Parentheses make eight zeros, where braces would make the two elements 8 and 0. The full
      // size is set up front, so no task's write can move another's slot.
      std::vector<int> slots = std::vector<int>(tasks, 0);
    };
    auto shared = std::make_shared<Shared>();
    // Counted before any task starts; otherwise the wait could find zero while tasks were still to
    // come.
    shared->group.add(tasks);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([shared, i] {
        // Never 0, the slot's initial value, so a missing write shows even for task 0, which
        // writes 1.
        shared->slots[i] = i * i + 1;
        shared->doneCalls.fetch_add(1);
        shared->group.done();
      });
    }
    shared->group.wait();
    EXPECT_EQ(tasks, shared->doneCalls.load());
    for (int i = 0; i < tasks; ++i) {
      EXPECT_EQ(i * i + 1, shared->slots[i]);
    }
  });
}

TEST(WaitGroup, TheDoneThatReachesZeroWakesEveryWaiter) {
  forEachSchedule([] {
    constexpr int waiters = 5;
    struct Shared {
      runtime::WaitGroup gate;
      runtime::WaitGroup waitersFinished;
      int writtenBeforeDone = 0;  // deliberately not atomic
      std::atomic<int> woke{0};
      std::atomic<int> sawTheWrite{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->gate.add(1);
    shared->waitersFinished.add(waiters);
    for (int i = 0; i < waiters; ++i) {
      runtime::start([shared] {
        shared->gate.wait();
        shared->woke.fetch_add(1);
        if (shared->writtenBeforeDone == 99) {
          shared->sawTheWrite.fetch_add(1);
        }
        shared->waitersFinished.done();
      });
    }
    facilities::giveEveryChance();
    // A waiter that has not run yet also leaves this at 0, so the check may miss an early return
    // but cannot fail a correct wait.
    EXPECT_EQ(0, shared->woke.load()) << "a wait returned while the count was 1";
    shared->writtenBeforeDone = 99;
    shared->gate.done();
    // The gate's done() only releases the waiters; their counters are final once each has called
    // done() here.
    shared->waitersFinished.wait();
    EXPECT_EQ(waiters, shared->woke.load());
    EXPECT_EQ(waiters, shared->sawTheWrite.load());
  });
}

TEST(WaitGroup, CanBeUsedAgainAfterReachingZero) {
  forEachSchedule([] {
    auto group = std::make_shared<runtime::WaitGroup>();
    auto rounds = std::make_shared<std::atomic<int>>(0);
    for (int round = 1; round <= 3; ++round) {
      group->add(2);
      for (int i = 0; i < 2; ++i) {
        runtime::start([group, rounds] {
          rounds->fetch_add(1);
          group->done();
        });
      }
      group->wait();
      // The counter runs on across rounds, so the expected values are 2, 4 and 6.
      EXPECT_EQ(round * 2, rounds->load());
    }
  });
}

// Destroyed right after the done() that brought the count to 0, which a
// stopped waiter lost, while that waiter has yet to leave.
TEST(WaitGroup, MayBeDestroyedRightAfterTheLastDoneThatAStoppedWaiterLost) {
  forEachSchedule([] {
    auto group = std::make_unique<runtime::WaitGroup>();
    group->add(1);
    facilities::destroyRightAfterAWakeThatAStoppedWaiterLost(
        std::move(group), [](runtime::WaitGroup& waited, std::stop_token stop) { return waited.wait(std::move(stop)); },
        [](runtime::WaitGroup& waited) { waited.done(); });
  });
}

}  // namespace
