// select: one case completes; ready cases are picked fairly; default and
// deadline only when nothing else is ready; a waiting select meets plain
// operations, closes and other selects without losing or duplicating values.
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <array>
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

using facilities::forEachSchedule;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Both channels start with one value, and each pick is refilled at once, so both cases are ready
// at every select. With 10000 selects an even choice gives about 5000 each; the bound of 4000
// leaves wide room for chance but catches a select that favours one position.
TEST(Select, TwoAlwaysReadyCasesAreEachPickedAboutHalfTheTime) {
  constexpr int selects = 10000;
  forEachSchedule(
      [] {
        // Room for one value lets this single task refill a channel without blocking: the send
        // goes to the channel the select has just emptied.
        runtime::Channel<int> left(1);
        runtime::Channel<int> right(1);
        left.send(0);
        right.send(1);
        std::array<int, 2> picked{};
        for (int i = 0; i < selects; ++i) {
          runtime::Receive fromLeft(left);
          runtime::Receive fromRight(right);
          std::size_t index = runtime::select(fromLeft, fromRight);
          // Must stop the scenario here, because the index is used on a two-element array next.
          ASSERT_LT(index, 2u);
          ++picked[index];
          (index == 0 ? left : right).send(static_cast<int>(index));  // ready again
        }
        EXPECT_GE(picked[0], selects * 4 / 10);
        EXPECT_GE(picked[1], selects * 4 / 10);
      },
      3);
}

// What a select with a default finds on one channel that nobody else touches.
struct DefaultCase {
  const char* name;
  std::size_t capacity;
  // Must not exceed capacity: the test's own task sends these before anyone receives, so one too
  // many would block it for ever.
  int queued;  // values sent before the select
  bool closed;
  bool sending;  // the select's channel case sends rather than receives
  // The expected outcome; a closed channel counts as ready to receive from, so those rows expect
  // false.
  bool defaultTaken;
};

class SelectWithDefault : public ::testing::TestWithParam<DefaultCase> {};

INSTANTIATE_TEST_SUITE_P(Channels, SelectWithDefault,
                         ::testing::Values(DefaultCase{"ReceiveFromEmpty", 2, 0, false, false, true},
                                           DefaultCase{"ReceiveFromRendezvousWithoutSender", 0, 0, false, false, true},
                                           DefaultCase{"ReceiveFromQueued", 2, 1, false, false, false},
                                           DefaultCase{"ReceiveFromClosed", 2, 0, true, false, false},
                                           DefaultCase{"ReceiveFromClosedRendezvous", 0, 0, true, false, false},
                                           DefaultCase{"SendWithRoom", 2, 1, false, true, false},
                                           DefaultCase{"SendToFull", 2, 2, false, true, true},
                                           DefaultCase{"SendToRendezvousWithoutReceiver", 0, 0, false, true, true}),
                         [](const auto& info) { return info.param.name; });

// Prepares the channel as the row says, runs one select of a channel case against the default,
// then drains the channel. The count left over shows whether the select moved a value exactly when
// it reported that it did.
TEST_P(SelectWithDefault, DefaultIsTakenOnlyWhenNothingIsReady) {
  const DefaultCase& c = GetParam();
  runtime::Channel<int> numbers(c.capacity);
  for (int i = 0; i < c.queued; ++i) {
    // Queued values count up from 10, so the oldest is 10 and none can be mistaken for the 99 that
    // the send case offers.
    numbers.send(10 + i);
  }
  if (c.closed) {
    numbers.close();
  }
  runtime::Receive receive(numbers);
  runtime::Send send(numbers, 99);
  runtime::Default otherwise;
  // The channel case stands first and the default second, so index 1 means the default was taken.
  std::size_t index = c.sending ? runtime::select(send, otherwise) : runtime::select(receive, otherwise);
  EXPECT_EQ(c.defaultTaken ? 1u : 0u, index);
  EXPECT_EQ(c.defaultTaken, otherwise.completed());
  if (!c.sending && !c.defaultTaken) {
    // The closed rows have nothing queued, so a receive that completes there must carry no value.
    EXPECT_EQ(c.closed ? std::nullopt : std::optional<int>(10), receive.value);
  }
  // A completed receive removes one value unless the channel was closed and empty, and a completed
  // send adds one. ReceiveFromQueued leaves 1 - 1 = 0, SendWithRoom 1 + 1 = 2, and SendToFull
  // keeps its 2.
  int expectedLeft =
      c.queued - (!c.sending && !c.defaultTaken && !c.closed ? 1 : 0) + (c.sending && !c.defaultTaken ? 1 : 0);
  int left = 0;
  while (numbers.tryReceive().status == runtime::ReceiveStatus::received) {
    ++left;
  }
  EXPECT_EQ(expectedLeft, left);
}

TEST(Select, AReadyCaseWinsOverAPassedDeadline) {
  runtime::Channel<int> numbers(1);
  numbers.send(5);
  runtime::Receive receive(numbers);
  // The deadline is a point in time already past, so both cases could complete at once and the
  // receive must come first.
  EXPECT_EQ(0u, runtime::select(receive, runtime::Deadline(runtime::now() - milliseconds(1))));
  EXPECT_EQ(std::optional<int>(5), receive.value);
  // The first select took the only value, so now the deadline of zero length is all that can
  // complete.
  EXPECT_EQ(1u, runtime::select(receive, runtime::Deadline(milliseconds(0))));
}

