// Tasks: start runs the body with its captures, yield lets the others run,
// and the live count follows tasks from start to end.
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;
using facilities::waitForLiveTasks;

TEST(Task, RunsItsBodyAndSeesWhatTheStarterDidBefore) {
  forEachSchedule([] {
    auto numbers = std::make_shared<runtime::Channel<int>>(1);
    auto writtenBeforeStart = std::make_shared<int>(0);  // deliberately not atomic
    *writtenBeforeStart = 41;
    runtime::start([numbers, writtenBeforeStart] { numbers->send(*writtenBeforeStart + 1); });
    EXPECT_EQ(std::optional<int>(42), numbers->receive());
  });
}

TEST(Task, CapturesAreDestroyedBeforeTheTaskStopsCounting) {
  ASSERT_EQ(1, waitForLiveTasks(1));
  forEachSchedule([] {
    struct Tracker {
      explicit Tracker(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed(std::move(destroyed)) {}
      ~Tracker() { destroyed->store(true); }
      std::shared_ptr<std::atomic<bool>> destroyed;
    };
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto tracker = std::make_shared<Tracker>(destroyed);
    auto ran = std::make_shared<runtime::WaitGroup>();
    ran->add(1);
    // From here on the task's capture is the tracker's only owner.
    runtime::start([ran, tracker = std::move(tracker)] { ran->done(); });
    ran->wait();
    EXPECT_EQ(1, waitForLiveTasks(1));
    EXPECT_TRUE(destroyed->load());
  });
}

// join() and a group's wait() return once the task has ended, so by then it
// counts no more, on whichever worker or thread it ended.
TEST(Task, AJoinedTaskNoLongerCounts) {
  ASSERT_EQ(1, waitForLiveTasks(1));
  forEachSchedule([] {
    for (int round = 0; round < facilities::raceRounds() / 8 && !testing::Test::HasFailure(); ++round) {
      runtime::start([] {}).join();
      EXPECT_EQ(1, runtime::liveTasks()) << "after a join, in round " << round;
      runtime::TaskGroup group;
      group.start([] {});
      group.wait();
      EXPECT_EQ(1, runtime::liveTasks()) << "after a group's wait, in round " << round;
    }
  });
}

// More tasks than processors spin until all of them have arrived: that ends
// only if yield lets the waiting ones step aside for those not yet arrived.
TEST(Task, YieldLetsTheOtherTasksRun) {
  forEachSchedule([] {
    const int tasks = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) * 4;
    struct Shared {
      std::atomic<int> arrived{0};
      std::atomic<int> sawEveryone{0};
      runtime::WaitGroup finished;
    };
    auto shared = std::make_shared<Shared>();
    shared->finished.add(tasks);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([shared, tasks] {
        shared->arrived.fetch_add(1);
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shared->arrived.load() < tasks && std::chrono::steady_clock::now() < giveUp) {
          runtime::yield();
        }
        if (shared->arrived.load() == tasks) {
          shared->sawEveryone.fetch_add(1);
        }
        shared->finished.done();
      });
    }
    shared->finished.wait();
    EXPECT_EQ(tasks, shared->sawEveryone.load());
  });
}

// Guards the harness itself: if reseeding stopped changing the schedule,
// every exploring test would quietly check a single interleaving.
TEST(Task, ExplorationTriesDifferentInterleavings) {
  if constexpr (!facilities::exploring) {
    GTEST_SKIP() << "the operating system picks the interleaving here";
  }
  std::set<std::string> interleavings;
  forEachSchedule([&] {
    auto trace = std::make_shared<std::string>();  // one thread under exploration
    auto finished = std::make_shared<runtime::WaitGroup>();
    finished->add(2);
    for (char name : {'a', 'b'}) {
      runtime::start([trace, finished, name] {
        for (int step = 0; step < 3; ++step) {
          trace->push_back(name);
          runtime::yield();
        }
        finished->done();
      });
    }
    finished->wait();
    interleavings.insert(*trace);
  });
  EXPECT_GE(interleavings.size(), 5u);
}

