// Every wait that takes a stop token, through one table: a stop request ends
// it, what is ready at the call wins over an earlier stop, a stop racing the
// wake loses nothing, and a wait that ended leaves nothing behind for a later
// stop or wake to touch.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/src/platform/sanitizers.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr auto patience = seconds(5 * CONC_TEST_SLOWNESS);

enum class Outcome { completed, stopped };

// One thing to wait on, made fresh for each wait.  A timed wait waits an hour:
// under exploration that hour may pass in virtual time, and then the wait is
// made again, as a caller would.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Waits with `stop`, checking what a completed wait got and what a stopped
  // one left with the caller.
  virtual Outcome wait(std::stop_token stop) = 0;
  // Makes the wait complete, or a waiting one end; only a race's counterpart
  // may block in it.
  virtual void makeReady() = 0;
  // Once makeReady() returned: until a new wait would find it ready.
  virtual void settle() {}
  // Once the wait ended, while the counterpart may still run: finds whatever
  // a stopped wait left for others, within a bound (for good under
  // exploration, where time is virtual: a loss is then a blocked-task fault).
  virtual void checkNothingLost(Outcome) {}
};

class ChannelReceive final : public Waitable {
 public:
  ChannelReceive(std::size_t capacity, bool timed) : channel_(capacity), rendezvous_(capacity == 0), timed_(timed) {}

  Outcome wait(std::stop_token stop) override {
    runtime::ReceiveResult<int> result;
    do {
      result = timed_ ? channel_.receiveFor(hours(1), stop) : channel_.receive(stop);
    } while (result.status == runtime::ReceiveStatus::timedOut);
    if (result.status == runtime::ReceiveStatus::received) {
      EXPECT_EQ(7, *result.value);
      return Outcome::completed;
    }
    EXPECT_EQ(runtime::ReceiveStatus::stopped, result.status);
    EXPECT_FALSE(result.value.has_value());
    return Outcome::stopped;
  }
  void makeReady() override {
    if (rendezvous_) {
      channel_.send(7);
    } else {
      EXPECT_EQ(runtime::SendResult::sent, channel_.trySend(7));
    }
  }
  void checkNothingLost(Outcome outcome) override {
    if (outcome == Outcome::stopped) {
      std::optional<int> left = facilities::exploring ? channel_.receive() : channel_.receiveFor(patience).value;
      ASSERT_TRUE(left.has_value()) << "the value sent to a stopped receive was lost";
      EXPECT_EQ(7, *left);
    }
  }

 private:
  runtime::Channel<int> channel_;
  bool rendezvous_;
  bool timed_;
};

// A send into a full channel of one place, of a value that cannot be copied:
// a stopped send must hand it back.
class ChannelSend final : public Waitable {
 public:
  explicit ChannelSend(bool timed) : timed_(timed) {
    EXPECT_EQ(runtime::SendResult::sent, channel_.trySend(std::make_unique<int>(1)));
  }

  Outcome wait(std::stop_token stop) override {
    auto value = std::make_unique<int>(2);
    runtime::SendResult result;
    do {
      result = timed_ ? channel_.sendFor(std::move(value), hours(1), stop) : channel_.send(std::move(value), stop);
    } while (result == runtime::SendResult::timedOut);
    if (result == runtime::SendResult::sent) {
      EXPECT_EQ(nullptr, value);
      return Outcome::completed;
    }
    EXPECT_EQ(runtime::SendResult::stopped, result);
    EXPECT_TRUE(value != nullptr && *value == 2) << "a stopped send lost its value";
    return Outcome::stopped;
  }
  void makeReady() override {
    auto first = channel_.tryReceive();
    ASSERT_EQ(runtime::ReceiveStatus::received, first.status);
    EXPECT_EQ(1, **first.value);
  }
  void checkNothingLost(Outcome outcome) override {
    if (outcome == Outcome::completed) {
      auto sent = channel_.tryReceive();
      ASSERT_EQ(runtime::ReceiveStatus::received, sent.status) << "a send reported sent, but its value is gone";
      EXPECT_EQ(2, **sent.value);
    }
  }

