// Exercises the task runtime and reports what it saw in five lines.  Every
// number but the task count is fixed: a wrong one points at the facility that
// produced it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/collect.hpp"
#include "runtime/print.hpp"
#include "runtime/scope_exit.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

namespace {

using Counter = std::atomic<std::int64_t>;
static_assert(Counter::is_always_lock_free, "the counter must be one lock-free word");

constexpr int workers = 8;
constexpr int iterations = 10000;
constexpr int yieldEvery = 2500;
constexpr std::int64_t want = std::int64_t{workers} * iterations;
constexpr std::chrono::nanoseconds timerDelay = std::chrono::milliseconds(50);

void runWorker(Counter& counter, runtime::WaitGroup& pending, runtime::Channel<std::int64_t>& results) {
  runtime::ScopeExit signalDone([&] { pending.done(); });
  std::int64_t local = 0;
  for (int j = 0; j < iterations; ++j) {
    local += std::int64_t{j};
    counter.fetch_add(1);
    if (j % yieldEvery == 0) {
      runtime::yield();
    }
  }
  results.send(local);
}

void closeResults(runtime::WaitGroup& pending, runtime::Channel<std::int64_t>& results) {
  pending.wait();
  results.close();
}

void fireTimer(runtime::Channel<std::string>& fired) {
  runtime::sleepFor(timerDelay);
  fired.send("timer fired");
}

}  // namespace

int main() {
  // Phase 1: start the workers and the closer.
  auto counter = std::make_shared<Counter>(0);
  auto pending = std::make_shared<runtime::WaitGroup>();
  auto results = std::make_shared<runtime::Channel<std::int64_t>>(workers);
  for (int i = 0; i < workers; ++i) {
    pending->add(1);
    runtime::start([counter, pending, results] { runWorker(*counter, *pending, *results); });
  }
  runtime::start([pending, results] { closeResults(*pending, *results); });

  // Phase 2: drain and tally.
  std::int64_t sum = 0;
  for (std::int64_t total : *results) {
    sum += total;
  }
  runtime::print("workers=%d  atomic counter=%d (want %d)\n", workers, counter->load(), want);
  runtime::print("sum of per-worker totals=%d\n", sum);

  // Phase 3: the timer hands one line over a rendezvous.
  auto fired = std::make_shared<runtime::Channel<std::string>>(0);
  runtime::start([fired] { fireTimer(*fired); });
  runtime::print("%s\n", fired->receive().value_or(""));

  // Phase 4: collect, then count the tasks that still exist.
  runtime::collect();
  runtime::print("goroutines now: %d\n", runtime::liveTasks());

  // Phase 5: close; returning ends the process whatever other tasks do.
  runtime::print("concurrency OK\n");
}
