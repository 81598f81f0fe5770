// Mutex: one holder at a time, whichever way it is taken and even while the
// holder parks; try and timed locks give up only while another holds it; a
// waiter handed the mutex holds it; and a waiter gets its turn while others
// lock and unlock without pause.
#include "runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Every way of taking the mutex, used side by side by the tasks below.
enum class Taking { lockGuard, uniqueLock, scopedLockBoth, scopedLockBothReversed, tryLock, tryLockFor, count };

// Each holder reads a plain counter, parks (a sleep, a round trip over
// rendezvous channels to an echo task, or a yield), and writes it back plus
// one: two holders at once lose increments, mix up each other's echoes, and
// find `inside` already set; ThreadSanitizer sees the race as well.
TEST(Mutex, OneHolderAtATimeEvenWhileTheHolderParks) {
  constexpr int tasks = facilities::exploring ? 3 : 6;
  constexpr int rounds = facilities::exploring ? 4 : facilities::threadPerTask ? 60 : 300;
  forEachSchedule([] {
    struct Shared {
      runtime::Mutex mutex;
      runtime::Mutex other;  // taken with `mutex` by the scoped locks, in either order
      int counter = 0;
      std::atomic<bool> inside{false};
      std::atomic<int> twoHolders{0};
      std::atomic<int> wrongEchoes{0};
      runtime::Channel<int> requests{0};
      runtime::Channel<int> echoes{0};
      runtime::WaitGroup holders;
      runtime::WaitGroup echoing;
    };
    auto shared = std::make_shared<Shared>();
    shared->echoing.add(1);
    runtime::start([shared] {
      for (int request : shared->requests) {
        shared->echoes.send(request);
      }
      shared->echoing.done();
    });
    auto holdAndPark = [](Shared& s, int me, int round) {
      if (s.inside.exchange(true)) {
        s.twoHolders.fetch_add(1);
      }
      int seen = s.counter;
      switch (round % 3) {
        case 0:
          // Virtual time is free: a long sleep makes the waiters old enough
          // to be handed the mutex.
          runtime::sleepFor(facilities::exploring ? milliseconds(2) : microseconds(20));
          break;
        case 1:
          s.requests.send(me);
          if (s.echoes.receive() != me) {
            s.wrongEchoes.fetch_add(1);
          }
          break;
        default:
          runtime::yield();
      }
      s.counter = seen + 1;
      s.inside.store(false);
    };
    shared->holders.add(tasks);
    for (int me = 0; me < tasks; ++me) {
      runtime::start([shared, me, holdAndPark] {
        Shared& s = *shared;
        for (int round = 0; round < rounds; ++round) {
          switch (static_cast<Taking>((me + round) % static_cast<int>(Taking::count))) {
            case Taking::lockGuard: {
              std::lock_guard hold(s.mutex);
              holdAndPark(s, me, round);
              break;
            }
            case Taking::uniqueLock: {
              std::unique_lock hold(s.mutex);
              holdAndPark(s, me, round);
              hold.unlock();
              break;
            }
            case Taking::scopedLockBoth: {
              std::scoped_lock hold(s.mutex, s.other);
              holdAndPark(s, me, round);
              break;
            }
            case Taking::scopedLockBothReversed: {
              std::scoped_lock hold(s.other, s.mutex);
              holdAndPark(s, me, round);
              break;
            }
            case Taking::tryLock:
              while (!s.mutex.try_lock()) {
                facilities::letOthersRun();
              }
              holdAndPark(s, me, round);
              s.mutex.unlock();
              break;
            case Taking::tryLockFor:
            case Taking::count:
              // Deadlines racing the unlocks that wake or hand over.
              while (!s.mutex.try_lock_for(microseconds(30))) {
              }
              holdAndPark(s, me, round);
              s.mutex.unlock();
              break;
          }
        }
        s.holders.done();
      });
    }
    shared->holders.wait();
    shared->requests.close();
    shared->echoing.wait();
    EXPECT_EQ(tasks * rounds, shared->counter);
    EXPECT_EQ(0, shared->twoHolders.load());
    EXPECT_EQ(0, shared->wrongEchoes.load());
    // Nothing is left held or queued.
    EXPECT_TRUE(shared->mutex.try_lock());
    EXPECT_TRUE(shared->other.try_lock());
  });
}