 private:
  runtime::Channel<std::unique_ptr<int>> channel_{1};
  bool timed_;
};

// A task that ends once released; joined, or waited for without taking its
// value.
template <class T>
class TaskEnd final : public Waitable {
 public:
  explicit TaskEnd(bool byWait) : byWait_(byWait) {
    if constexpr (std::is_void_v<T>) {
      task_ = runtime::start([this] { release_.receive(); });
    } else {
      task_ = runtime::start([this] {
        release_.receive();
        return 42;
      });
    }
  }
  ~TaskEnd() override {
    release_.trySend(1);
    task_.wait();
  }

  Outcome wait(std::stop_token stop) override {
    if (byWait_) {
      return task_.wait(stop) ? Outcome::completed : Outcome::stopped;
    }
    auto joined = task_.join(stop);
    if constexpr (!std::is_void_v<T>) {
      if (joined.has_value()) {
        EXPECT_EQ(42, *joined);
      }
    }
    if (!joined) {
      EXPECT_TRUE(task_.joinable()) << "a stopped join let go of the task";
      return Outcome::stopped;
    }
    return Outcome::completed;
  }
  void makeReady() override { EXPECT_EQ(runtime::SendResult::sent, release_.trySend(1)); }
  void settle() override { task_.wait(); }
  void checkNothingLost(Outcome outcome) override {
    if (outcome == Outcome::stopped && !byWait_) {
      if constexpr (std::is_void_v<T>) {
        task_.join();
      } else {
        EXPECT_EQ(42, task_.join());
      }
    }
  }

 private:
  runtime::Channel<int> release_{1};
  runtime::JoinHandle<T> task_;
  bool byWait_;
};

class WaitGroupWait final : public Waitable {
 public:
  WaitGroupWait() { group_.add(1); }

  Outcome wait(std::stop_token stop) override { return group_.wait(stop) ? Outcome::completed : Outcome::stopped; }
  void makeReady() override { group_.done(); }

 private:
  runtime::WaitGroup group_;
};

class SemaphoreAcquire final : public Waitable {
 public:
  explicit SemaphoreAcquire(bool timed) : timed_(timed) {}

  Outcome wait(std::stop_token stop) override {
    if (!timed_) {
      return permits_.acquire(stop) ? Outcome::completed : Outcome::stopped;
    }
    while (!permits_.try_acquire_for(hours(1), stop)) {
      if (stop.stop_requested()) {
        return Outcome::stopped;
      }
    }
    return Outcome::completed;
  }
  void makeReady() override { permits_.release(); }
  void checkNothingLost(Outcome outcome) override {
    if (outcome == Outcome::stopped) {
      if constexpr (facilities::exploring) {
        permits_.acquire();
      } else {
        EXPECT_TRUE(permits_.try_acquire_for(patience)) << "the permit released to a stopped acquire was lost";
      }
    }
  }

 private:
  runtime::Semaphore permits_{0};
  bool timed_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Waitable>()> make;
  // Its counterpart blocks (a rendezvous send), so it serves only races.
  bool raceOnly = false;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"receive", [] { return std::make_unique<ChannelReceive>(1, false); }},
      {"timed receive", [] { return std::make_unique<ChannelReceive>(1, true); }},
      {"rendezvous receive", [] { return std::make_unique<ChannelReceive>(0, false); }, true},
      {"send", [] { return std::make_unique<ChannelSend>(false); }},
      {"timed send", [] { return std::make_unique<ChannelSend>(true); }},
      {"join", [] { return std::make_unique<TaskEnd<int>>(false); }},
      {"join of a void task", [] { return std::make_unique<TaskEnd<void>>(false); }},
      {"wait for a task", [] { return std::make_unique<TaskEnd<int>>(true); }},
      {"wait group", [] { return std::make_unique<WaitGroupWait>(); }},
      {"acquire", [] { return std::make_unique<SemaphoreAcquire>(false); }},
      {"timed acquire", [] { return std::make_unique<SemaphoreAcquire>(true); }},
  };
  return all;
}

constexpr int fewerSeeds = 60;

