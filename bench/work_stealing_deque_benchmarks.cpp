// What a worker's own run queue costs: the owner's push and pop with nobody
// stealing, a steal with nobody racing, and the owner's push and pop while a
// thief on another thread keeps stealing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "runtime/src/work_stealing_deque.hpp"

namespace {

struct Node {
  int id = 0;
};

using Deque = runtime::detail::WorkStealingDeque<Node, 256>;

void ownerPushPop(benchmark::State& state) {
  Deque deque;
  Node node;
  for (auto _ : state) {
    deque.push(node);
    benchmark::DoNotOptimize(deque.pop());
  }
}
BENCHMARK(ownerPushPop);

void pushThenSteal(benchmark::State& state) {
  Deque deque;
  Node node;
  for (auto _ : state) {
    deque.push(node);
    benchmark::DoNotOptimize(deque.steal());
  }
}
BENCHMARK(pushThenSteal);

// Bursts of eight, as a task that starts several others; a thief takes the
// oldest while the owner works through the newest.
void ownerPushPopUnderAThief(benchmark::State& state) {
  Deque deque;
  Node nodes[8];
  std::atomic<bool> stop{false};
  std::atomic<long> stolen{0};
  std::thread thief([&] {
    long count = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (deque.steal() != nullptr) {
        ++count;
      }
    }
    stolen.store(count);
  });
  for (auto _ : state) {
    for (Node& node : nodes) {
      deque.push(node);
    }
    for (int popped = 0; popped < 8; ++popped) {
      benchmark::DoNotOptimize(deque.pop());
    }
  }
  stop.store(true);
  thief.join();
  state.SetItemsProcessed(state.iterations() * 8);
  state.counters["stolen"] = benchmark::Counter(static_cast<double>(stolen.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ownerPushPopUnderAThief)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
