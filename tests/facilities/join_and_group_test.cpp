// Results of tasks: join handles, task groups and stop requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::milliseconds;

TEST(Join, ReturnsTheValueWhetherTheTaskEndedBeforeOrAfter) {
  facilities::forEachSchedule([] {
    auto go = std::make_shared<runtime::Channel<int>>(0);
    runtime::JoinHandle<int> late = runtime::start([go] { return go->receive().value_or(0) * 2; });
    runtime::JoinHandle<std::string> early = runtime::start([] { return std::string("early"); });
    early.wait();
    EXPECT_TRUE(early.finished());
    EXPECT_EQ("early", early.join());
    EXPECT_FALSE(early.joinable());
    go->send(21);
    EXPECT_EQ(42, late.join());
  });
}

TEST(Join, MoveOnlyValuesAndVoid) {
  facilities::forEachSchedule([] {
    auto counted = std::make_shared<int>(0);
    auto unique = runtime::start([] { return std::make_unique<int>(7); });
    auto nothing = runtime::start([counted] { ++*counted; });
    std::unique_ptr<int> value = unique.join();
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(7, *value);
    nothing.join();
    // The task's captures are gone once join returns.
    EXPECT_EQ(1, counted.use_count());
    EXPECT_EQ(1, *counted);
  });
}

TEST(Join, RethrowsTheTasksException) {
  facilities::forEachSchedule([] {
    auto failing = runtime::start([]() -> int { throw std::runtime_error("no value"); });
    try {
      failing.join();
      ADD_FAILURE() << "join did not throw";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("no value", error.what());
    }
  });
}

// A value that can be moved once, into its task's outcome, and throws as
// join moves it out of there.
struct MovesOnce {
  explicit MovesOnce(std::shared_ptr<int> witness) : witness(std::move(witness)) {}
  MovesOnce(MovesOnce&& other) : witness(other.witness), moved(true) {
    if (other.moved) {
      throw std::runtime_error("moved twice");
    }
  }
  std::shared_ptr<int> witness;
  bool moved = false;
};

// Join throws what the move threw, and lets go of the outcome all the same,
// the value in it included.
TEST(Join, AValueThatThrowsAsItIsMovedOutIsLetGoAllTheSame) {
  auto witness = std::make_shared<int>(0);
  auto task = runtime::start([witness] { return MovesOnce(witness); });
  EXPECT_THROW(task.join(), std::runtime_error);
  EXPECT_FALSE(task.joinable());
  EXPECT_EQ(1, witness.use_count()) << "the outcome was kept";
}

// Many tasks wait for one task's end while it ends; then one joins it.
TEST(Join, ManyWaitersRaceTheEnd) {
  constexpr int waiters = 8;
  facilities::forEachSchedule(
      [] {
        auto release = std::make_shared<runtime::Channel<int>>(0);
        auto produced = std::make_shared<std::atomic<int>>(0);
        auto target = runtime::start([release, produced] {
          release->receive();
          produced->store(5);
          return 5;
        });
        runtime::WaitGroup saw;
        saw.add(waiters);
        std::atomic<int> sawValue{0};
        for (int i = 0; i < waiters; ++i) {
          runtime::start([&] {
            target.wait();
            sawValue.fetch_add(produced->load());
            saw.done();
          });
        }
        release->close();
        saw.wait();
        EXPECT_EQ(5 * waiters, sawValue.load());
        EXPECT_EQ(5, target.join());
      },
      100);
}

// A task ends while another joins it: the joiner either finds it ended, with
// its exception already there to rethrow, or is listed in time for the end to
// wake it.
TEST(Join, AJoinerMeetsTheEndAtAnyMoment) {
  enum Outcome { rethrown, returned };
  facilities::forEachSchedule([] {
    for (int round = 0; round < facilities::raceRounds() && !testing::Test::HasFailure(); ++round) {
      auto line = std::make_shared<facilities::StartingLine>();
      auto ending = std::make_shared<runtime::JoinHandle<void>>(runtime::start([line] {
        line->arrive();
        throw std::runtime_error("ended");
      }));
      auto outcome = std::make_shared<runtime::Channel<Outcome>>(1);
      runtime::start([line, ending, outcome, round] {
        line->arrive();
        facilities::stagger(round);
        try {
          ending->join();
          outcome->send(returned);
        } catch (const std::runtime_error&) {
          outcome->send(rethrown);
        }
      });
      std::optional<Outcome> joined = facilities::raceOutcome(*outcome);
      ASSERT_TRUE(joined.has_value()) << "round " << round << ": the joiner was never woken";
      EXPECT_EQ(rethrown, *joined) << "round " << round << ": join returned without the task's exception";
    }
  });
}

