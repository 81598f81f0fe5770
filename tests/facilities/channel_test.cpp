// Channels of every capacity, a rendezvous among them: order, a receive
// waiting for its sender, close, and what a send carries to its receiver.
// Then what only a rendezvous does (a send and its receive complete
// together) and what only room for values does (a full channel holds back
// its sender).
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;

std::string capacityName(const ::testing::TestParamInfo<std::size_t>& info) {
  return "capacity" + std::to_string(info.param);
}

class Channel : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t capacity() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Capacities, Channel, ::testing::Values(0, 1, 3, 8), capacityName);

TEST_P(Channel, DeliversInSendOrderAndTheLoopEndsAtClose) {
  forEachSchedule([&] {
    constexpr int count = 50;
    auto words = std::make_shared<runtime::Channel<std::string>>(capacity());
    runtime::start([words] {
      for (int i = 0; i < count; ++i) {
        words->send("word " + std::to_string(i));
      }
      words->close();
    });
    std::vector<std::string> received;
    for (std::string& word : *words) {
      received.push_back(std::move(word));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      expected.push_back("word " + std::to_string(i));
    }
    EXPECT_EQ(expected, received);
  });
}

TEST_P(Channel, ReceiveWaitsForASender) {
  forEachSchedule([&] {
    auto numbers = std::make_shared<runtime::Channel<int>>(capacity());
    auto received = std::make_shared<std::atomic<int>>(-1);
    auto receiver = std::make_shared<runtime::WaitGroup>();
    receiver->add(1);
    runtime::start([=] {
      received->store(numbers->receive().value_or(-2));
      receiver->done();
    });
    facilities::giveEveryChance();
    EXPECT_EQ(-1, received->load()) << "a receive completed with nobody sending";
    numbers->send(9);
    receiver->wait();
    EXPECT_EQ(9, received->load());
  });
}

TEST_P(Channel, CloseDeliversWhatWasQueuedThenReportsClosedEveryTime) {
  runtime::Channel<int> numbers(capacity());
  for (std::size_t i = 0; i < capacity(); ++i) {
    numbers.send(static_cast<int>(i) * 10);
  }
  numbers.close();
  for (std::size_t i = 0; i < capacity(); ++i) {
    EXPECT_EQ(std::optional<int>(static_cast<int>(i) * 10), numbers.receive());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::nullopt, numbers.receive());
  }
  int looped = 0;
  for ([[maybe_unused]] int number : numbers) {
    ++looped;
  }
  EXPECT_EQ(0, looped);
}

// The receivers block before the close (or find it closed at once); every
// one of them must come back with nothing and see what the closer wrote.
TEST_P(Channel, CloseWakesEveryBlockedReceiverWithNothing) {
  forEachSchedule([&] {
    constexpr int receivers = 4;
    struct Shared {
      explicit Shared(std::size_t capacity) : numbers(capacity) {}
      runtime::Channel<int> numbers;
      runtime::WaitGroup finished;
      int writtenBeforeClose = 0;  // deliberately not atomic
      std::atomic<int> gotNothing{0};
      std::atomic<int> sawTheWrite{0};
    };
    auto shared = std::make_shared<Shared>(capacity());
    shared->finished.add(receivers);
    for (int i = 0; i < receivers; ++i) {
      runtime::start([shared] {
        if (!shared->numbers.receive().has_value()) {
          shared->gotNothing.fetch_add(1);
          if (shared->writtenBeforeClose == 42) {
            shared->sawTheWrite.fetch_add(1);
          }
        }
        shared->finished.done();
      });
    }
    shared->writtenBeforeClose = 42;
    shared->numbers.close();
    shared->finished.wait();
    EXPECT_EQ(receivers, shared->gotNothing.load());
    EXPECT_EQ(receivers, shared->sawTheWrite.load());
  });
}

// Plain writes made before a send must be visible to the receiver of that
// value; ThreadSanitizer reports the race if the channel fails to order them.
TEST_P(Channel, WhatTheSenderDidBeforeSendIsVisibleToTheReceiver) {
  forEachSchedule([&] {
    constexpr int count = 40;
    struct Shared {
      explicit Shared(std::size_t capacity) : indexes(capacity) {}
      runtime::Channel<int> indexes;
      std::vector<std::string> payloads = std::vector<std::string>(count);
    };
    auto shared = std::make_shared<Shared>(capacity());
    runtime::start([shared] {
      for (int i = 0; i < count; ++i) {
        shared->payloads[i] = "payload " + std::to_string(i);
        shared->indexes.send(i);
      }
      shared->indexes.close();
    });
    int received = 0;
    for (int index : shared->indexes) {
      EXPECT_EQ("payload " + std::to_string(index), shared->payloads[index]);
      ++received;
    }
    EXPECT_EQ(count, received);
  });
}

