// Channels of capacity 0: a send and a receive complete only together.
#include <gtest/gtest.h>

#include <atomic>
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
        // Counted before the send starts, so a receive that has returned value i must find at
        // least i + 1 sends begun.
        shared->sendsBegun.fetch_add(1);
        shared->numbers.send(i);
        // Once send i has returned, i + 1 receives must have begun. For i = 0, a count of 0 would
        // mean that the send completed alone.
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
    // The sender's last check may still be running when the last receive returns, so its tally is
    // read only after this wait.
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
    // Copies the three shared pointers into the task, which keeps the channel, flag and wait group
    // alive for whichever side finishes last.
    runtime::start([=] {
      numbers->send(7);
      sent->store(true);
      sender->done();
    });
    // Lets the sender run as far as it can, so that a send which wrongly completes has the chance
    // to set the flag before it is checked.
    facilities::giveEveryChance();
    EXPECT_FALSE(sent->load()) << "a send completed with nobody receiving";
    EXPECT_EQ(std::optional<int>(7), numbers->receive());
    sender->wait();
    EXPECT_TRUE(sent->load());
  });
}

TEST(RendezvousChannel, ReceiveWaitsForASender) {
  forEachSchedule([] {
    auto numbers = std::make_shared<runtime::Channel<int>>(0);
    // Three outcomes stay distinct: -1 while no receive has returned, -2 if one returned with
    // nothing, and 9 for the value sent below.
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
    // The send may return before the receiver has stored the value, so the result is read only
    // after this wait.
    receiver->wait();
    EXPECT_EQ(9, received->load());
  });
}

// No other task takes part here, so a receive that blocked on the closed channel would have nobody
// to wake it.
TEST(RendezvousChannel, CloseReportsClosedAtOnceAndRepeatedly) {
  runtime::Channel<int> numbers(0);
  numbers.close();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::nullopt, numbers.receive());
  }
}

TEST(RendezvousChannel, CloseWakesEveryBlockedReceiverWithNothingAndTheCloseIsVisible) {
  forEachSchedule([] {
    constexpr int receivers = 4;
    struct Shared {
      runtime::Channel<int> numbers{0};
      runtime::WaitGroup finished;
      int writtenBeforeClose = 0;  // deliberately not atomic
      std::atomic<int> gotNothingAndSawTheWrite{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->finished.add(receivers);
    for (int i = 0; i < receivers; ++i) {
      runtime::start([shared] {
        // The order of the operands matters: the plain int is read only after the receive came
        // back empty, and it is the close seen by that receive which orders the read after the
        // write.
        if (!shared->numbers.receive().has_value() && shared->writtenBeforeClose == 42) {
          shared->gotNothingAndSawTheWrite.fetch_add(1);
        }
        shared->finished.done();
      });
    }
    // Must come before the close, which is what publishes this write to the receivers.
    shared->writtenBeforeClose = 42;
    shared->numbers.close();
    shared->finished.wait();
    EXPECT_EQ(receivers, shared->gotNothingAndSawTheWrite.load());
  });
}

TEST(RendezvousChannel, TheLoopReceivesEveryValueUntilClosed) {
  forEachSchedule([] {
    constexpr int count = 30;
    auto words = std::make_shared<runtime::Channel<std::string>>(0);
    runtime::start([words] {
      for (int i = 0; i < count; ++i) {
        words->send("word " + std::to_string(i));
      }
      words->close();
    });
    std::vector<std::string> received;
    // The loop variable is a reference to non-const, so each word can be moved out instead of
    // copied.
    for (std::string& word : *words) {
      received.push_back(std::move(word));
    }
    // Guards the indexing below: with a short vector, received[i] would run past the end. A
    // failure here leaves only the lambda, not the whole test.
    ASSERT_EQ(static_cast<std::size_t>(count), received.size());
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ("word " + std::to_string(i), received[i]);
    }
  });
}

// Plain writes on either side of a rendezvous: the sender's before the send
// reach the receiver.  ThreadSanitizer reports the race if they do not.
TEST(RendezvousChannel, WhatTheSenderDidBeforeSendIsVisibleToTheReceiver) {
  forEachSchedule([] {
    constexpr int count = 20;
    struct Shared {
      runtime::Channel<int> indexes{0};
      // Sized up front, so the sender writes elements in place and never reallocates the vector
      // while the receiver reads it.
      std::vector<int> payloads = std::vector<int>(count);
    };
    auto shared = std::make_shared<Shared>();
    runtime::start([shared] {
      for (int i = 0; i < count; ++i) {
        // Never yields 0, which is what the elements start as: index 0 stores 1 and index 3 stores
        // 22, so a write that the receiver missed shows up as a wrong value.
        shared->payloads[i] = i * 7 + 1;
        shared->indexes.send(i);
      }
      shared->indexes.close();
    });
    int received = 0;
    for (int index : shared->indexes) {
      EXPECT_EQ(index * 7 + 1, shared->payloads[index]);
      ++received;
    }
    // The checks in the loop say nothing about values that never arrived; the count does.
    EXPECT_EQ(count, received);
  });
}

}  // namespace
