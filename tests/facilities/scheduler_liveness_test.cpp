// Liveness of the scheduler: every runnable task runs, however the others
// behave, and an idle worker comes to work that waits.  Faults here lose no
// value: a task or a whole worker just waits for ever, or until some
// unrelated deadline.  So each test bounds its waits and fails by name.
//
// Built also with a set number of workers (1, 3 and 8; see CMakeLists.txt),
// so that three or more workers run on any machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/sleep.hpp"
#include "runtime/src/blocked_tasks.hpp"
#include "runtime/task.hpp"
#include "runtime/timed_parking.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a task that waits far longer than the test looks like while it waits.
enum class FarWait { TimedReceive, SelectDeadline };
// The short wait that must end on time meanwhile.
enum class NearWait { Sleep, TimedReceive, SelectDeadline };

struct DeadlineCase {
  const char* name;
  FarWait far;
  NearWait near;
};

const DeadlineCase deadlineCases[] = {
    {"SleepBesideATimedReceive", FarWait::TimedReceive, NearWait::Sleep},
    {"TimedReceiveBesideATimedReceive", FarWait::TimedReceive, NearWait::TimedReceive},
    {"SelectDeadlineBesideATimedReceive", FarWait::TimedReceive, NearWait::SelectDeadline},
    {"SleepBesideASelectDeadline", FarWait::SelectDeadline, NearWait::Sleep},
    {"TimedReceiveBesideASelectDeadline", FarWait::SelectDeadline, NearWait::TimedReceive},
    {"SelectDeadlineBesideASelectDeadline", FarWait::SelectDeadline, NearWait::SelectDeadline},
};

void PrintTo(const DeadlineCase& wait, std::ostream* stream) { *stream << wait.name; }

class EarlierDeadline : public testing::TestWithParam<DeadlineCase> {};

