// Many producers and many consumers on one channel: every value arrives
// exactly once, and each consumer sees each producer's values in the order
// they were sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

// Runs producer tasks and consumer tasks over one shared channel, for several combinations of
// capacity and task counts, and tallies what came out. Each value carries its producer's number
// and its place in that producer's sequence, so the tally can tell a lost value from a repeated or
// reordered one. A separate task closes the channel once all producers are done, and that close
// ends the consumers' loops. The main task reads the consumers' records only after the last of
// them has finished; reading sooner would race with their writes.
struct Shape {
  std::size_t capacity;
  int producers;
  int consumers;
};

// Forms the readable suffix of a test's name: Shape{8, 4, 1} gives
// "capacity8_producers4_consumers1". The suffixes must differ within the suite, so two shapes may
// not agree in all three fields.
std::string describe(const Shape& shape) {
  return "capacity" + std::to_string(shape.capacity) + "_producers" + std::to_string(shape.producers) + "_consumers" +
         std::to_string(shape.consumers);
}

class ManyToMany : public ::testing::TestWithParam<Shape> {};

INSTANTIATE_TEST_SUITE_P(Shapes, ManyToMany,
                         ::testing::Values(Shape{0, 1, 1}, Shape{0, 4, 1}, Shape{0, 1, 4}, Shape{0, 4, 4},
                                           Shape{1, 4, 1}, Shape{1, 1, 4}, Shape{1, 4, 4}, Shape{8, 4, 1},
                                           Shape{8, 1, 4}, Shape{8, 4, 4}),
                         [](const auto& info) { return describe(info.param); });

struct Message {
  int producer;
  int sequence;
};

TEST_P(ManyToMany, DeliversEveryValueOnceAndEachProducersValuesInOrder) {
  const Shape shape = GetParam();
  // The body repeats for each schedule, so exploring keeps it short: four producers send 60
  // messages then, 8000 otherwise.
  constexpr int perProducer = facilities::exploring ? 15 : 2000;
  facilities::forEachSchedule(
      [&] {
        struct Shared {
          // The outer vector gets its full size here, so consumers can index it concurrently
          // without it ever being resized.
          explicit Shared(const Shape& shape) : messages(shape.capacity), received(shape.consumers) {}
          runtime::Channel<Message> messages;
          runtime::WaitGroup producing;
          runtime::WaitGroup consuming;
          // Each consumer writes only its own; read after consuming.wait().
          std::vector<std::vector<Message>> received;
        };
        auto shared = std::make_shared<Shared>(shape);
        // Both counts are raised before any task starts; otherwise a wait could return while some
        // tasks were still uncounted.
        shared->producing.add(shape.producers);
        shared->consuming.add(shape.consumers);
        for (int consumer = 0; consumer < shape.consumers; ++consumer) {
          runtime::start([shared, consumer] {
            for (Message message : shared->messages) {
              shared->received[consumer].push_back(message);
            }
            shared->consuming.done();
          });
        }
        for (int producer = 0; producer < shape.producers; ++producer) {
          runtime::start([shared, producer] {
            for (int sequence = 0; sequence < perProducer; ++sequence) {
              shared->messages.send({producer, sequence});
            }
            shared->producing.done();
          });
        }
        // No single producer can close the channel, because the others may still be sending.
        runtime::start([shared] {
          shared->producing.wait();
          shared->messages.close();
        });
        shared->consuming.wait();

        std::vector<std::vector<int>> timesReceived(shape.producers, std::vector<int>(perProducer, 0));
        int outOfOrder = 0;
        int outOfRange = 0;
        for (const std::vector<Message>& consumed : shared->received) {
          // Order is judged within one consumer's record, and -1 lets sequence 0 pass as the
          // first.
          std::vector<int> lastSequence(shape.producers, -1);
          for (const Message& message : consumed) {
            // Both fields serve as indexes below, so a corrupt message must be counted and skipped
            // first.
            if (message.producer < 0 || message.producer >= shape.producers || message.sequence < 0 ||
                message.sequence >= perProducer) {
              ++outOfRange;
              continue;
            }
            ++timesReceived[message.producer][message.sequence];
            // Gaps are fine, since other consumers take values too: 0, 3, 7 is in order, while 3,
            // 3 or 3, 2 counts as one fault.
            if (message.sequence <= lastSequence[message.producer]) {
              ++outOfOrder;
            }
            lastSequence[message.producer] = message.sequence;
          }
        }
        int missing = 0;
        int duplicated = 0;
        for (const std::vector<int>& counts : timesReceived) {
          for (int times : counts) {
            missing += times == 0 ? 1 : 0;
            duplicated += times > 1 ? 1 : 0;
          }
        }
        EXPECT_EQ(0, outOfRange);
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, duplicated);
        EXPECT_EQ(0, outOfOrder);
      },
      facilities::defaultSeeds / 3);
}

}  // namespace