// Each kind whose counterpart never blocks.
template <class Scenario>
void forEachWait(Scenario scenario) {
  for (const Kind& kind : kinds()) {
    if (!kind.raceOnly) {
      SCOPED_TRACE(kind.name);
      scenario(kind);
    }
  }
}

// A stop request ends a wait that has parked; a later wake then finds no
// waiter of it, and a new wait completes.
TEST(StoppableWaits, AStopRequestEndsEachWait) {
  forEachWait([](const Kind& kind) {
    facilities::forEachSchedule(
        [&] {
          struct Shared {
            std::unique_ptr<Waitable> waitable;
            std::stop_source stop;
            runtime::Channel<Outcome> outcome{1};
          };
          auto shared = std::make_shared<Shared>();
          shared->waitable = kind.make();
          runtime::start([shared] { shared->outcome.send(shared->waitable->wait(shared->stop.get_token())); });
          facilities::giveEveryChance();
          shared->stop.request_stop();
          std::optional<Outcome> outcome = facilities::raceOutcome(shared->outcome);
          ASSERT_TRUE(outcome.has_value()) << kind.name << ": the stop request never ended the wait";
          EXPECT_EQ(Outcome::stopped, *outcome);
          shared->waitable->makeReady();
          EXPECT_EQ(Outcome::completed, shared->waitable->wait(std::stop_source().get_token()));
        },
        fewerSeeds);
  });
}

// With the thing ready and stop already requested, the ready thing wins.
TEST(StoppableWaits, WhatIsReadyAtTheCallWinsOverAnEarlierStop) {
  forEachWait([](const Kind& kind) {
    std::unique_ptr<Waitable> waitable = kind.make();
    waitable->makeReady();
    waitable->settle();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(Outcome::completed, waitable->wait(stop.get_token())) << kind.name;
  });
}

TEST(StoppableWaits, AClosedChannelReportsClosedDespiteAnEarlierStop) {
  runtime::Channel<int> channel(1);
  channel.close();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(runtime::ReceiveStatus::closed, channel.receive(stop.get_token()).status);
  EXPECT_EQ(runtime::ReceiveStatus::closed, channel.receiveFor(hours(1), stop.get_token()).status);
}

// One task waits three times, each on a thing of its own and with a token of
// its own, most likely with its waiter at the same place on its stack each
// time.  Between the waits, the first wait's token is stopped while the
// second waits, and the second's thing is made ready while the third waits:
// a stop callback or a waiter left behind would end the wait that took its
// place.
TEST(StoppableWaits, AnEndedWaitLeavesNothingForALaterStopOrWake) {
  forEachWait([](const Kind& kind) {
    facilities::forEachSchedule(
        [&] {
          struct Shared {
            std::unique_ptr<Waitable> waitables[3];
            std::stop_source stops[3];
            std::atomic<int> waitsEnded{0};
            Outcome outcomes[3] = {};
          };
          auto shared = std::make_shared<Shared>();
          for (auto& waitable : shared->waitables) {
            waitable = kind.make();
          }
          auto waiter = runtime::start([shared] {
            for (int i = 0; i < 3; ++i) {
              shared->outcomes[i] = shared->waitables[i]->wait(shared->stops[i].get_token());
              shared->waitsEnded.fetch_add(1);
            }
          });
          auto ended = [&](int count) {
            return facilities::eventually([&] { return shared->waitsEnded.load() >= count; }, patience);
          };
          facilities::giveEveryChance();
          shared->waitables[0]->makeReady();
          ASSERT_TRUE(ended(1)) << "the first wait never ended";
          facilities::giveEveryChance();
          shared->stops[0].request_stop();
          facilities::giveEveryChance();
          EXPECT_EQ(1, shared->waitsEnded.load()) << "stopping the first wait's token ended the second";
          shared->stops[1].request_stop();
          ASSERT_TRUE(ended(2)) << "the second wait never ended";
          facilities::giveEveryChance();
          shared->waitables[1]->makeReady();
          facilities::giveEveryChance();
          EXPECT_EQ(2, shared->waitsEnded.load()) << "a wake for the stopped second wait ended the third";
          shared->waitables[2]->makeReady();
          ASSERT_TRUE(ended(3)) << "the third wait never ended";
          waiter.join();
          EXPECT_EQ(Outcome::completed, shared->outcomes[0]);
          EXPECT_EQ(Outcome::stopped, shared->outcomes[1]);
          EXPECT_EQ(Outcome::completed, shared->outcomes[2]);
        },
        fewerSeeds);
  });
}

