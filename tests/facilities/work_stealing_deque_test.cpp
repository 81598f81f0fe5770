// The work-stealing deque: the owner's end is last in, first out, thieves
// take the oldest; under thieves every node is taken exactly once, the
// pusher's writes reach the taker, and a thief that comes back empty-handed
// found the deque empty.  Races show as a count other than one, as a payload
// that did not arrive, or as a ThreadSanitizer report.
#include "runtime/src/work_stealing_deque.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/src/scheduler.hpp"

namespace {

using runtime::detail::WorkStealingDeque;

struct Node {
  int id = 0;
  // Written by the pusher just before push(), read by the taker: not atomic,
  // so only the deque's own ordering makes it arrive.
  std::uint64_t payload = 0;
};

std::uint64_t payloadFor(int id) { return static_cast<std::uint64_t>(id) * 2654435761u + 1; }

// Repeats scaled to this build's speed: a few hundred milliseconds at most.
int scaled(int nativeCount) { return nativeCount / CONC_TEST_SLOWNESS; }

// Spins, and lets the other thread have the processor if it shares it.
template <class Condition>
void waitUntil(Condition condition) {
  for (int spins = 1; !condition(); ++spins) {
    if (spins % 64 == 0) {
      std::this_thread::yield();
    }
  }
}

// Counts who took what, from any thread, and checks the payload arrived.
class Ledger {
 public:
  explicit Ledger(int size) : nodes_(size), taken_(std::make_unique<std::atomic<int>[]>(size)) {
    for (int id = 0; id < size; ++id) {
      nodes_[id].id = id;
    }
  }

  Node& prepare(int id) {
    nodes_[id].payload = payloadFor(id);
    return nodes_[id];
  }

  void take(const Node& node) {
    if (node.payload != payloadFor(node.id)) {
      badPayloads_.fetch_add(1);
    }
    taken_[node.id].fetch_add(1);
  }

  void expectEachTakenOnce() const {
    EXPECT_EQ(badPayloads_.load(), 0);
    int wrong = 0;
    for (int id = 0; id < static_cast<int>(nodes_.size()); ++id) {
      if (taken_[id].load() != 1 && wrong++ < 5) {
        ADD_FAILURE() << "node " << id << " taken " << taken_[id].load() << " times";
      }
    }
    EXPECT_EQ(wrong, 0) << "nodes not taken exactly once";
  }

 private:
  std::vector<Node> nodes_;
  std::unique_ptr<std::atomic<int>[]> taken_;
  std::atomic<int> badPayloads_{0};
};

TEST(WorkStealingDeque, OwnerTakesNewestThievesTakeOldest) {
  WorkStealingDeque<Node, 4> deque;
  Node nodes[5];
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(deque.pop(), nullptr);
  EXPECT_EQ(deque.steal(), nullptr);
  // An empty pop must leave the owner's end where it was.
  ASSERT_TRUE(deque.push(nodes[0]));
  EXPECT_EQ(deque.steal(), &nodes[0]);

  for (int index = 0; index < 4; ++index) {
    EXPECT_TRUE(deque.push(nodes[index]));
  }
  EXPECT_FALSE(deque.push(nodes[4])) << "a full ring takes no more";
  EXPECT_EQ(deque.steal(), &nodes[0]);
  EXPECT_TRUE(deque.push(nodes[4])) << "a stolen slot is free again";
  EXPECT_EQ(deque.pop(), &nodes[4]);
  EXPECT_EQ(deque.pop(), &nodes[3]);
  EXPECT_EQ(deque.steal(), &nodes[1]);
  EXPECT_FALSE(deque.empty());
  EXPECT_EQ(deque.pop(), &nodes[2]);
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(deque.pop(), nullptr);
  EXPECT_EQ(deque.steal(), nullptr);

  // The owner takes the oldest several at once, oldest first, and no more than there are.
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(deque.push(nodes[index]));
  }
  Node* oldest[4] = {};
  EXPECT_EQ(deque.takeOldest(oldest, 2), 2u);
  EXPECT_EQ(oldest[0], &nodes[0]);
  EXPECT_EQ(oldest[1], &nodes[1]);
  EXPECT_EQ(deque.takeOldest(oldest, 4), 1u);
  EXPECT_EQ(oldest[0], &nodes[2]);
  EXPECT_EQ(deque.takeOldest(oldest, 4), 0u);
  EXPECT_TRUE(deque.empty());
}

