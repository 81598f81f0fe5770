// Many tasks alive at once, all parked on a channel, then all released.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer = true;
#elif defined(__has_feature)
constexpr bool sanitizer = __has_feature(thread_sanitizer) || __has_feature(address_sanitizer);
#else
constexpr bool sanitizer = false;
#endif

// A thread per task costs an OS thread each; ThreadSanitizer keeps mappings
// of its own for every task and runs out of them near 10,000, and the leak
// checker's list of task stacks to scan grows slow to search long before
// 100,000; 32-bit builds have a tenth of the address space for stacks.
int taskCount() {
  if (facilities::threadPerTask) {
    return 200;
  }
  if (sanitizer) {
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

}  // namespace
