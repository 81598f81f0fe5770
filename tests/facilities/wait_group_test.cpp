// WaitGroup: wait() returns once the count is zero, wakes every waiter, and
// carries what the tasks did before done() to the waiters.
#include "runtime/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;

TEST(WaitGroup, WaitOnAFreshGroupReturnsAtOnce) {
  runtime::WaitGroup group;
  group.wait();
  // A second wait shows that waiting uses nothing up: the count stays zero and the group stays
  // open.
  group.wait();
}

TEST(WaitGroup, WaitReturnsAtOnceWhenTheCountIsBackToZero) {
  runtime::WaitGroup group;
  group.add(3);
  group.done();
  // A negative add counts down just as done() does, so the count goes 3, 2, 1, 0 before the wait.
  group.add(-1);
  group.done();
  group.wait();
  group.add(0);
  group.wait();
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

TEST(WaitGroup, AnAddThatBringsTheCountToZeroWakesTheWaiter) {
  forEachSchedule([] {
    auto gate = std::make_shared<runtime::WaitGroup>();
    auto finished = std::make_shared<runtime::WaitGroup>();
    gate->add(2);
    finished->add(1);
    runtime::start([gate, finished] {
      gate->wait();
      finished->done();
    });
    // The waiter may already be parked or may come later and find zero. A lost wakeup would hang
    // the test at the next wait.
    gate->add(-2);
    finished->wait();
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

}  // namespace
