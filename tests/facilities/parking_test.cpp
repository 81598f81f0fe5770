// Parking: an unpark that comes before the park makes the park return at
// once, whichever task sends it and however closely the two race.  A lost
// wake shows only as a task that never runs again, so every wait here has a
// bound, and a second unpark frees a task whose wake was lost, so that the
// test ends with a failure rather than a hang.
#include "runtime/parking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using facilities::eventually;
using facilities::forEachSchedule;

// Far longer than a park that returns at once, or thousands of rounds, take.
constexpr std::chrono::seconds patience(10);

template <class Condition>
void waitFor(Condition condition) {
  eventually(condition, patience);
}

// Runs `parker` on the main task and `watcher` on a started task, or the other
// way round: the main task parks on its own thread, a started task on the
// task layer's own terms.  Returns once both have finished.
template <class Parker, class Watcher>
void runOnMainTaskAndStartedTask(bool mainTaskParks, Parker parker, Watcher watcher) {
  auto startedTaskDone = std::make_shared<std::atomic<bool>>(false);
  runtime::start([startedTaskDone, mainTaskParks, parker, watcher] {
    if (mainTaskParks) {
      watcher();
    } else {
      parker();
    }
    startedTaskDone->store(true);
  });
  if (mainTaskParks) {
    parker();
  } else {
    watcher();
  }
  EXPECT_TRUE(eventually([&] { return startedTaskDone->load(); }, patience));
}

// Frees a parker whose wake was lost, so that the test can end.
void unparkAgain(const std::atomic<runtime::Task*>& parker) {
  if (runtime::Task* task = parker.load()) {
    runtime::unpark(*task);
  }
}

struct UnparkFirstCase {
  const char* name;
  bool mainTaskParks;  // or a started task
  bool unparksItself;  // or another task unparks it before it parks
};

const UnparkFirstCase unparkFirstCases[] = {
    {"MainTaskUnparksItself", true, true},
    {"MainTaskUnparkedByAnother", true, false},
    {"StartedTaskUnparksItself", false, true},
    {"StartedTaskUnparkedByAnother", false, false},
};

void PrintTo(const UnparkFirstCase& wake, std::ostream* stream) { *stream << wake.name; }

class UnparkFirst : public testing::TestWithParam<UnparkFirstCase> {};

TEST_P(UnparkFirst, TheParkThatFollowsReturnsAtOnce) {
  const UnparkFirstCase& wake = GetParam();
  forEachSchedule([&wake] {
    struct Shared {
      std::atomic<runtime::Task*> parker{nullptr};
      std::atomic<bool> unparked{false};
      std::atomic<bool> parkReturned{false};
    };
    auto shared = std::make_shared<Shared>();
    auto parker = [shared, unparksItself = wake.unparksItself] {
      runtime::Task& self = runtime::currentTask();
      shared->parker.store(&self);
      if (unparksItself) {
        runtime::unpark(self);
      } else {
        waitFor([&] { return shared->unparked.load(); });
      }
      runtime::park();
      shared->parkReturned.store(true);
    };
    auto watcher = [shared, unparksIt = !wake.unparksItself] {
      waitFor([&] { return shared->parker.load() != nullptr; });
      if (unparksIt) {
        runtime::unpark(*shared->parker.load());
        shared->unparked.store(true);
      }
      if (!eventually([&] { return shared->parkReturned.load(); }, patience)) {
        ADD_FAILURE() << "the park did not return, though an unpark came before it";
        unparkAgain(shared->parker);
      }
    };
    runOnMainTaskAndStartedTask(wake.mainTaskParks, parker, watcher);
  });
}

INSTANTIATE_TEST_SUITE_P(, UnparkFirst, testing::ValuesIn(unparkFirstCases),
                         [](const testing::TestParamInfo<UnparkFirstCase>& info) { return info.param.name; });

// A third task unparks each round as soon as it sees the parker announce it.
// The parker yields between announcement and park every other round, so the
// unpark lands sometimes before the park, sometimes after it, and on the
// lightweight layer sometimes between the park's two steps.
class RacedUnpark : public testing::TestWithParam<bool> {};

TEST_P(RacedUnpark, NoWakeIsLostInThousandsOfRounds) {
  const bool mainTaskParks = GetParam();
  constexpr int rounds = facilities::exploring ? 20 : 5'000;
  forEachSchedule(
      [mainTaskParks] {
        struct Shared {
          std::atomic<runtime::Task*> parker{nullptr};
          std::atomic<int> announced{0};
          std::atomic<int> completed{0};
          std::atomic<bool> abandoned{false};
          std::atomic<bool> unparkerDone{false};
        };
        auto shared = std::make_shared<Shared>();
        runtime::start([shared] {
          for (int round = 1; round <= rounds && !shared->abandoned.load(); ++round) {
            while (shared->announced.load() != round && !shared->abandoned.load()) {
              runtime::yield();
            }
            if (!shared->abandoned.load()) {
              runtime::unpark(*shared->parker.load());
            }
          }
          shared->unparkerDone.store(true);
        });
        auto parker = [shared] {
          shared->parker.store(&runtime::currentTask());
          for (int round = 1; round <= rounds && !shared->abandoned.load(); ++round) {
            shared->announced.store(round);
            if (round % 2 == 0) {
              runtime::yield();  // the unpark mostly comes first then
            }
            runtime::park();
            shared->completed.store(round);
          }
        };
        // A lost wake stops the rounds; a slow or emulated machine only slows
        // them, so the bound is on a round, not on all of them.
        auto watcher = [shared] {
          for (int done = shared->completed.load(); done != rounds; done = shared->completed.load()) {
            if (!eventually([&] { return shared->completed.load() != done; }, patience)) {
              ADD_FAILURE() << "the wake of round " << done + 1 << " of " << int{rounds} << " was lost";
              shared->abandoned.store(true);
              unparkAgain(shared->parker);
              return;
            }
          }
        };
        runOnMainTaskAndStartedTask(mainTaskParks, parker, watcher);
        EXPECT_TRUE(eventually([&] { return shared->unparkerDone.load(); }, patience));
      },
      100);
}

INSTANTIATE_TEST_SUITE_P(, RacedUnpark, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "MainTaskParks" : "StartedTaskParks");
});

}  // namespace
