// Semaphore: never more tasks inside than permits, whichever way they
// acquire and even while they park inside; try and timed acquires fail only
// while no permit is free; and released permits go to the oldest waiters
// before anyone else.
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// How the tasks below take a permit, side by side.
enum class Acquiring { plainly, tryInALoop, withTimeoutInALoop, count };

TEST(Semaphore, NeverLetsInMoreTasksThanPermits) {
  constexpr int permits = 2;
  constexpr int tasks = facilities::exploring ? 4 : 6;
  constexpr int rounds = facilities::exploring ? 4 : facilities::threadPerTask ? 60 : 300;
  forEachSchedule([] {
    struct Shared {
      runtime::Semaphore semaphore{permits};
      std::atomic<int> inside{0};
      std::atomic<int> tooMany{0};
      runtime::WaitGroup finished;
    };
    auto shared = std::make_shared<Shared>();
    shared->finished.add(tasks);
    for (int me = 0; me < tasks; ++me) {
      runtime::start([shared, me] {
        runtime::Semaphore& semaphore = shared->semaphore;
        for (int round = 0; round < rounds; ++round) {
          switch (static_cast<Acquiring>((me + round) % static_cast<int>(Acquiring::count))) {
            case Acquiring::plainly:
              semaphore.acquire();
              break;
            case Acquiring::tryInALoop:
              while (!semaphore.try_acquire()) {
                facilities::letOthersRun();
              }
              break;
            case Acquiring::withTimeoutInALoop:
            case Acquiring::count:
              while (!semaphore.try_acquire_for(microseconds(30))) {
              }
              break;
          }
          if (shared->inside.fetch_add(1) >= permits) {
            shared->tooMany.fetch_add(1);
          }
          if (round % 2 == 0) {
            runtime::sleepFor(microseconds(20));
          } else {
            runtime::yield();
          }
          shared->inside.fetch_sub(1);
          semaphore.release();
        }
        shared->finished.done();
      });
    }
    shared->finished.wait();
    EXPECT_EQ(0, shared->tooMany.load());
    // Every permit came back, and no more.
    for (int i = 0; i < permits; ++i) {
      EXPECT_TRUE(shared->semaphore.try_acquire());
    }
    EXPECT_FALSE(shared->semaphore.try_acquire());
  });
}

TEST(Semaphore, TryAndTimedAcquiresFailOnlyWhileNoPermitIsFree) {
  runtime::Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.try_acquire());
  EXPECT_TRUE(semaphore.try_acquire_for(milliseconds(1)));
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_FALSE(semaphore.try_acquire_for(milliseconds(2)));
  EXPECT_FALSE(semaphore.try_acquire_for(milliseconds(-1)));
  EXPECT_FALSE(semaphore.try_acquire_until(runtime::now() + milliseconds(2)));
  semaphore.release(2);
  EXPECT_TRUE(semaphore.try_acquire_until(runtime::now() + milliseconds(2)));
  EXPECT_TRUE(semaphore.try_acquire_for(std::chrono::nanoseconds::max()));
  EXPECT_FALSE(semaphore.try_acquire());
  semaphore.release(0);
  EXPECT_FALSE(semaphore.try_acquire());

  runtime::Semaphore none(0);
  EXPECT_FALSE(none.try_acquire());
}