// While a started task holds the mutex, the main task's try and timed locks
// fail, a timed lock for good waits until the unlock, and all of them
// succeed once the mutex is free.
TEST(Mutex, TryAndTimedLocksGiveUpOnlyWhileAnotherHolds) {
  forEachSchedule([] {
    struct Shared {
      runtime::Mutex mutex;
      runtime::Channel<int> held{0};
      runtime::Channel<int> release{0};
    };
    auto shared = std::make_shared<Shared>();
    runtime::start([shared] {
      std::lock_guard hold(shared->mutex);
      shared->held.send(1);
      shared->release.receive();
      facilities::giveEveryChance();
    });
    shared->held.receive();
    runtime::Mutex& mutex = shared->mutex;
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock_for(milliseconds(2)));
    EXPECT_FALSE(mutex.try_lock_for(milliseconds(-1)));
    EXPECT_FALSE(mutex.try_lock_until(runtime::now() + milliseconds(2)));
    EXPECT_FALSE(mutex.try_lock_until(std::chrono::steady_clock::time_point::min()));
    shared->release.send(1);
    // The longest wait saturates: it waits for the unlock, not "already past".
    EXPECT_TRUE(mutex.try_lock_for(std::chrono::nanoseconds::max()));
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock_for(milliseconds(2)));
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    // The holder's own try lock fails like anyone's, and leaves it held.
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
  });
}

// A waiter that has waited long is handed the mutex at the unlock, without it
// ever looking free, and the hand-off makes the waiter its holder: its own
// unlock works (the previous holder's would be a fault, fault_program.cpp).
TEST(Mutex, AWaiterHandedTheMutexHoldsIt) {
  forEachSchedule([] {
    struct Shared {
      runtime::Mutex mutex;
      std::atomic<bool> asking{false};
      runtime::Channel<int> release{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->mutex.lock();
    auto waiter = runtime::start([shared] {
      shared->asking.store(true);
      shared->mutex.lock();
      shared->release.receive();
      shared->mutex.unlock();
    });
    ASSERT_TRUE(facilities::eventually([&] { return shared->asking.load(); }));
    facilities::giveEveryChance();
    runtime::sleepFor(milliseconds(20));  // past the patience the hand-off waits for
    shared->mutex.unlock();
    EXPECT_FALSE(shared->mutex.try_lock()) << "the unlock let the mutex look free instead of handing it over";
    shared->release.send(1);
    waiter.join();
    EXPECT_TRUE(shared->mutex.try_lock());
    shared->mutex.unlock();
  });
}

// Three tasks lock and unlock in a tight loop until the main task has had
// its turns, or until they have done far more rounds than fairness allows
// before each turn.  Without hand-over the main task may lose every race:
// on the lightweight layer it runs only when its waker's worker is free.
// Under exploration the loopers yield between rounds, or the scheduler
// itself, not the mutex, would keep a low-priority main task from asking;
// so they do on a single worker, where a looper that never waits would hold
// the only worker, and the main task could never ask at all.
TEST(Mutex, AWaiterGetsItsTurnWhileOthersLockWithoutPause) {
  constexpr int loopers = 3;
  constexpr int turns = facilities::exploring ? 5 : 200;
  constexpr long warmUp = facilities::exploring ? 3 : 1'000;
  static constexpr long giveUpAfter = facilities::exploring ? 2'000 : 5'000'000;
  const bool yieldBetweenRounds =
      facilities::exploring || (!facilities::threadPerTask && facilities::workerCount() < 2);
  forEachSchedule(
      [=] {
        struct Shared {
          runtime::Mutex mutex;
          long loopRounds = 0;  // guarded by `mutex`
          std::atomic<bool> stop{false};
          runtime::WaitGroup warmedUp;
          runtime::WaitGroup looping;
        };
        auto shared = std::make_shared<Shared>();
        shared->warmedUp.add(loopers);
        shared->looping.add(loopers);
        for (int i = 0; i < loopers; ++i) {
          runtime::start([=] {  // a constant under some layers, which Clang says needs no capture
            long mine = 0;
            for (bool more = true; more && !shared->stop.load(std::memory_order_relaxed);) {
              shared->mutex.lock();
              more = ++shared->loopRounds < giveUpAfter;
              shared->mutex.unlock();
              if (++mine == warmUp) {
                shared->warmedUp.done();  // the main task's turns start once all loop
              }
              if (yieldBetweenRounds) {
                runtime::yield();
              }
            }
            if (mine < warmUp) {
              shared->warmedUp.done();
            }
            shared->looping.done();
          });
        }
        shared->warmedUp.wait();
        long roundsWhenDone = 0;
        for (int turn = 0; turn < turns; ++turn) {
          std::lock_guard hold(shared->mutex);
          roundsWhenDone = shared->loopRounds;
        }
        shared->stop.store(true);
        shared->looping.wait();
        EXPECT_LT(roundsWhenDone, giveUpAfter) << "the loopers gave up before the main task had its turns";
      },
      facilities::defaultSeeds / 6);
}

}  // namespace