// Real time only: under exploration a deadline passes whenever the seeded
// choice lets time pass.
TEST(Select, TheDeadlineIsTakenWhenNothingMatchesAndNeverBeforeIt) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "time is virtual under schedule exploration";
  }
  constexpr milliseconds timeout(30);
  auto check = [timeout] {
    runtime::Channel<int> never(0);
    // Has a buffer but stays empty, so a receive from it has to wait just as on the rendezvous
    // channel.
    runtime::Channel<std::string> neverEither(3);
    runtime::Receive receive(never);
    runtime::Send send(never, 1);
    runtime::Receive other(neverEither);
    // Read before the deadline is built from its duration, so the measured time cannot come out
    // shorter than a timeout that was kept.
    auto before = Clock::now();
    // Three channel cases come first, hence index 3 for the deadline.
    EXPECT_EQ(3u, runtime::select(receive, send, other, runtime::Deadline(timeout)));
    EXPECT_GE(Clock::now() - before, timeout);
  };
  check();  // in the main task
  runtime::WaitGroup done;
  done.add(1);
  runtime::start([&] {
    check();
    done.done();
  });
  done.wait();
}

TEST(Select, AMatchBeforeTheDeadlineWinsAndLosesNothing) {
  forEachSchedule([] {
    constexpr int values = 20;
    auto numbers = std::make_shared<runtime::Channel<int>>(0);
    // The task shares ownership of the channel, since the last receive can complete here while the
    // sender is still inside its send.
    runtime::start([numbers] {
      for (int i = 0; i < values; ++i) {
        numbers->send(i);
      }
    });
    // Under exploration the deadline may pass at any moment; in real time it
    // never does here.  Either way every value arrives once, in order.
    std::vector<int> received;
    // Counts values rather than selects: a select that ends by its deadline adds nothing, and the
    // next one must still find the value that was waiting.
    while (static_cast<int>(received.size()) < values) {
      runtime::Receive receive(*numbers);
      runtime::Deadline deadline(facilities::exploring ? milliseconds(1) : milliseconds(20000));
      if (runtime::select(receive, deadline) == 0) {
        // A receive that completes without a value is recorded as -1, which matches no expected
        // value and so fails the order check below.
        received.push_back(receive.value.value_or(-1));
      } else {
        EXPECT_TRUE(facilities::exploring) << "the deadline passed although a sender was ready";
      }
    }
    for (int i = 0; i < values; ++i) {
      EXPECT_EQ(i, received[i]);
    }
  });
}

// Producers and consumers are all selects over the same two rendezvous
// channels: every value must be delivered exactly once.
TEST(Select, SelectsMeetSelectsOnRendezvousFromBothEnds) {
  constexpr int producers = 3;
  constexpr int consumers = 3;
  // Exploration repeats the scenario for up to 100 seeds, so each run is kept to 3 * 8 = 24 values
  // instead of 9000.
  constexpr int perProducer = facilities::exploring ? 8 : 3000;
  forEachSchedule(
      [] {
        struct Shared {
          runtime::Channel<int> first{0};
          runtime::Channel<int> second{0};
          // Carries no values; closing it makes this case ready in every consumer at once, which
          // is how they learn to stop.
          runtime::Channel<int> finished{0};
          runtime::WaitGroup producing;
          runtime::WaitGroup consuming;
          // One counter per value. The parentheses pass a size, where braces could be taken for a
          // list of elements.
          std::vector<std::atomic<int>> deliveries = std::vector<std::atomic<int>>(producers * perProducer);
        };
        auto shared = std::make_shared<Shared>();
        shared->producing.add(producers);
        shared->consuming.add(consumers);
        for (int c = 0; c < consumers; ++c) {
          runtime::start([shared] {
            for (;;) {
              runtime::Receive first(shared->first);
              runtime::Receive second(shared->second);
              runtime::Receive finished(shared->finished);
              std::size_t index = runtime::select(first, finished, second);
              if (index == 1) {
                break;
              }
              auto& value = index == 0 ? first.value : second.value;
              // value() throws if empty, but these two channels are never closed, so a completed
              // receive from them has a value.
              shared->deliveries[value.value()].fetch_add(1);
            }
            shared->consuming.done();
          });
        }
        for (int p = 0; p < producers; ++p) {
          runtime::start([shared, p] {
            for (int i = 0; i < perProducer; ++i) {
              // Gives each producer its own range, so a value is also its index in deliveries.
              // With 8 per producer, p = 2 and i = 5 give 21, and the ranges together fill 0 to
              // 23.
              int value = p * perProducer + i;
              runtime::Send first(shared->first, value);
              // Both cases offer the same value, so a select that completed both would show as a
              // count of 2.
              runtime::Send second(shared->second, value);
              runtime::select(first, second);
            }
            shared->producing.done();
          });
        }
        shared->producing.wait();  // each send completed with a receive
        shared->finished.close();
        // A consumer counts a value only after its select has returned, which may be later than
        // the matching send, so the counters are final only once the consumers have left.
        shared->consuming.wait();
        for (std::size_t value = 0; value < shared->deliveries.size(); ++value) {
          ASSERT_EQ(1, shared->deliveries[value].load()) << "value " << value;
        }
      },
      100);
}