// Waiters queue one at a time.  release(2) wakes the two oldest with a permit
// each and leaves none for a newcomer; single releases wake the rest in
// order; what is released beyond the waiters stays in the count.
TEST(Semaphore, ReleasedPermitsGoToTheOldestWaitersFirst) {
  constexpr int waiters = 4;
  forEachSchedule(
      [] {
        struct Shared {
          runtime::Semaphore semaphore{0};
          runtime::Channel<int> acquired{waiters};
        };
        auto shared = std::make_shared<Shared>();
        for (int i = 0; i < waiters; ++i) {
          runtime::start([shared, i] {
            shared->semaphore.acquire();
            shared->acquired.send(i);
          });
          facilities::giveEveryChance();  // to queue before the next one starts
        }
        shared->semaphore.release(2);
        int first = shared->acquired.receive().value_or(-1);
        int second = shared->acquired.receive().value_or(-1);
        EXPECT_EQ(1, first + second);
        EXPECT_EQ(0, first * second);
        EXPECT_FALSE(shared->semaphore.try_acquire()) << "a permit went to the count while tasks waited";
        for (int i = 2; i < waiters; ++i) {
          shared->semaphore.release();
          EXPECT_EQ(i, shared->acquired.receive());
        }
        shared->semaphore.release(3);
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE(shared->semaphore.try_acquire());
        }
        EXPECT_FALSE(shared->semaphore.try_acquire());
      },
      facilities::defaultSeeds / 3);
}

// A deadline that races the release that would hand its task a permit: the
// permit is either taken or stays in the count, never lost.
TEST(Semaphore, DeadlinesRacingReleasesLoseNoPermit) {
  constexpr int acquirers = 3;
  constexpr int handedOut = facilities::exploring ? 6 : 1000;
  forEachSchedule(
      [] {
        struct Shared {
          runtime::Semaphore semaphore{0};
          std::atomic<int> taken{0};
          std::atomic<bool> stop{false};
          runtime::WaitGroup finished;
        };
        auto shared = std::make_shared<Shared>();
        shared->finished.add(acquirers);
        for (int i = 0; i < acquirers; ++i) {
          runtime::start([shared] {
            while (!shared->stop.load()) {
              if (shared->semaphore.try_acquire_for(microseconds(20))) {
                shared->taken.fetch_add(1);
              }
            }
            shared->finished.done();
          });
        }
        for (int i = 0; i < handedOut; ++i) {
          shared->semaphore.release(i % 3 == 0 ? 2 : 1);
          if (i % 4 == 0) {
            facilities::letOthersRun();
          }
        }
        shared->stop.store(true);
        shared->finished.wait();
        int left = 0;
        while (shared->semaphore.try_acquire()) {
          ++left;
        }
        int released = handedOut + (handedOut + 2) / 3;
        EXPECT_EQ(released, shared->taken.load() + left);
      },
      facilities::defaultSeeds / 3);
}

// Destroyed right after a release that a stopped waiter lost, while that
// waiter has yet to leave.
TEST(Semaphore, MayBeDestroyedRightAfterAReleaseThatAStoppedWaiterLost) {
  forEachSchedule([] {
    facilities::destroyRightAfterAWakeThatAStoppedWaiterLost(
        std::make_unique<runtime::Semaphore>(0),
        [](runtime::Semaphore& semaphore, std::stop_token stop) { return semaphore.acquire(std::move(stop)); },
        [](runtime::Semaphore& semaphore) { semaphore.release(); });
  });
}

// The same from a thread that is not a task, which parks as its destroyer
// until the waiter has left, and is woken by it.  Each round the waiter ends
// while that thread is about to leave: the every-task-blocked check must not
// take the main task's wait on it for a block for good.
TEST(Semaphore, AThreadThatIsNotATaskMayDestroyItRightAfterSuchARelease) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "every task runs on the one thread there";
  }
  for (int round = 0; round < 100 && !testing::Test::HasFailure(); ++round) {
    auto semaphore = std::make_unique<runtime::Semaphore>(0);
    std::stop_source stop;
    std::atomic<bool> waiting{false};
    auto waiter = runtime::start([&, semaphore = semaphore.get()] {
      waiting.store(true);
      EXPECT_FALSE(semaphore->acquire(stop.get_token()));
    });
    ASSERT_TRUE(facilities::eventually([&] { return waiting.load(); }));
    facilities::giveEveryChance();  // to be listed
    runtime::WaitGroup destroyed;
    destroyed.add(1);
    std::thread destroyer([&] {
      stop.request_stop();
      semaphore->release();
      semaphore.reset();
      destroyed.done();
    });
    destroyed.wait();
    destroyer.join();
    waiter.join();
  }
}

}  // namespace