// The owner pushes bursts, pops some of each, and handles what does not fit
// itself with the oldest half, as a worker sends them to the shared queue;
// thieves steal all along.
template <std::size_t capacity>
void ownerAndThieves(int nodeCount, int thiefCount) {
  WorkStealingDeque<Node, capacity> deque;
  Ledger ledger(nodeCount);
  std::atomic<bool> ownerDone{false};
  std::vector<std::thread> thieves;
  for (int thief = 0; thief < thiefCount; ++thief) {
    thieves.emplace_back([&] {
      for (;;) {
        bool last = ownerDone.load();
        if (Node* node = deque.steal()) {
          ledger.take(*node);
        } else if (last) {
          return;
        }
      }
    });
  }
  std::uint32_t random = 12345;
  int next = 0;
  while (next < nodeCount) {
    random = random * 1664525 + 1013904223;
    int burst = 1 + static_cast<int>(random >> 28);
    for (int pushed = 0; pushed < burst && next < nodeCount; ++pushed) {
      Node& node = ledger.prepare(next++);
      if (!deque.push(node)) {
        // As a worker moves the oldest half along with it.
        std::array<Node*, capacity / 2> oldest;
        std::size_t moved = deque.takeOldest(oldest.data(), oldest.size());
        for (std::size_t index = 0; index < moved; ++index) {
          ledger.take(*oldest[index]);
        }
        ledger.take(node);
      }
    }
    int pops = static_cast<int>((random >> 24) & 15);
    for (int popped = 0; popped < pops; ++popped) {
      if (Node* node = deque.pop()) {
        ledger.take(*node);
      }
    }
  }
  while (Node* node = deque.pop()) {
    ledger.take(*node);
  }
  ownerDone.store(true);
  for (std::thread& thief : thieves) {
    thief.join();
  }
  EXPECT_TRUE(deque.empty());
  ledger.expectEachTakenOnce();
}

TEST(WorkStealingDeque, UnderThievesEachNodeIsTakenOnceSmallRing) { ownerAndThieves<8>(scaled(400'000), 3); }

// The ring of each worker's own queue, whatever the scheduler makes it.
TEST(WorkStealingDeque, UnderThievesEachNodeIsTakenOnceSchedulerSizedRing) {
  ownerAndThieves<runtime::detail::readyCapacity>(scaled(400'000), 2);
}

// The classic fault: with one node left, the owner's pop and a thief's
// steal both take it, or neither does.  Each round the two start together,
// and the owner's pop comes a little later every round, so that over the
// rounds it lands on every step of the thief's steal.
TEST(WorkStealingDeque, OwnerAndThiefRaceForTheLastNode) {
  const int rounds = scaled(100'000);
  WorkStealingDeque<Node, 2> deque;
  Ledger ledger(rounds);
  std::atomic<int> roundStarted{-1};
  std::atomic<int> roundStolen{-1};
  std::thread thief([&] {
    for (int round = 0; round < rounds; ++round) {
      waitUntil([&] { return roundStarted.load() == round; });
      if (Node* node = deque.steal()) {
        ledger.take(*node);
      }
      roundStolen.store(round);
    }
  });
  for (int round = 0; round < rounds; ++round) {
    EXPECT_TRUE(deque.push(ledger.prepare(round))) << "round " << round;
    roundStarted.store(round);
    for (std::atomic<int> delay = round % 64; delay > 0; --delay) {
    }
    if (Node* node = deque.pop()) {
      ledger.take(*node);
    }
    waitUntil([&] { return roundStolen.load() == round; });
  }
  thief.join();
  EXPECT_TRUE(deque.empty());
  ledger.expectEachTakenOnce();
}

// With nobody pushing, a thief that gets null must leave an empty deque
// behind: one that gives up after losing a race leaves nodes there.
TEST(WorkStealingDeque, AThiefThatComesBackEmptyHandedFoundItEmpty) {
  constexpr std::size_t capacity = 64;
  constexpr int thiefCount = 3;
  const int rounds = scaled(2'000);
  WorkStealingDeque<Node, capacity> deque;
  Ledger ledger(rounds * static_cast<int>(capacity));
  std::atomic<int> gaveUpEarly{0};
  // Phase one: the main thread fills the deque; phase two: thieves drain it.
  std::barrier phase(thiefCount + 1);
  std::vector<std::thread> thieves;
  for (int thief = 0; thief < thiefCount; ++thief) {
    thieves.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        phase.arrive_and_wait();
        while (Node* node = deque.steal()) {
          ledger.take(*node);
        }
        if (!deque.empty()) {
          gaveUpEarly.fetch_add(1);
        }
        phase.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t slot = 0; slot < capacity; ++slot) {
      Node& node = ledger.prepare(round * static_cast<int>(capacity) + static_cast<int>(slot));
      EXPECT_TRUE(deque.push(node)) << "round " << round;
    }
    phase.arrive_and_wait();
    phase.arrive_and_wait();
  }
  for (std::thread& thief : thieves) {
    thief.join();
  }
  EXPECT_EQ(gaveUpEarly.load(), 0);
  ledger.expectEachTakenOnce();
}

}  // namespace