TEST_P(Channel, CarriesValuesThatCanOnlyMove) {
  forEachSchedule([&] {
    auto boxes = std::make_shared<runtime::Channel<std::unique_ptr<int>>>(capacity());
    runtime::start([boxes] {
      for (int i = 0; i < 10; ++i) {
        boxes->send(std::make_unique<int>(i));
      }
      boxes->close();
    });
    int expected = 0;
    for (std::unique_ptr<int>& box : *boxes) {
      ASSERT_NE(nullptr, box);
      EXPECT_EQ(expected++, *box);
    }
    EXPECT_EQ(10, expected);
  });
}

// Both sides count the operations they have begun; each side checks, once
// its operation completes, that the other side had begun the matching one.
TEST(RendezvousChannel, SendAndReceiveCompleteOnlyWhenBothSidesMeet) {
  forEachSchedule([] {
    constexpr int count = 20;
    struct Shared {
      runtime::Channel<int> numbers{0};
      runtime::WaitGroup senderFinished;
      std::atomic<int> sendsBegun{0};
      std::atomic<int> receivesBegun{0};
      std::atomic<int> sendsAloneCompleted{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->senderFinished.add(1);
    runtime::start([shared] {
      for (int i = 0; i < count; ++i) {
        shared->sendsBegun.fetch_add(1);
        shared->numbers.send(i);
        if (shared->receivesBegun.load() < i + 1) {
          shared->sendsAloneCompleted.fetch_add(1);
        }
      }
      shared->senderFinished.done();
    });
    for (int i = 0; i < count; ++i) {
      shared->receivesBegun.fetch_add(1);
      EXPECT_EQ(std::optional<int>(i), shared->numbers.receive());
      EXPECT_GE(shared->sendsBegun.load(), i + 1);
    }
    shared->senderFinished.wait();
    EXPECT_EQ(0, shared->sendsAloneCompleted.load());
  });
}

TEST(RendezvousChannel, SendWaitsForAReceiver) {
  forEachSchedule([] {
    auto numbers = std::make_shared<runtime::Channel<int>>(0);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto sender = std::make_shared<runtime::WaitGroup>();
    sender->add(1);
    runtime::start([=] {
      numbers->send(7);
      sent->store(true);
      sender->done();
    });
    facilities::giveEveryChance();
    EXPECT_FALSE(sent->load()) << "a send completed with nobody receiving";
    EXPECT_EQ(std::optional<int>(7), numbers->receive());
    sender->wait();
    EXPECT_TRUE(sent->load());
  });
}

class BufferedChannel : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t capacity() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Capacities, BufferedChannel, ::testing::Values(1, 3, 8), capacityName);

TEST_P(BufferedChannel, FillsWithoutBlockingUpToItsCapacity) {
  runtime::Channel<int> numbers(capacity());
  for (std::size_t i = 0; i < capacity(); ++i) {
    numbers.send(static_cast<int>(i));
  }
  for (std::size_t i = 0; i < capacity(); ++i) {
    EXPECT_EQ(std::optional<int>(static_cast<int>(i)), numbers.receive());
  }
}

// The sender checks after every send that enough receives have begun: the
// (capacity+k)th send can only complete once k values have been taken, in
// every schedule.  Separately, the send past capacity is given every chance
// to complete early.
TEST_P(BufferedChannel, FullChannelHoldsItsSenderUntilAReceive) {
  forEachSchedule([&] {
    const int count = static_cast<int>(capacity()) + 5;
    auto numbers = std::make_shared<runtime::Channel<int>>(capacity());
    auto receivesBegun = std::make_shared<std::atomic<int>>(0);
    auto sendsCompleted = std::make_shared<std::atomic<int>>(0);
    auto sendsTooEarly = std::make_shared<std::atomic<int>>(0);
    auto sender = std::make_shared<runtime::WaitGroup>();
    sender->add(1);
    const int capacityAsInt = static_cast<int>(capacity());
    runtime::start([=] {
      for (int i = 0; i < count; ++i) {
        numbers->send(i);
        if (receivesBegun->load() < i + 1 - capacityAsInt) {
          sendsTooEarly->fetch_add(1);
        }
        sendsCompleted->fetch_add(1);
      }
      sender->done();
    });
    ASSERT_TRUE(facilities::eventually([&] { return sendsCompleted->load() >= capacityAsInt; }));
    facilities::giveEveryChance();
    EXPECT_EQ(capacityAsInt, sendsCompleted->load()) << "a send completed on a full channel";
    for (int i = 0; i < count; ++i) {
      receivesBegun->fetch_add(1);
      EXPECT_EQ(std::optional<int>(i), numbers->receive());
    }
    sender->wait();
    EXPECT_EQ(count, sendsCompleted->load());
    EXPECT_EQ(0, sendsTooEarly->load());
  });
}

}  // namespace
