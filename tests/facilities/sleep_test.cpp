// sleepFor and sleepUntil: a sleep lasts at least as long as asked, in every
// unit and on the starting task as on a started one, and one with nothing to
// wait for returns; a stop request cuts a sleep short; sleepers wake in
// deadline order, and a sleeping task leaves the processors to the others.
// Lengths are measured on the runtime's clock, which is virtual under
// schedule exploration.
#include "runtime/sleep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Far too long for any sleep here to end in, on any build.
const std::chrono::seconds patience(5 * CONC_TEST_SLOWNESS);

struct Sleeping {
  const char* form;
  nanoseconds atLeast;
  void (*sleep)();
};

// Nanoseconds take a call of their own; every other unit converts to the
// clock's on its way to sleepUntil, microseconds that are no whole number of
// milliseconds and a floating-point count included.
const Sleeping sleeps[] = {
    {"sleepFor(0ns)", nanoseconds(0), [] { runtime::sleepFor(nanoseconds(0)); }},
    {"sleepFor(-5ns)", nanoseconds(0), [] { runtime::sleepFor(nanoseconds(-5)); }},
    {"sleepFor(15000000ns)", milliseconds(15), [] { runtime::sleepFor(nanoseconds(15'000'000)); }},
    {"sleepFor(1500us)", microseconds(1500), [] { runtime::sleepFor(microseconds(1500)); }},
    {"sleepFor(15ms)", milliseconds(15), [] { runtime::sleepFor(milliseconds(15)); }},
    {"sleepFor(0.0125s as a double)", microseconds(12500),
     [] { runtime::sleepFor(std::chrono::duration<double>(0.0125)); }},
    {"sleepFor(-1ms)", nanoseconds(0), [] { runtime::sleepFor(milliseconds(-1)); }},
    {"sleepUntil(15ms from now)", milliseconds(15), [] { runtime::sleepUntil(runtime::now() + milliseconds(15)); }},
    {"sleepUntil(a moment past)", nanoseconds(0), [] { runtime::sleepUntil(runtime::now() - milliseconds(1)); }},
};

// Nothing but the process's end can stop a wait of the test's own task, so
// a watcher ends it, naming the wait, once the wait has taken far too long.
// Not under exploration, where virtual time could bring the watcher's
// deadline first; a wait that never ends there is the every-task-blocked
// fault, which names the seed.
template <class Wait>
void onTheStartingTaskWithinPatience(const char* what, Wait wait) {
  if constexpr (facilities::exploring) {
    wait();
    return;
  }
  auto returned = std::make_shared<runtime::Channel<bool>>(1);
  runtime::start([returned, what] {
    if (returned->receiveFor(patience).status == runtime::ReceiveStatus::timedOut) {
      std::fprintf(stderr, "%s on the starting task did not end within %lld s\n", what,
                   static_cast<long long>(patience.count()));
      std::abort();
    }
  });
  wait();
  returned->send(true);
}

TEST(Sleep, TheStartingTaskSleepsAtLeastAsLongAsAsked) {
  for (const Sleeping& sleeping : sleeps) {
    auto before = runtime::now();
    onTheStartingTaskWithinPatience(sleeping.form, sleeping.sleep);
    EXPECT_GE(runtime::now() - before, sleeping.atLeast) << sleeping.form << " ended early";
  }
}

// Every form at once, each in a task of its own.
TEST(Sleep, AStartedTaskSleepsAtLeastAsLongAsAsked) {
  facilities::forEachSchedule(
      [] {
        constexpr std::size_t count = std::size(sleeps);
        auto slept = std::make_shared<runtime::Channel<std::pair<std::size_t, nanoseconds>>>(count);
        for (std::size_t index = 0; index < count; ++index) {
          runtime::start([slept, index] {
            auto before = runtime::now();
            sleeps[index].sleep();
            slept->send({index, runtime::now() - before});
          });
        }
        std::vector<std::optional<nanoseconds>> measured(count);
        for (std::size_t reports = 0; reports < count; ++reports) {
          auto report = facilities::raceOutcome(*slept);
          if (!report.has_value()) {
            break;
          }
          measured[report->first] = report->second;
        }
        for (std::size_t index = 0; index < count; ++index) {
          if (!measured[index].has_value()) {
            ADD_FAILURE() << sleeps[index].form << " did not end";
          } else {
            EXPECT_GE(*measured[index], sleeps[index].atLeast) << sleeps[index].form << " ended early";
          }
        }
      },
      50);
}