TEST(TaskGroup, WaitsForEveryTaskAndTheDestructorWaitsToo) {
  facilities::forEachSchedule([] {
    std::atomic<int> ended{0};
    {
      runtime::TaskGroup group;
      for (int i = 0; i < 10; ++i) {
        group.start([&ended] {
          runtime::yield();
          ended.fetch_add(1);
        });
      }
      group.wait();
      EXPECT_EQ(10, ended.load());
      group.start([&ended] {
        runtime::sleepFor(milliseconds(2));
        ended.fetch_add(1);
      });
    }
    // The destructor waited: the captured reference is still in scope here.
    EXPECT_EQ(11, ended.load());
  });
}

TEST(TaskGroup, TheFirstExceptionWinsAfterEveryTaskEndedAndStopsTheOthers) {
  facilities::forEachSchedule([] {
    std::atomic<int> ended{0};
    std::atomic<int> stopped{0};
    runtime::TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      // Would sleep for ever but for the stop request that the failure makes.
      group.start([&](std::stop_token stop) {
        if (!runtime::sleepFor(std::chrono::nanoseconds::max(), stop)) {
          stopped.fetch_add(1);
        }
        ended.fetch_add(1);
      });
    }
    group.start([] { throw std::logic_error("first"); });
    try {
      group.wait();
      ADD_FAILURE() << "wait did not throw";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ("first", error.what());
    }
    EXPECT_EQ(4, ended.load());
    EXPECT_EQ(4, stopped.load());
    EXPECT_TRUE(group.stopToken().stop_requested());
    // Rethrown once: the next wait has nothing to report.
    group.wait();
  });
}

// Task bodies that cannot get into their task: one throws as it is copied
// there, the other as it is moved to its place.
struct CopyFails {
  CopyFails() = default;
  CopyFails(const CopyFails&) { throw std::runtime_error("no copy"); }
  void operator()() const {}
};
struct MoveFails {
  MoveFails() = default;
  MoveFails(const MoveFails&) = default;
  MoveFails(MoveFails&&) { throw std::runtime_error("no move"); }
  void operator()() const {}
};

// A body that cannot be copied into its task starts nothing: the start
// throws, and the group has no task of it to wait for.
TEST(TaskGroup, AStartThatThrowsLeavesNothingToWaitFor) {
  runtime::TaskGroup group;
  CopyFails body;
  EXPECT_THROW(group.start(body), std::runtime_error);
  group.wait();
}

// A body that throws as it is copied into its task, or as it is moved to
// its place there, starts nothing and leaves nothing behind, on either kind
// of start: no task counted alive, no record or join state kept (which the
// leak checker of the address sanitizer reports at exit).
TEST(Start, ABodyThatCannotGetIntoItsTaskLeavesNothing) {
  int alive = runtime::liveTasks();
  CopyFails copyFails;
  MoveFails moveFails;
  EXPECT_THROW(runtime::start(copyFails), std::runtime_error);
  EXPECT_THROW(runtime::start(moveFails), std::runtime_error);
  runtime::TaskGroup group;
  EXPECT_THROW(group.start(moveFails), std::runtime_error);
  group.wait();
  EXPECT_EQ(alive, runtime::liveTasks());
  EXPECT_EQ(7, runtime::start([] { return 7; }).join());
}

// A stop request wakes a task blocked in a select on channels nobody uses,
// one in a sleep, and one about to wait: each sees it at once or at its wait.
TEST(Stop, ARequestWakesASelectAndASleep) {
  facilities::forEachSchedule([] {
    runtime::Channel<int> nobodySends(0);
    std::atomic<int> sawStop{0};
    runtime::TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.start([&](std::stop_token stop) {
        runtime::Receive never(nobodySends);
        runtime::Stopped stopped(stop);
        if (runtime::select(never, stopped) == 1 && stopped.completed()) {
          sawStop.fetch_add(1);
        }
      });
      group.start([&](std::stop_token stop) {
        if (!runtime::sleepUntil(std::chrono::steady_clock::time_point::max(), stop)) {
          sawStop.fetch_add(1);
        }
      });
    }
    facilities::giveEveryChance();
    group.requestStop();
    group.wait();
    EXPECT_EQ(6, sawStop.load());
    // Already stopped: no wait at all.
    runtime::Stopped stopped(group.stopToken());
    runtime::Receive never(nobodySends);
    EXPECT_EQ(0u, runtime::select(stopped, never));
  });
}