TEST(Select, CloseWakesEverySelectingReceiver) {
  forEachSchedule([] {
    constexpr int receivers = 6;
    struct Shared {
      runtime::Channel<int> numbers{0};
      runtime::Channel<int> never{2};
      runtime::WaitGroup finished;
      std::atomic<int> sawClosed{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->finished.add(receivers);
    for (int i = 0; i < receivers; ++i) {
      runtime::start([shared] {
        runtime::Receive never(shared->never);
        runtime::Receive numbers(shared->numbers);
        // Index 1 with a completed case and no value is how a close appears; a select that woke
        // for another reason is not counted.
        if (runtime::select(never, numbers) == 1 && numbers.completed() && !numbers.value.has_value()) {
          shared->sawClosed.fetch_add(1);
        }
        shared->finished.done();
      });
    }
    // Lets receivers reach their select first, so that the close has waiters to wake. One that
    // comes later finds the channel closed already and counts the same.
    facilities::letOthersRun();
    shared->numbers.close();
    shared->finished.wait();
    EXPECT_EQ(receivers, shared->sawClosed.load());
  });
}

TEST(Select, TheSameChannelInTwoCasesCompletesOnlyOne) {
  forEachSchedule([] {
    auto numbers = std::make_shared<runtime::Channel<int>>(0);
    runtime::start([numbers] { numbers->send(7); });
    runtime::Receive once(*numbers);
    runtime::Receive twice(*numbers);
    std::size_t index = runtime::select(once, twice);
    // Only one value is ever sent, so exactly one of the two receives may be marked completed.
    EXPECT_NE(once.completed(), twice.completed());
    EXPECT_EQ(std::optional<int>(7), (index == 0 ? once : twice).value);
    EXPECT_EQ(runtime::ReceiveStatus::empty, numbers->tryReceive().status);
  });
}

// Sending and receiving on one rendezvous channel in one select must not
// meet itself.
TEST(Select, ASelectNeverMeetsItself) {
  runtime::Channel<int> numbers(0);
  runtime::Send send(numbers, 1);
  runtime::Receive receive(numbers);
  // No other task uses the channel, so only the deadline, at index 2, can end this select.
  EXPECT_EQ(2u, runtime::select(send, receive, runtime::Deadline(milliseconds(5))));
}

TEST(Select, ASendCaseOnARendezvousWaitsForAReceiver) {
  forEachSchedule([] {
    struct Shared {
      runtime::Channel<int> numbers{0};
      runtime::Channel<int> never{0};
      runtime::WaitGroup sender;
      std::atomic<bool> sent{false};
    };
    auto shared = std::make_shared<Shared>();
    shared->sender.add(1);
    runtime::start([shared] {
      runtime::Send send(shared->numbers, 3);
      runtime::Receive never(shared->never);
      runtime::select(never, send);
      shared->sent.store(true);
      shared->sender.done();
    });
    facilities::giveEveryChance();
    EXPECT_FALSE(shared->sent.load()) << "a select sent with nobody receiving";
    // This receive is the partner that the waiting send case needs, and it releases the started
    // task.
    EXPECT_EQ(std::optional<int>(3), shared->numbers.receive());
    // The receive may return before the other task has stored its flag, so the flag is read only
    // after this wait.
    shared->sender.wait();
    EXPECT_TRUE(shared->sent.load());
  });
}

// A case list built at run time, over many channels of different value types.
TEST(Select, ACaseListBuiltAtRunTime) {
  forEachSchedule([] {
    constexpr int channels = 12;
    std::vector<std::unique_ptr<runtime::Channel<int>>> numbers;
    // Held by pointer so that each case keeps its address while the vector grows; the list below
    // stores plain pointers to them.
    std::vector<std::unique_ptr<runtime::Receive<int>>> receives;
    std::vector<runtime::SelectCase*> cases;
    for (int i = 0; i < channels; ++i) {
      // Capacities repeat 0, 1, 2, so the list mixes rendezvous and buffered channels; channel 9
      // gets 9 % 3 = 0, a rendezvous.
      numbers.push_back(std::make_unique<runtime::Channel<int>>(i % 3));
      receives.push_back(std::make_unique<runtime::Receive<int>>(*numbers.back()));
      cases.push_back(receives.back().get());
    }
    runtime::Channel<std::string> words(0);
    runtime::Receive word(words);
    cases.push_back(&word);
    runtime::start([target = numbers[9].get()] { target->send(9); });
    // Cases were added in channel order, so the index returned equals the channel's number; the
    // string case comes last, at 12.
    EXPECT_EQ(9u, runtime::select(cases));
    EXPECT_EQ(std::optional<int>(9), receives[9]->value);
  });
}

}  // namespace
