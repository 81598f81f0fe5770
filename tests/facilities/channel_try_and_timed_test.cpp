// trySend and tryReceive never block; sendFor and receiveFor block at most
// until their deadline, and report plainly what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using facilities::forEachSchedule;
using runtime::ReceiveStatus;
using runtime::SendResult;
using std::chrono::milliseconds;

TEST(TryOperations, ReportWhatTheyFind) {
  runtime::Channel<int> numbers(1);
  EXPECT_EQ(ReceiveStatus::empty, numbers.tryReceive().status);
  EXPECT_EQ(SendResult::sent, numbers.trySend(1));
  EXPECT_EQ(SendResult::full, numbers.trySend(2));
  // Closing keeps the queued 1: sends are refused from here on, but the next receive still gets
  // the value, and closed is reported only once the buffer is empty.
  numbers.close();
  EXPECT_EQ(SendResult::closed, numbers.trySend(3));
  auto queued = numbers.tryReceive();
  EXPECT_EQ(ReceiveStatus::received, queued.status);
  EXPECT_EQ(std::optional<int>(1), queued.value);
  EXPECT_EQ(ReceiveStatus::closed, numbers.tryReceive().status);

  // With no slot and no counterpart waiting, a send finds the channel full and a receive finds it
  // empty, both at the same time.
  runtime::Channel<int> rendezvous(0);
  EXPECT_EQ(SendResult::full, rendezvous.trySend(1));
  EXPECT_EQ(ReceiveStatus::empty, rendezvous.tryReceive().status);
}

TEST(TryOperations, MeetBlockedCounterpartsOnARendezvous) {
  forEachSchedule([] {
    auto numbers = std::make_shared<runtime::Channel<int>>(0);
    // Room for one value lets the echoing task hand over its result and end without waiting for
    // the main task.
    auto echoed = std::make_shared<runtime::Channel<int>>(1);
    runtime::start([numbers, echoed] { echoed->send(numbers->receive().value_or(-1)); });
    // Succeeds only once the other task is waiting in its receive. Failed attempts must leave
    // nothing behind, and letting others run between them gives that task the chance to get there.
    while (numbers->trySend(4) != SendResult::sent) {
      facilities::letOthersRun();
    }
    EXPECT_EQ(std::optional<int>(4), echoed->receive());
    runtime::start([numbers] { numbers->send(5); });
    runtime::ReceiveResult<int> result;
    // Until the sender is waiting, empty is the one acceptable answer; closed or timedOut would
    // fail the check inside the loop.
    while ((result = numbers->tryReceive()).status != ReceiveStatus::received) {
      EXPECT_EQ(ReceiveStatus::empty, result.status);
      facilities::letOthersRun();
    }
    EXPECT_EQ(std::optional<int>(5), result.value);
  });
}

TEST(TimedOperations, TimeOutWhenNothingMatches) {
  runtime::Channel<int> numbers(0);
  EXPECT_EQ(ReceiveStatus::timedOut, numbers.receiveFor(milliseconds(5)).status);
  EXPECT_EQ(SendResult::timedOut, numbers.sendFor(1, milliseconds(5)));
  runtime::Channel<int> full(1);
  full.send(1);
  // Takes a point in time, where sendFor takes a duration.
  EXPECT_EQ(SendResult::timedOut, full.sendUntil(2, runtime::now() + milliseconds(5)));
  // The send that timed out must not have queued its 2: the buffer yields 1, and after the close
  // it reports closed.
  EXPECT_EQ(std::optional<int>(1), full.receiveFor(milliseconds(5)).value);
  full.close();
  EXPECT_EQ(ReceiveStatus::closed, full.receiveFor(milliseconds(5)).status);
}

// Timed receivers race their deadlines against a stream of sends: whatever
// wins, every value arrives exactly once.
TEST(TimedOperations, RacingDeadlinesLoseNoValue) {
  forEachSchedule(
      [] {
        constexpr int values = facilities::exploring ? 12 : 2000;
        constexpr int receivers = 3;
        struct Shared {
          runtime::Channel<int> numbers{0};
          runtime::WaitGroup receiving;
          std::atomic<int> taken{0};
          std::atomic<long long> sum{0};
        };
        auto shared = std::make_shared<Shared>();
        shared->receiving.add(receivers);
        for (int r = 0; r < receivers; ++r) {
          runtime::start([shared] {
            for (;;) {
              auto result = shared->numbers.receiveFor(std::chrono::microseconds(50));
              // Closed is the only way out of the loop; a timeout just starts another receive with
              // a fresh deadline.
              if (result.status == ReceiveStatus::closed) {
                break;
              }
              if (result.status == ReceiveStatus::received) {
                shared->taken.fetch_add(1);
                shared->sum.fetch_add(*result.value);
              }
            }
            shared->receiving.done();
          });
        }
        for (int i = 0; i < values; ++i) {
          // Even values use a send without a deadline and odd ones a timed send, so the receivers'
          // deadlines race against both kinds.
          if (i % 2 == 0) {
            shared->numbers.send(i);
          } else {
            // Retrying is right only if a send that reports a timeout delivered nothing; otherwise
            // the same value would arrive twice.
            while (shared->numbers.sendFor(i, std::chrono::microseconds(50)) != SendResult::sent) {
            }
          }
        }
        shared->numbers.close();
        shared->receiving.wait();
        EXPECT_EQ(values, shared->taken.load());
        // The sum catches what the count cannot, such as one value lost and another doubled. For
        // 12 values, 0 to 11, it is 12 * 11 / 2 = 66.
        EXPECT_EQ(static_cast<long long>(values) * (values - 1) / 2, shared->sum.load());
      },
      100);
}

// A send that does not complete leaves a move-only value with its caller.
TEST(FailedSends, GiveTheValueBack) {
  runtime::Channel<std::unique_ptr<int>> jobs(1);
  ASSERT_EQ(runtime::SendResult::sent, jobs.trySend(std::make_unique<int>(1)));
  // This one pointer goes through three failing sends: full, timed out and closed. std::move is
  // only a cast, so the pointer stays with the caller unless the channel actually moves from it.
  auto job = std::make_unique<int>(2);
  EXPECT_EQ(runtime::SendResult::full, jobs.trySend(std::move(job)));
  ASSERT_NE(nullptr, job);
  EXPECT_EQ(runtime::SendResult::timedOut, jobs.sendFor(std::move(job), std::chrono::milliseconds(1)));
  // Stops the test before the dereference below if the timed send kept the value.
  ASSERT_NE(nullptr, job);
  EXPECT_EQ(2, *job);
  jobs.close();
  EXPECT_EQ(runtime::SendResult::closed, jobs.trySend(std::move(job)));
  ASSERT_NE(nullptr, job);
  // The first job is still queued after the close. One star unwraps the optional, the other the
  // unique_ptr.
  EXPECT_EQ(1, **jobs.receive());
}

}  // namespace
