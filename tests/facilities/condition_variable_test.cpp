// ConditionVariable: a notify wakes only tasks already waiting, the oldest
// first; a timed wait comes back with the mutex held; and a bounded buffer
// over two condition variables, where one lost wake stops every task, moves
// every item exactly once whichever form of wait its consumers use.
#include "runtime/condition_variable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ConditionVariable, NotifyWithNobodyWaitingIsNotRememberedAndTimedWaitsKeepTheMutex) {
  forEachSchedule([] {
    struct Shared {
      runtime::Mutex mutex;
      runtime::ConditionVariable changed;
      runtime::WaitGroup notified;
    };
    auto shared = std::make_shared<Shared>();
    shared->notified.add(1);
    runtime::start([shared] {
      shared->changed.notify_one();
      shared->changed.notify_all();
      shared->notified.done();
    });
    shared->notified.wait();
    shared->changed.notify_one();
    std::unique_lock lock(shared->mutex);
    EXPECT_EQ(std::cv_status::timeout, shared->changed.wait_for(lock, milliseconds(5)));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(shared->mutex.try_lock()) << "the mutex must be taken again, not merely marked so";
    EXPECT_EQ(std::cv_status::timeout, shared->changed.wait_until(lock, runtime::now() - milliseconds(1)));
    // With a predicate: its value once the time is up, and no wait at all if it holds.
    EXPECT_FALSE(shared->changed.wait_for(lock, milliseconds(1), [] { return false; }));
    EXPECT_FALSE(shared->changed.wait_until(lock, runtime::now() + milliseconds(1), [] { return false; }));
    EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::hours(1), [] { return true; }));
    EXPECT_TRUE(lock.owns_lock());
  });
}

// Waiters arrive one at a time, each enqueued before the main task can take
// the mutex that it released.  notify_one wakes the first to arrive and
// nobody else; notify_all wakes the rest.  A waiter left asleep stops the run
// with the every-task-blocked fault.
TEST(ConditionVariable, NotifyOneWakesTheOldestWaiterAndNotifyAllTheRest) {
  constexpr int waiters = 4;
  forEachSchedule(
      [] {
        struct Shared {
          runtime::Mutex mutex;
          runtime::ConditionVariable changed;
          runtime::ConditionVariable arrival;
          int arrived = 0;  // guarded by `mutex`
          runtime::Channel<int> woken{waiters};
          runtime::WaitGroup finished;
        };
        auto shared = std::make_shared<Shared>();
        shared->finished.add(waiters);
        std::unique_lock lock(shared->mutex);
        for (int i = 0; i < waiters; ++i) {
          runtime::start([shared, i] {
            std::unique_lock lock(shared->mutex);
            ++shared->arrived;
            shared->arrival.notify_one();
            shared->changed.wait(lock);
            lock.unlock();
            shared->woken.send(i);
            shared->finished.done();
          });
          shared->arrival.wait(lock, [&] { return shared->arrived == i + 1; });
        }
        shared->changed.notify_one();
        lock.unlock();
        EXPECT_EQ(0, shared->woken.receive());
        facilities::giveEveryChance();
        EXPECT_EQ(runtime::ReceiveStatus::empty, shared->woken.tryReceive().status) << "notify_one woke more than one";
        shared->changed.notify_all();
        shared->finished.wait();
        int others = 0;
        for (int i = 1; i < waiters; ++i) {
          others += shared->woken.receive().value_or(-100);
        }
        EXPECT_EQ(1 + 2 + 3, others);
      },
      facilities::defaultSeeds / 3);
}

// A notifier changes the state and notifies while the waiter checks it and
// waits: the waiter is queued before the notifier can take the mutex, so the
// notify finds it, whether it is made with the mutex held or after.
TEST(ConditionVariable, ANotifyMeetsAWaiterAtAnyMoment) {
  struct Shared {
    facilities::StartingLine start;
    runtime::Mutex mutex;
    runtime::ConditionVariable changed;
    bool ready = false;  // guarded by `mutex`
    runtime::Channel<bool> woken{1};
  };
  forEachSchedule([] {
    for (int round = 0; round < facilities::raceRounds() && !testing::Test::HasFailure(); ++round) {
      auto shared = std::make_shared<Shared>();
      runtime::start([shared] {
        shared->start.arrive();
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->ready; });
        shared->woken.send(true);
      });
      const bool notifyHoldingTheMutex = round % 2 == 0;
      runtime::start([shared, round, notifyHoldingTheMutex] {
        shared->start.arrive();
        facilities::stagger(round / 2);
        std::unique_lock lock(shared->mutex);
        shared->ready = true;
        if (!notifyHoldingTheMutex) {
          lock.unlock();
        }
        shared->changed.notify_one();
      });
      EXPECT_TRUE(facilities::raceOutcome(shared->woken).has_value())
          << "round " << round << ": the waiter was never woken, notifying "
          << (notifyHoldingTheMutex ? "with" : "without") << " the mutex held";
    }
  });
}

