// Many tasks: alive at once, all parked on a channel, then all released;
// started before any of them runs, holding no stack until then; and started
// and ended by several tasks at once, over and over.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/collect.hpp"
#include "runtime/src/platform/sanitizers.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

#ifndef CONC_THREAD_PER_TASK
#include "runtime/src/platform/stack_pool.hpp"
#endif

namespace {

using runtime::detail::sanitizing;

// A thread per task costs an OS thread each; ThreadSanitizer keeps mappings
// of its own for every task and runs out of them near 10,000, and the leak
// checker's list of task stacks to scan grows slow to search long before
// 100,000; 32-bit builds have a tenth of the address space for stacks.
int taskCount() {
  if (facilities::threadPerTask) {
    return 200;
  }
  if (sanitizing) {
    return 1'000;
  }
  if (facilities::exploring || facilities::narrowAddresses) {
    return 10'000;
  }
  return 100'000;
}

TEST(TasksAtScale, EveryTaskParksAtOnceAndEveryOneFinishes) {
  const int tasks = taskCount();
  ASSERT_EQ(1, facilities::waitForLiveTasks(1));
  struct Shared {
    runtime::Channel<int> release{0};
    runtime::WaitGroup arrived;
    runtime::WaitGroup finished;
    std::atomic<int> releasedByClose{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->arrived.add(tasks);
  shared->finished.add(tasks);
  for (int i = 0; i < tasks; ++i) {
    runtime::start([shared] {
      shared->arrived.done();
      if (!shared->release.receive().has_value()) {
        shared->releasedByClose.fetch_add(1);
      }
      shared->finished.done();
    });
  }
  shared->arrived.wait();
  EXPECT_EQ(tasks + 1, runtime::liveTasks());
  shared->release.close();
  shared->finished.wait();
  EXPECT_EQ(tasks, shared->releasedByClose.load());
  EXPECT_EQ(1, facilities::waitForLiveTasks(1));
}

// Stacks that ended tasks gave back serve the next tasks, and so do those
// whose memory a collection gave back to the system; no two tasks alive at
// once share one.  Each task leaves its number all over a frame before it
// parks and finds it intact after: a stack handed out twice shows as
// another task's number, and one whose pages went back under a parked task
// as zeros.
TEST(TasksAtScale, StacksGivenBackAndCollectedServeTasksParkedAtOnce) {
  const int tasks = std::min(taskCount(), 2'000);
  ASSERT_EQ(1, facilities::waitForLiveTasks(1));
  for (bool collectFirst : {false, true, false}) {
    if (collectFirst) {
      runtime::collect();
    }
    runtime::Channel<int> release(0);
    runtime::WaitGroup arrived;
    runtime::WaitGroup finished;
    std::atomic<int> intact{0};
    arrived.add(tasks);
    finished.add(tasks);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([&, i] {
        volatile int frame[256];
        for (volatile int& word : frame) {
          word = i;
        }
        arrived.done();
        release.receive();
        if (std::all_of(std::begin(frame), std::end(frame), [i](int word) { return word == i; })) {
          intact.fetch_add(1);
        }
        finished.done();
      });
    }
    arrived.wait();
    release.close();
    finished.wait();
    EXPECT_EQ(tasks, intact.load()) << (collectFirst ? "after a collection" : "from the pool");
    EXPECT_EQ(1, facilities::waitForLiveTasks(1));
  }
}

// What a collection keeps of the stacks whose memory it gave back is a few
// records per slab, not one per stack: the heap left in use does not grow
// with the most stacks ever pooled at once.  A pool of its own, of the
// smallest stacks, so that no task's spare records blur the count.
TEST(TasksAtScale, GivingBackPooledStacksKeepsNoHeapForEachStack) {
#ifdef CONC_THREAD_PER_TASK
  GTEST_SKIP() << "a thread per task: the system gives each its stack";
#else
  if (sanitizing) {
    GTEST_SKIP() << "the sanitizers' allocator keeps its own books";
  }
  constexpr std::size_t stackCount = 4'000;
  auto heapInUse = [] {
    struct mallinfo2 heap = ::mallinfo2();
    return static_cast<long>(heap.uordblks + heap.hblkhd);
  };
  runtime::detail::StackPool pool(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  std::vector<runtime::detail::Stack> stacks(stackCount);
  for (runtime::detail::Stack& stack : stacks) {
    stack = pool.acquire();
  }
  for (const runtime::detail::Stack& stack : stacks) {
    pool.release(stack);
  }
  long before = heapInUse();
  pool.releaseAll();
  EXPECT_LT(heapInUse() - before, static_cast<long>(stackCount)) << "bytes kept for " << stackCount << " stacks";
#endif
}

// A task takes its stack when it first runs, and one that ends gives it
// back at once: tasks started faster than they run, each ending at once,
// share a few stacks instead of holding one each while they wait.
TEST(TasksAtScale, TasksWaitingForTheirFirstRunHoldNoStack) {
#ifdef CONC_THREAD_PER_TASK
  GTEST_SKIP() << "a thread per task: the system gives each its stack";
#else
  constexpr int tasks = 10'000;
  std::size_t stacksWhileWaiting = 0;
  runtime::WaitGroup driverEnded;
  driverEnded.add(1);
  runtime::start([&] {
    runtime::WaitGroup ended;
    ended.add(tasks);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([&ended] { ended.done(); });
    }
    stacksWhileWaiting = runtime::detail::StackPool::stacksInUse();
    ended.wait();
    driverEnded.done();
  });
  driverEnded.wait();
  EXPECT_LT(stacksWhileWaiting, std::size_t{tasks / 10});
#endif
}

// Several tasks on every worker start short tasks in batches and wait for
// each batch, so that tasks end on one worker while another takes their
// stacks from the pool for new ones: a stack given back before its task is
// off it shows here, as a crash or, under AddressSanitizer, a report.
// On one worker no task ends while another worker takes a stack, so a few
// batches show the rest; under ThreadSanitizer the full count there takes
// minutes.
int churnBatches() {
  if (facilities::threadPerTask || facilities::exploring || facilities::workerCount() == 1) {
    return 10;
  }
  // ThreadSanitizer looks for races, which a fifth of the churn shows as
  // well as the whole: the full count there takes a minute and more per run.
  if (runtime::detail::threadSanitizer) {
    return 20;
  }
  return sanitizing ? 50 : 200;
}

TEST(TasksAtScale, TasksStartAndEndByTheThousandOnEveryWorkerAtOnce) {
  constexpr int starters = 8;
  constexpr int batchSize = 25;
  const int batches = churnBatches();
  ASSERT_EQ(1, facilities::waitForLiveTasks(1));
  facilities::forEachSchedule(
      [batches] {
        struct Shared {
          runtime::WaitGroup startersDone;
          std::atomic<int> ran{0};
        };
        auto shared = std::make_shared<Shared>();
        shared->startersDone.add(starters);
        for (int starter = 0; starter < starters; ++starter) {
          runtime::start([shared, batches] {
            runtime::WaitGroup batch;
            for (int round = 0; round < batches; ++round) {
              batch.add(batchSize);
              for (int i = 0; i < batchSize; ++i) {
                runtime::start([shared, &batch] {
                  shared->ran.fetch_add(1, std::memory_order_relaxed);
                  batch.done();
                });
              }
              batch.wait();
            }
            shared->startersDone.done();
          });
        }
        shared->startersDone.wait();
        EXPECT_EQ(starters * batches * batchSize, shared->ran.load());
        // Every task started here has ended: only the main task is left.
        EXPECT_EQ(1, facilities::waitForLiveTasks(1));
      },
      3);
}

}  // namespace