INSTANTIATE_TEST_SUITE_P(, EarlierDeadline, testing::ValuesIn(deadlineCases),
                         [](const testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

// Tasks on (likely) every worker wait for a far deadline, so that a sleeping
// worker waits for it; then the main task waits for a near one, again and
// again.  A worker that is not told of the earlier deadline, or a due timer
// that does not wake the main worker, holds the near wait to the far one.
TEST_P(EarlierDeadline, ANearWaitEndsOnTimeWhileOthersWaitForAFarOne) {
  const DeadlineCase& wait = GetParam();
  const milliseconds far(10'000);
  const milliseconds near(20);
  const int farWaiters = std::max(2, facilities::workerCount());
  auto release = std::make_shared<runtime::Channel<int>>(0);
  auto released = std::make_shared<runtime::WaitGroup>();
  released->add(farWaiters);
  for (int i = 0; i < farWaiters; ++i) {
    runtime::start([release, released, far, kind = wait.far] {
      if (kind == FarWait::TimedReceive) {
        release->receiveFor(far);
      } else {
        runtime::Receive closed(*release);
        runtime::select(closed, runtime::Deadline(far));
      }
      released->done();
    });
  }
  runtime::Channel<int> nobodySends(0);
  for (int round = 0; round < 5; ++round) {
    // Lets the far waiters park and their workers go to sleep first.
    runtime::sleepFor(milliseconds(5));
    auto before = runtime::now();
    switch (wait.near) {
      case NearWait::Sleep:
        runtime::sleepFor(near);
        break;
      case NearWait::TimedReceive:
        EXPECT_EQ(runtime::ReceiveStatus::timedOut, nobodySends.receiveFor(near).status);
        break;
      case NearWait::SelectDeadline: {
        runtime::Receive never(nobodySends);
        EXPECT_EQ(1u, runtime::select(never, runtime::Deadline(near)));
        break;
      }
    }
    auto took = runtime::now() - before;
    EXPECT_GE(took, near);
    // Generous: a loaded machine or a sanitizer may be slow, never 10 s
    // slow.  Virtual time may pass while the woken task waits for its turn.
    if constexpr (!facilities::exploring) {
      EXPECT_LT(took, far / 5) << "round " << round;
    }
  }
  release->close();
  released->wait();
}

// Durations too long for the clock wait for ever, not for nothing.
TEST(LongestTimeout, DurationsTooLongForTheClockNeverExpire) {
  const auto forever = std::chrono::nanoseconds::max();
  facilities::forEachSchedule(
      [forever] {
        auto values = std::make_shared<runtime::Channel<int>>(0);
        auto full = std::make_shared<runtime::Channel<int>>(0);
        auto results = std::make_shared<runtime::Channel<std::string>>(3);
        runtime::start([values, results, forever] {
          auto received = values->receiveFor(forever);
          results->send(received.status == runtime::ReceiveStatus::received ? "receive" : "receive timed out");
        });
        runtime::start([values, results, forever] {
          runtime::Receive value(*values);
          results->send(runtime::select(value, runtime::Deadline(forever)) == 0 ? "select" : "select timed out");
        });
        runtime::start([full, results, forever] {
          results->send(full->sendFor(1, forever) == runtime::SendResult::sent ? "send" : "send timed out");
        });
        facilities::giveEveryChance();
        auto early = results->tryReceive();
        EXPECT_EQ(runtime::ReceiveStatus::empty, early.status) << (early.value ? *early.value : "");
        values->send(1);
        values->send(2);
        EXPECT_EQ(1, full->receive().value_or(0));
        std::vector<std::string> outcomes;
        for (int i = 0; i < 3; ++i) {
          outcomes.push_back(results->receive().value_or(""));
        }
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ((std::vector<std::string>{"receive", "select", "send"}), outcomes);
      },
      50);
}

// On one worker nothing steals: the oldest task of the worker's own queue
// runs only because the worker serves it in turn, while a task keeps
// starting children and waiting for each, so that the queue never empties
// of newer work.
TEST(Starvation, TheOldestTaskRunsWhileAStreamOfNewerTasksKeepsStarting) {
  struct Shared {
    std::atomic<bool> oldestRan{false};
    runtime::WaitGroup finished;
  };
  auto shared = std::make_shared<Shared>();
  shared->finished.add(2);
  runtime::start([shared] {
    shared->oldestRan = true;
    shared->finished.done();
  });
  runtime::start([shared] {
    auto giveUp = Clock::now() + std::chrono::seconds(10 * CONC_TEST_SLOWNESS);
    while (!shared->oldestRan && Clock::now() < giveUp) {
      runtime::WaitGroup child;
      child.add(1);
      runtime::start([&child] { child.done(); });
      child.wait();
    }
    EXPECT_TRUE(shared->oldestRan) << "the oldest task never ran";
    shared->finished.done();
  });
  shared->finished.wait();
}

// Where a round's tasks wait for their workers: in the starter's own queue,
// or stuck behind another worker that runs the first of them, while the main
// worker sleeps with the others.
enum class Burst { FromTheStarter, BehindAnotherWorker };

// A task that busy-waits, without yielding, holds its worker: only another
// worker can run the task it waits for.  So `count` tasks that wait for one
// another at a barrier end only if `count` workers run at once.  Between
// rounds every worker goes to sleep, so that each round's burst of work must
// wake them (or start them, the first time).
void barrierRounds(int count, Burst burst = Burst::FromTheStarter) {
  if (facilities::exploring) {
    GTEST_SKIP() << "every task runs on one thread under schedule exploration";
  }
  if (!facilities::threadPerTask && facilities::workerCount() < count) {
    GTEST_SKIP() << "fewer workers than the tasks that must run at once";
  }
  if (!facilities::threadPerTask && burst == Burst::BehindAnotherWorker && count < 2) {
    GTEST_SKIP() << "one worker: nobody else can take the first task while the main task holds it";
  }
  const auto patience = std::chrono::seconds(5 * CONC_TEST_SLOWNESS);
  for (int round = 0; round < 6 && !testing::Test::HasFailure(); ++round) {
    runtime::sleepFor(milliseconds(20));
    struct Shared {
      std::atomic<int> arrived{0};
      std::atomic<int> timedOut{0};
      runtime::WaitGroup left;
    };
    auto shared = std::make_shared<Shared>();
    shared->left.add(count);
    auto meet = [shared, count, patience] {
      shared->arrived.fetch_add(1);
      auto giveUp = Clock::now() + patience;
      while (shared->arrived.load() < count) {
        if (Clock::now() > giveUp) {
          shared->timedOut.fetch_add(1);
          break;
        }
      }
      shared->left.done();
    };
    if (burst == Burst::FromTheStarter) {
      for (int i = 0; i < count; ++i) {
        runtime::start(meet);
      }
    } else {
      // The main task holds its worker until another worker takes the
      // first task, which starts the rest behind itself; by the time they
      // count as stuck, the main worker sleeps beside the others.
      auto began = std::make_shared<std::atomic<bool>>(false);
      runtime::start([began, meet, count] {
        began->store(true);
        for (int i = 1; i < count; ++i) {
          runtime::start(meet);
        }
        meet();
      });
      auto giveUp = Clock::now() + patience;
      while (!began->load() && Clock::now() < giveUp) {
      }
    }
    shared->left.wait();
    // The first burst also starts the worker threads, one demand at a time:
    // a demand that found another start under way used to leave it to that
    // one, whose thread could make its own demand before the start was over,
    // and the chain of starts stalled until the waiting tasks gave up.
    EXPECT_EQ(0, shared->timedOut.load())
        << "round " << round << ": only " << shared->arrived.load() << " of " << count << " tasks ever ran at once";
  }
}

// The main task starts a task and busy-waits for the flag it sets: only
// another worker can run it.  The start comes at a different moment of the
// other worker's way from looking for work to sleeping in each round, so
// that a push while it announces that it sleeps is met, one round or another.
TEST(IdleWorkers, AWorkerGoingToSleepTakesATaskPushedMeanwhile) {
  if (facilities::exploring) {
    GTEST_SKIP() << "every task runs on one thread under schedule exploration";
  }
  if (!facilities::threadPerTask && facilities::workerCount() < 2) {
    GTEST_SKIP() << "one worker: nobody else can run the task";
  }
  const int rounds = facilities::threadPerTask ? 100 : facilities::oversubscribed() ? 500 : 20000 / CONC_TEST_SLOWNESS;
  const auto patience = std::chrono::seconds(5 * CONC_TEST_SLOWNESS);
  for (int round = 0; round < rounds; ++round) {
    auto pauseUntil = Clock::now() + std::chrono::nanoseconds(25 * (round % 400));
    while (Clock::now() < pauseUntil) {
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    runtime::start([flag] { flag->store(true); });
    auto giveUp = Clock::now() + patience;
    while (!flag->load()) {
      if (Clock::now() > giveUp) {
        FAIL() << "round " << round << ": the started task never ran";
      }
    }
  }
}

// Two tasks: the one started second sets the flag the first waits for.
TEST(IdleWorkers, AWaitingWorkerTakesTheTaskABusyOneStarted) { barrierRounds(2); }

TEST(IdleWorkers, ABurstWakesEveryWorker) { barrierRounds(facilities::workerCount()); }

// More tasks stuck than sleepers besides the main worker: a wake each must
// not all go to the other sleepers, of whom one fewer wait there.
TEST(IdleWorkers, ABurstStuckBehindAnotherWorkerWakesTheMainWorkerToo) {
  barrierRounds(facilities::workerCount(), Burst::BehindAnotherWorker);
}

}  // namespace

namespace {

// A task started while the other workers sleep, by a starter that then runs
// on without ever letting its worker go, must still begin on another worker:
// a wake put off until the starter waits would leave it stranded for as long
// as the starter computes.  Round after round, as the first start after the
// workers fell asleep and as one of a run of starts.
TEST(IdleWorkers, ALoneStartWhoseStarterRunsOnIsNotStranded) {
  if (facilities::exploring || facilities::workerCount() < 2) {
    GTEST_SKIP() << "only another worker can run it while its starter computes";
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      runtime::sleepFor(milliseconds(5));  // every other worker asleep
    }
    auto began = std::make_shared<std::atomic<bool>>(false);
    runtime::start([began] { began->store(true); });
    // Computes, as a CPU-bound starter does: no call that could switch.
    auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!began->load() && Clock::now() < giveUp) {
    }
    ASSERT_TRUE(began->load()) << "a started task waited 10 s for an idle worker while its starter ran on";
  }
}

}  // namespace

namespace {

// The every-task-blocked check stays silent while a thread the runtime did
// not start runs, as that thread may still wake a task; it finds such
// threads in a listing of the process's threads.  A thread that exits while
// a listing passes it may end that listing early, before the threads made
// after it: the check, then sure that only its own threads ran, ended the
// process while a thread made later was about to wake a task.
TEST(EveryTaskBlockedCheck, SeesARunningThreadWhileThreadsMadeBeforeItExit) {
  constexpr int rounds = 20;
  constexpr int leavers = 64;
  for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
    std::atomic<bool> leave{false};
    std::atomic<bool> stay{true};
    std::vector<std::thread> leaving;
    for (int i = 0; i < leavers; ++i) {
      leaving.emplace_back([&leave, i] {
        while (!leave.load()) {
          std::this_thread::yield();
        }
        // Spread over the checks below.
        std::this_thread::sleep_for(std::chrono::microseconds(20 * i));
      });
    }
    std::atomic<pid_t> runningId{0};
    std::thread running([&] {
      runningId.store(::gettid());
      while (stay.load()) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    while (runningId.load() == 0) {
      std::this_thread::yield();
    }
    // Every thread but the one that runs on counts as the check's own: none
    // exits yet, so this listing is whole.
    std::vector<pid_t> own;
    runtime::detail::onlyTheseThreadsRun({}, &own);
    std::erase(own, runningId.load());
    leave.store(true);
    auto until = Clock::now() + milliseconds(5);
    int unseen = 0;
    while (Clock::now() < until) {
      unseen += runtime::detail::onlyTheseThreadsRun(own) ? 1 : 0;
    }
    stay.store(false);
    running.join();
    for (std::thread& thread : leaving) {
      thread.join();
    }
    EXPECT_EQ(0, unseen) << "round " << round << ": " << unseen << " checks found only their own threads";
  }
}

}  // namespace