// A sleep for ever ends only by its stop request, whether that came before
// the sleep or during it, and reports that it was cut short; one whose stop
// is never requested sleeps its whole time and says so.
TEST(Sleep, AStopRequestCutsTheSleepShort) {
  enum class Stop { before, during, never };
  struct Case {
    const char* name;
    Stop stop;
  };
  const Case cases[] = {
      {"a stop requested before the sleep", Stop::before},
      {"a stop requested during the sleep", Stop::during},
      {"a stop never requested", Stop::never},
  };
  constexpr milliseconds finite(15);
  for (const Case& tested : cases) {
    SCOPED_TRACE(tested.name);
    facilities::forEachSchedule([&] {
      std::stop_source stop;
      if (tested.stop == Stop::before) {
        stop.request_stop();
      }
      // Slept through, and for how long.
      auto ended = std::make_shared<runtime::Channel<std::pair<bool, nanoseconds>>>(1);
      auto length = tested.stop == Stop::never ? nanoseconds(finite) : nanoseconds::max();
      runtime::start([ended, length, token = stop.get_token()] {
        auto before = runtime::now();
        bool sleptThrough = runtime::sleepFor(length, token);
        ended->send({sleptThrough, runtime::now() - before});
      });
      if (tested.stop == Stop::during) {
        facilities::giveEveryChance();
        if (ended->tryReceive().status == runtime::ReceiveStatus::received) {
          ADD_FAILURE() << "a sleep for ever ended before its stop request";
          return;
        }
        stop.request_stop();
      }
      auto outcome = facilities::raceOutcome(*ended);
      ASSERT_TRUE(outcome.has_value()) << "the sleep did not end";
      EXPECT_EQ(tested.stop == Stop::never, outcome->first) << "what the sleep returned";
      if (tested.stop == Stop::never) {
        EXPECT_GE(outcome->second, finite) << "the sleep ended early";
      }
    });
  }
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
    auto next = facilities::raceOutcome(*woken);
    ASSERT_TRUE(next.has_value()) << "only " << i << " of " << sleepers << " sleepers woke";
    order.push_back(*next);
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
    auto woken = std::make_shared<runtime::Channel<int>>(sleepers);
    for (int i = 0; i < sleepers; ++i) {
      runtime::start([woken, i] {
        runtime::sleepFor(milliseconds(1 + i % 3));
        woken->send(i);
      });
    }
    for (int i = 0; i < sleepers; ++i) {
      ASSERT_TRUE(facilities::raceOutcome(*woken).has_value())
          << "only " << i << " of " << sleepers << " sleepers woke";
    }
  });
}

// Real time only: more sleepers than processors, and a task started after
// them must still get to run long before any of them wakes.
TEST(Sleep, SleepersLeaveTheProcessorsToTheOthers) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "time is virtual under schedule exploration";
  }
  constexpr int sleepers = 16;
  auto woken = std::make_shared<runtime::Channel<int>>(sleepers);
  for (int i = 0; i < sleepers; ++i) {
    runtime::start([woken] {
      runtime::sleepFor(milliseconds(1500));
      woken->send(1);
    });
  }
  auto ran = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([ran] { ran->send(1); });
  ASSERT_TRUE(facilities::raceOutcome(*ran).has_value()) << "the task started after the sleepers never ran";
  bool anyWoke = woken->tryReceive().status == runtime::ReceiveStatus::received;
  EXPECT_FALSE(anyWoke) << "a task that was ready waited for the sleepers";
  for (int i = anyWoke ? 1 : 0; i < sleepers; ++i) {
    ASSERT_TRUE(facilities::raceOutcome(*woken).has_value()) << "only " << i << " of " << sleepers << " sleepers woke";
  }
}

}  // namespace