// Waits that stops ended on a task that runs on leave nothing listed behind
// them once they have ended: a server whose connections each wait on one
// long task until their own stop would otherwise grow for every connection
// it ever had.  One task waits again and again, each wait stopped once it
// is listed, and the heap does not grow by the waits' count.
TEST(StoppableWaits, StoppedWaitsOnATaskThatRunsOnDoNotPileUp) {
  if (runtime::detail::sanitizing) {
    GTEST_SKIP() << "the sanitizers' allocator keeps its own books";
  }
  constexpr int waits = 5'000;
  runtime::Channel<int> release(1);
  auto longTask = runtime::start([&] { release.receive(); });
  std::stop_source stop;
  runtime::Channel<int> listing(1);
  runtime::Channel<int> stopped(1);
  auto heapInUse = [] {
    struct mallinfo2 heap = ::mallinfo2();
    return static_cast<long>(heap.uordblks + heap.hblkhd);
  };
  long before = heapInUse();
  auto waiter = runtime::start([&] {
    for (int i = 0; i < waits; ++i) {
      std::stop_token token = stop.get_token();
      listing.send(i);
      EXPECT_FALSE(longTask.wait(token));
      stopped.receive();  // by then the source is a new one
    }
  });
  for (int i = 0; i < waits; ++i) {
    listing.receive();
    stop.request_stop();
    stop = std::stop_source();  // one that is stopped stays so
    stopped.send(i);
  }
  waiter.join();
  EXPECT_LT(heapInUse() - before, static_cast<long>(waits) * 8) << "bytes kept for " << waits << " stopped waits";
  release.send(1);
  longTask.join();
}

// The wake and the stop request race for a wait: whichever wins, nothing is
// lost (a value, a permit, a task's result) and nothing is taken twice.  The
// loser must not wake the task either: it parks again at once, and a second
// wake would end that park early.
TEST(StoppableWaits, AStopRacingTheWakeLosesNothing) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    facilities::forEachSchedule([&] {
      for (int round = 0; round < facilities::raceRounds() && !testing::Test::HasFailure(); ++round) {
        struct Shared {
          std::unique_ptr<Waitable> waitable;
          facilities::StartingLine start;
          std::stop_source stop;
          runtime::Channel<Outcome> outcome{1};
          runtime::Channel<bool> sidesDone{2};
          runtime::Channel<int> next{1};
          runtime::Channel<bool> nextReceived{1};
        };
        auto shared = std::make_shared<Shared>();
        shared->waitable = kind.make();
        runtime::start([shared] {
          shared->outcome.send(shared->waitable->wait(shared->stop.get_token()));
          shared->nextReceived.send(shared->next.receive().has_value());
        });
        runtime::start([shared] {
          shared->start.arrive();
          shared->waitable->makeReady();
          shared->sidesDone.send(true);
        });
        runtime::start([shared, round] {
          shared->start.arrive();
          facilities::stagger(round);
          shared->stop.request_stop();
          shared->sidesDone.send(true);
        });
        std::optional<Outcome> outcome = facilities::raceOutcome(shared->outcome);
        ASSERT_TRUE(outcome.has_value()) << kind.name << ", round " << round << ": the wait never ended";
        shared->waitable->checkNothingLost(*outcome);
        for (int side = 0; side < 2; ++side) {
          ASSERT_TRUE(facilities::raceOutcome(shared->sidesDone).has_value())
              << kind.name << ", round " << round << ": a side of the race never finished";
        }
        shared->next.send(1);
        std::optional<bool> nextReceived = facilities::raceOutcome(shared->nextReceived);
        ASSERT_TRUE(nextReceived.has_value()) << kind.name << ", round " << round << ": the next receive never ended";
        EXPECT_TRUE(*nextReceived) << kind.name << ", round " << round << ": the race's loser woke the task again";
      }
    });
  }
}

}  // namespace
