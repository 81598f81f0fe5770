// sleepFor: a sleep lasts at least its duration, sleepers wake in deadline
// order, and a sleeping task leaves the processors to the others.  Under
// schedule exploration time is virtual, so only waking is checked there.
#include "runtime/sleep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

class SleepDuration : public ::testing::TestWithParam<nanoseconds> {};

INSTANTIATE_TEST_SUITE_P(Durations, SleepDuration,
                         ::testing::Values(nanoseconds(0), nanoseconds(-5), std::chrono::microseconds(100),
                                           milliseconds(5), milliseconds(30)),
                         [](const auto& info) {
                           auto count = info.param.count();
                           return (count < 0 ? "minus" + std::to_string(-count) : std::to_string(count)) + "ns";
                         });

TEST_P(SleepDuration, TheStartingTaskSleepsAtLeastTheDuration) {
  auto before = Clock::now();
  runtime::sleepFor(GetParam());
  if constexpr (!facilities::exploring) {
    EXPECT_GE(Clock::now() - before, GetParam());
  }
}

TEST_P(SleepDuration, AStartedTaskSleepsAtLeastTheDuration) {
  const nanoseconds duration = GetParam();
  facilities::forEachSchedule(
      [duration] {
        auto slept = std::make_shared<runtime::Channel<nanoseconds>>(1);
        runtime::start([slept, duration] {
          auto before = Clock::now();
          runtime::sleepFor(duration);
          slept->send(Clock::now() - before);
        });
        auto measured = slept->receive();
        ASSERT_TRUE(measured.has_value());
        if constexpr (!facilities::exploring) {
          EXPECT_GE(*measured, duration);
        }
      },
      50);
}

// Started in the reverse of their deadline order, so that an order of
// starting or of setting the timer cannot pass for deadline order.
TEST(Sleep, SleepersWakeInDeadlineOrder) {
  constexpr int sleepers = 5;
  constexpr milliseconds spacing(40);
  auto woken = std::make_shared<runtime::Channel<int>>(sleepers);
  // Deadlines from one moment, so that a task slow to start on a loaded
  // machine keeps its place.
  auto begin = std::chrono::steady_clock::now();
  for (int i = sleepers - 1; i >= 0; --i) {
    runtime::start([woken, i, spacing, begin] {
      runtime::sleepFor(begin + spacing * (i + 1) - std::chrono::steady_clock::now());
      woken->send(i);
    });
  }
  std::vector<int> order;
  for (int i = 0; i < sleepers; ++i) {
    order.push_back(woken->receive().value_or(-1));
  }
  if constexpr (facilities::exploring) {
    // A woken task may be slow to run, which exploration may choose to be:
    // only that every sleeper woke is schedule-independent.
    std::sort(order.begin(), order.end());
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

// Under exploration, a sleeper wakes only when nothing else can run or when
// the seeded choice lets time pass; many sleepers with equal and distinct
// deadlines must all wake under every schedule.
TEST(Sleep, EverySleeperWakesUnderEverySchedule) {
  facilities::forEachSchedule([] {
    constexpr int sleepers = 12;
    auto woken = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<runtime::WaitGroup>();
    finished->add(sleepers);
    for (int i = 0; i < sleepers; ++i) {
      runtime::start([woken, finished, i] {
        runtime::sleepFor(milliseconds(1 + i % 3));
        woken->fetch_add(1);
        finished->done();
      });
    }
    finished->wait();
    EXPECT_EQ(sleepers, woken->load());
  });
}

// Real time only: more sleepers than processors, and a task started after
// them must still get to run long before any of them wakes.
TEST(Sleep, SleepersLeaveTheProcessorsToTheOthers) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "time is virtual under schedule exploration";
  }
  constexpr int sleepers = 16;
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<runtime::WaitGroup>();
  finished->add(sleepers);
  for (int i = 0; i < sleepers; ++i) {
    runtime::start([woken, finished] {
      runtime::sleepFor(milliseconds(1500));
      woken->fetch_add(1);
      finished->done();
    });
  }
  auto ran = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([ran] { ran->send(1); });
  EXPECT_EQ(std::optional<int>(1), ran->receive());
  EXPECT_EQ(0, woken->load()) << "a task that was ready waited for the sleepers";
  finished->wait();
}

}  // namespace