TEST(Task, TasksStartTasks) {
  forEachSchedule([] {
    constexpr int depth = 5;  // a binary tree of 2^(depth+1) - 1 tasks
    struct Shared {
      runtime::WaitGroup finished;
      std::atomic<int> ran{0};
    };
    auto shared = std::make_shared<Shared>();
    struct Grow {
      static void from(std::shared_ptr<Shared> shared, int level) {
        shared->ran.fetch_add(1);
        if (level < depth) {
          shared->finished.add(2);
          runtime::start([shared, level] { from(shared, level + 1); });
          runtime::start([shared, level] { from(shared, level + 1); });
        }
        shared->finished.done();
      }
    };
    shared->finished.add(1);
    runtime::start([shared] { Grow::from(shared, 0); });
    shared->finished.wait();
    EXPECT_EQ((1 << (depth + 1)) - 1, shared->ran.load());
  });
}

// Tasks block on a channel until released a batch at a time; the count must
// include every blocked task and drop as each batch ends.
TEST(Task, TheLiveCountRisesWithStartsAndFallsAsTasksEnd) {
  ASSERT_EQ(1, waitForLiveTasks(1));
  EXPECT_EQ(1, runtime::liveTasks());
  forEachSchedule([] {
    constexpr int batches = 3;
    constexpr int perBatch = 4;
    struct Shared {
      runtime::Channel<int> release{0};
      runtime::WaitGroup ended;
    };
    auto shared = std::make_shared<Shared>();
    for (int i = 1; i <= batches * perBatch; ++i) {
      runtime::start([shared] {
        shared->release.receive();
        shared->ended.done();
      });
      EXPECT_EQ(1 + i, runtime::liveTasks());
    }
    for (int batch = batches - 1; batch >= 0; --batch) {
      shared->ended.add(perBatch);
      for (int i = 0; i < perBatch; ++i) {
        shared->release.send(i);
      }
      shared->ended.wait();
      EXPECT_EQ(1 + batch * perBatch, waitForLiveTasks(1 + batch * perBatch));
    }
  });
  EXPECT_EQ(1, waitForLiveTasks(1));
}

// Eight tasks pass a turn round with nothing but yield: each spins until the
// turn is its own.  A runnable task that yield never reached would stop the
// turn for good, so the rounds finish only if every yielding task keeps
// getting its turn, on every worker.
TEST(Task, YieldingTasksPassATurnRoundAllOfThem) {
  constexpr int tasks = 8;
  // Not const: where the layer fixes it, Clang would take it for a constant
  // that needs no capture, and GCC still wants one.
  int rounds = facilities::exploring ? 50 : facilities::threadPerTask || facilities::oversubscribed() ? 20 : 1000;
  facilities::forEachSchedule(
      [rounds] {
        struct Shared {
          std::atomic<int> turn{0};
          std::atomic<bool> stuck{false};
          runtime::WaitGroup finished;
        };
        auto shared = std::make_shared<Shared>();
        shared->finished.add(tasks);
        for (int me = 0; me < tasks; ++me) {
          runtime::start([shared, me, rounds] {
            for (int round = 0; round < rounds && !shared->stuck.load(); ++round) {
              // Stuck means no pass at all for a long while, however slow
              // a loaded machine makes the passes.
              int seen = shared->turn.load();
              auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (seen % tasks != me && !shared->stuck.load()) {
                runtime::yield();
                if (int now = shared->turn.load(); now != seen) {
                  seen = now;
                  giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                } else if (std::chrono::steady_clock::now() > giveUp) {
                  shared->stuck.store(true);
                }
              }
              shared->turn.fetch_add(1);
            }
            shared->finished.done();
          });
        }
        shared->finished.wait();
        EXPECT_FALSE(shared->stuck.load()) << "the turn stopped at " << shared->turn.load();
      },
      20);
}

// A body's captures may be of any size; each is destroyed when its task ends.
class TaskBodySize : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, TaskBodySize, ::testing::Values(std::size_t{48} << 10, std::size_t{1} << 20),
                         [](const auto& info) { return std::to_string(info.param >> 10) + "KiB"; });

