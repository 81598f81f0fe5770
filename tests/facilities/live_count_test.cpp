// The count of live tasks, kept in a slot per thread: a read while tasks
// start on one thread and end on another never counts an end without its
// start.  A fault shows as a count below the tasks live throughout the read.
#include "runtime/src/live_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using runtime::detail::LiveCount;

int scaled(int nativeCount) { return nativeCount / CONC_TEST_SLOWNESS; }

// One task at a time is started on one thread and ended on another, as a
// stolen task is; a third thread reads all along.  Only the main task is
// live throughout every read (any task may be live at some moment of a
// long one, which is no fault).
TEST(LiveCount, AReadWhileTasksMoveBetweenThreadsNeverMissesAStartWhoseEndItSaw) {
  LiveCount live;
  const int tasks = scaled(100000);
  std::atomic<int> handedOver{0};
  std::atomic<int> ended{0};
  std::thread starter([&] {
    for (int task = 1; task <= tasks; ++task) {
      live.started();
      handedOver.store(task, std::memory_order_release);
      while (ended.load(std::memory_order_acquire) != task) {
        std::this_thread::yield();  // the three threads may share a processor
      }
    }
  });
  std::thread ender([&] {
    for (int task = 1; task <= tasks; ++task) {
      while (handedOver.load(std::memory_order_acquire) != task) {
        std::this_thread::yield();
      }
      live.ended();
      ended.store(task, std::memory_order_release);
    }
  });
  int fewest = 1;
  while (ended.load() < tasks) {
    fewest = std::min(fewest, live.count());
    std::this_thread::yield();
  }
  starter.join();
  ender.join();
  EXPECT_EQ(1, fewest);
  EXPECT_EQ(1, live.count());
}

}  // namespace