// As with the standard one, a condition variable may be destroyed once its
// waiters are notified, before they return.  A waiter whose deadline came as
// the notify did still has to take itself off the list, and must not do so
// in freed memory: each round the two meet at another moment.
TEST(ConditionVariable, MayBeDestroyedRightAfterNotifyAllWhileAWaiterTimesOut) {
  struct Shared {
    runtime::Mutex mutex;
    bool done = false;  // guarded by `mutex`
    runtime::WaitGroup finished;
  };
  forEachSchedule([] {
    for (int round = 0; round < facilities::raceRounds() / 4 && !testing::Test::HasFailure(); ++round) {
      auto shared = std::make_shared<Shared>();
      auto changed = std::make_unique<runtime::ConditionVariable>();
      shared->finished.add(1);
      const microseconds timeout(round % 8);
      runtime::start([shared, changed = changed.get(), timeout] {
        {
          std::unique_lock lock(shared->mutex);
          changed->wait_for(lock, timeout, [&] { return shared->done; });
        }
        shared->finished.done();
      });
      runtime::sleepFor(timeout);
      {
        std::lock_guard hold(shared->mutex);
        shared->done = true;
      }
      changed->notify_all();
      changed.reset();
      shared->finished.wait();
    }
  });
}

// How the consumers of the bounded buffer wait.
enum class Waiting { withPredicate, withPredicateAndTimeout, untilDeadlineInALoop, count };

TEST(ConditionVariable, ABoundedBufferMovesEveryItemOnce) {
  constexpr int producers = 3;
  constexpr int consumers = 3;
  constexpr std::size_t capacity = 2;
  constexpr int perProducer = facilities::exploring ? 4 : facilities::threadPerTask ? 300 : 2000;
  forEachSchedule(
      [] {
        struct Shared {
          runtime::Mutex mutex;
          runtime::ConditionVariable notEmpty;
          runtime::ConditionVariable notFull;
          std::deque<int> items;  // guarded by `mutex`, as is `closed`
          bool closed = false;
          std::vector<int> timesTaken = std::vector<int>(producers * perProducer, 0);  // each slot by one consumer
          runtime::WaitGroup producing;
          runtime::WaitGroup consuming;
        };
        auto shared = std::make_shared<Shared>();
        shared->producing.add(producers);
        shared->consuming.add(consumers);
        for (int p = 0; p < producers; ++p) {
          runtime::start([shared, p] {
            for (int i = 0; i < perProducer; ++i) {
              std::unique_lock lock(shared->mutex);
              shared->notFull.wait(lock, [&] { return shared->items.size() < capacity; });
              shared->items.push_back(p * perProducer + i);
              if (i % 2 == 0) {
                lock.unlock();  // notifying without the mutex is allowed
              }
              shared->notEmpty.notify_one();
            }
            shared->producing.done();
          });
        }
        for (int c = 0; c < consumers; ++c) {
          runtime::start([shared, c] {
            auto ready = [&] { return !shared->items.empty() || shared->closed; };
            std::unique_lock lock(shared->mutex);
            for (;;) {
              switch (static_cast<Waiting>(c % static_cast<int>(Waiting::count))) {
                case Waiting::withPredicate:
                  shared->notEmpty.wait(lock, ready);
                  break;
                case Waiting::withPredicateAndTimeout:
                  while (!shared->notEmpty.wait_for(lock, microseconds(30), ready)) {
                  }
                  break;
                case Waiting::untilDeadlineInALoop:
                case Waiting::count:
                  while (!ready()) {
                    shared->notEmpty.wait_until(lock, runtime::now() + microseconds(30));
                  }
                  break;
              }
              if (shared->items.empty()) {
                break;  // closed
              }
              ++shared->timesTaken[shared->items.front()];
              shared->items.pop_front();
              shared->notFull.notify_one();
            }
            shared->consuming.done();
          });
        }
        shared->producing.wait();
        {
          std::lock_guard hold(shared->mutex);
          shared->closed = true;
        }
        shared->notEmpty.notify_all();
        shared->consuming.wait();
        int missing = 0;
        int duplicated = 0;
        for (int times : shared->timesTaken) {
          missing += times == 0 ? 1 : 0;
          duplicated += times > 1 ? 1 : 0;
        }
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, duplicated);
      },
      facilities::defaultSeeds / 3);
}

}  // namespace