template <std::size_t Size>
struct Cargo {
  explicit Cargo(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) {
    this->alive->fetch_add(1);
    for (std::size_t i = 0; i < Size; ++i) {
      bytes[i] = static_cast<unsigned char>(i * 7);
    }
  }
  Cargo(const Cargo& other) : alive(other.alive) {
    alive->fetch_add(1);
    std::copy(std::begin(other.bytes), std::end(other.bytes), std::begin(bytes));
  }
  ~Cargo() { alive->fetch_sub(1); }
  bool intact() const {
    for (std::size_t i = 0; i < Size; ++i) {
      if (bytes[i] != static_cast<unsigned char>(i * 7)) {
        return false;
      }
    }
    return true;
  }
  std::shared_ptr<std::atomic<int>> alive;
  unsigned char bytes[Size];
};

template <std::size_t Size>
void startAndFinish(int tasks) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto intact = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<runtime::WaitGroup>();
  finished->add(tasks);
  {
    // On the heap, so that only the body's own copy is ever on a stack.
    auto cargo = std::make_unique<Cargo<Size>>(alive);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([cargo = *cargo, intact, finished] {
        runtime::yield();
        if (cargo.intact()) {
          intact->fetch_add(1);
        }
        finished->done();
      });
    }
  }
  finished->wait();
  EXPECT_EQ(tasks, intact->load());
  EXPECT_EQ(1, facilities::waitForLiveTasks(1));
  EXPECT_EQ(0, alive->load()) << "captures outlived their tasks";
}

TEST_P(TaskBodySize, RunsAndItsCapturesAreDestroyedWhenItEnds) {
  facilities::forEachSchedule(
      [] {
        if (GetParam() == (std::size_t{48} << 10)) {
          startAndFinish<(48 << 10)>(4);
        } else {
          startAndFinish<(1 << 20)>(2);
        }
      },
      10);
}

// Recurses in frames of 1 KiB until `depth` bytes below `start`, each frame
// written whole on the way down and checked on the way back up.  Returns how
// deep it went, or 0 if a frame was overwritten meanwhile.
[[gnu::noinline]] std::size_t fillStack(std::uintptr_t start, std::size_t depth) {
  volatile unsigned char frame[1024];
  auto bottom = reinterpret_cast<std::uintptr_t>(&frame[0]);
  auto mark = static_cast<unsigned char>(bottom >> 10);
  for (volatile unsigned char& byte : frame) {
    byte = mark;
  }
  std::size_t used = start - bottom;
  std::size_t reached = used < depth ? fillStack(start, depth) : used;
  for (volatile unsigned char& byte : frame) {
    if (byte != mark) {
      return 0;
    }
  }
  return reached;
}

// A task uses nine tenths of the stack it asked for.  The runtime rounds
// sizes to powers of two, so the table holds exact powers, their neighbours
// on both sides, and the default (0), which task.hpp promises is at least
// 64 KiB.  On an undersized stack the task runs off its end: the process
// ends with a fault, which names this test.
class TaskStackSize : public ::testing::TestWithParam<std::size_t> {};

constexpr std::size_t kibibyte = 1024;
constexpr std::size_t mebibyte = 1024 * kibibyte;

INSTANTIATE_TEST_SUITE_P(Sizes, TaskStackSize,
                         ::testing::Values(0, 64 * kibibyte - 1, 64 * kibibyte, 64 * kibibyte + 1, 128 * kibibyte - 1,
                                           128 * kibibyte, 128 * kibibyte + 1, mebibyte - 1, mebibyte, mebibyte + 1,
                                           32 * mebibyte),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Default") : std::to_string(info.param) + "Bytes";
                         });

TEST_P(TaskStackSize, ATaskFillsNineTenthsOfTheStackItAskedFor) {
  std::size_t asked = GetParam();
  std::size_t filled = (asked == 0 ? 64 * kibibyte : asked) / 10 * 9;
  facilities::forEachSchedule(
      [&] {
        auto task = runtime::start(runtime::TaskOptions{.stackSize = asked}, [filled] {
          return fillStack(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), filled);
        });
        EXPECT_GE(task.join(), filled);
      },
      3);
}

}  // namespace