// A stop request races a select that checks for it and then watches for it:
// one that comes between the two still wakes the select.
TEST(Stop, ARequestMeetsASelectAtAnyMoment) {
  facilities::forEachSchedule([] {
    for (int round = 0; round < facilities::raceRounds() && !testing::Test::HasFailure(); ++round) {
      struct Shared {
        facilities::StartingLine start;
        std::stop_source stop;
        runtime::Channel<int> nobodySends{0};
        runtime::Channel<std::size_t> picked{1};
      };
      auto shared = std::make_shared<Shared>();
      runtime::start([shared] {
        shared->start.arrive();
        runtime::Receive never(shared->nobodySends);
        runtime::Stopped stopped(shared->stop.get_token());
        shared->picked.send(runtime::select(never, stopped));
      });
      runtime::start([shared, round] {
        shared->start.arrive();
        facilities::stagger(round);
        shared->stop.request_stop();
      });
      std::optional<std::size_t> picked = facilities::raceOutcome(shared->picked);
      ASSERT_TRUE(picked.has_value()) << "round " << round << ": the stop request never woke the select";
      EXPECT_EQ(1u, *picked);
    }
  });
}

// Once a channel case has won a select, a stop request must not touch it: its
// watch on the stop is gone before select returns, though the case object
// lives on.  Left behind, it would claim whatever took the decision's place
// on the stack: here, the same select's decision in the next round.
TEST(Stop, ARequestAfterAChannelCaseWonLeavesTheSelectAlone) {
  facilities::forEachSchedule([] {
    struct Shared {
      runtime::Channel<int> values[2] = {runtime::Channel<int>(0), runtime::Channel<int>(0)};
      std::stop_source stops[2];
    };
    auto shared = std::make_shared<Shared>();
    auto helper = runtime::start([shared] {
      // A rendezvous send succeeds only once the select waits on its channel.
      EXPECT_TRUE(facilities::eventually([&] { return shared->values[0].trySend(1) == runtime::SendResult::sent; }));
      facilities::giveEveryChance();  // for the second select to wait
      shared->stops[0].request_stop();
      EXPECT_TRUE(facilities::eventually([&] { return shared->values[1].trySend(2) == runtime::SendResult::sent; },
                                         std::chrono::seconds(2 * CONC_TEST_SLOWNESS)))
          << "the second select had already returned";
    });
    std::optional<runtime::Stopped> stopped[2];
    std::size_t picked[2] = {};
    for (int round = 0; round < 2; ++round) {
      runtime::Receive value(shared->values[round]);
      stopped[round].emplace(shared->stops[round].get_token());
      picked[round] = runtime::select(value, *stopped[round]);
    }
    helper.join();
    EXPECT_EQ(0u, picked[0]);
    EXPECT_EQ(0u, picked[1]) << "the first select's stop watch woke the second";
  });
}

TEST(Stop, ASleepWithoutAStopRequestSleepsItsWholeDuration) {
  std::stop_source neverStopped;
  auto before = runtime::now();
  EXPECT_TRUE(runtime::sleepFor(milliseconds(5), neverStopped.get_token()));
  EXPECT_GE(runtime::now() - before, milliseconds(5));
}

// A task asks for a stack deeper than the default and fills most of it with
// one large local array, in a single frame.
TEST(StackSize, ATaskGetsTheStackItAsksFor) {
  constexpr std::size_t bytes = 1 << 20;
  auto filled = runtime::start(runtime::TaskOptions{.stackSize = bytes + 4096}, [] {
    std::vector<char> reference(bytes / 2, 1);
    volatile char onStack[bytes / 2];
    for (std::size_t i = 0; i < sizeof onStack; i += 512) {
      onStack[i] = reference[i];
    }
    int sum = 0;
    for (std::size_t i = 0; i < sizeof onStack; i += 512) {
      sum += onStack[i];
    }
    return sum;
  });
  EXPECT_EQ(static_cast<int>(bytes / 2 / 512), filled.join());
}

}  // namespace
