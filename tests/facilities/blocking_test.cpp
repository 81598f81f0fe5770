// Work that blocks its thread, run off the workers: runBlocking.
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blocking_calls.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

TEST(RunBlocking, ReturnsWhatTheFunctionReturnedAndSeesWhatItDid) {
  facilities::forEachSchedule([] {
    // Plain data both ways: the call orders the task's writes before the
    // function and the function's before the return, which ThreadSanitizer checks.
    int before = 5;
    std::vector<int> written;
    EXPECT_EQ(10, runtime::runBlocking([&] {
                written.assign(3, 1);
                return 2 * before;
              }));
    EXPECT_EQ(3u, written.size());
    EXPECT_EQ("blocking", runtime::runBlocking([] { return std::string("blocking"); }));
    std::unique_ptr<int> unique = runtime::runBlocking([] { return std::make_unique<int>(7); });
    ASSERT_NE(nullptr, unique);
    EXPECT_EQ(7, *unique);
    // An lvalue function runs in place, not a copy of it.
    int calls = 0;
    auto count = [&calls] { ++calls; };
    runtime::runBlocking(count);
    runtime::runBlocking(count);
    EXPECT_EQ(2, calls);
    int& same = runtime::runBlocking([&]() -> int& { return before; });
    EXPECT_EQ(&before, &same);
    std::string source = "moved";
    std::string&& sameSource = runtime::runBlocking([&]() -> std::string&& { return std::move(source); });
    EXPECT_EQ(&source, &sameSource);
  });
}

struct Refusal {
  int code;
};

TEST(RunBlocking, RethrowsTheFunctionsExceptionWithItsType) {
  facilities::forEachSchedule([] {
    try {
      runtime::runBlocking([]() -> int { throw Refusal{7}; });
      ADD_FAILURE() << "runBlocking did not throw";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(7, refusal.code);
    }
    try {
      runtime::runBlocking([] { throw std::out_of_range("far"); });
      ADD_FAILURE() << "runBlocking did not throw";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ("far", error.what());
    }
    // The thread that ran them is still there for the next call.
    EXPECT_EQ(3, runtime::runBlocking([] { return 3; }));
  });
}

// Blocking calls wait at once, each on a thread of its own, until a task
// frees them all: with one worker that task runs only if no call holds the
// worker up.
TEST(RunBlocking, CallsBlockTogetherWhileTheWorkersRunOtherTasks) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "under schedule exploration the calling task runs the function itself";
  }
  constexpr int calls = 8;
  facilities::forEachSchedule([] {
    std::atomic<int> blocked{0};
    std::atomic<bool> released{false};
    std::atomic<int> sum{0};
    runtime::WaitGroup done;
    done.add(calls + 1);
    for (int i = 0; i < calls; ++i) {
      runtime::start([&, i] {
        sum.fetch_add(runtime::runBlocking([&] {
          blocked.fetch_add(1);
          released.wait(false);
          return i;
        }));
        done.done();
      });
    }
    runtime::start([&] {
      EXPECT_TRUE(facilities::eventually([&] { return blocked.load() == calls; }));
      released.store(true);
      released.notify_all();
      done.done();
    });
    done.wait();
    EXPECT_EQ(calls * (calls - 1) / 2, sum.load());
  });
}

// More calls at once than the pool has threads: the rest wait their turn.
TEST(RunBlocking, ManyCallsAtOnceEachGetTheirOwnValue) {
  constexpr int calls = 100;
  facilities::forEachSchedule(
      [] { EXPECT_EQ(calls * (calls - 1) / 2, facilities::sumOfBlockingCalls(calls, std::chrono::milliseconds(5))); },
      2);
}

TEST(RunBlocking, WorksOnAThreadThatIsNoTaskAndInsideBlockingWork) {
  int fromThread = 0;
  std::thread([&] { fromThread = runtime::runBlocking([] { return 4; }); }).join();
  EXPECT_EQ(4, fromThread);
  // A pool thread runs a nested call itself, so nesting never waits for a
  // free thread of the pool.
  EXPECT_EQ(6, runtime::runBlocking([] { return runtime::runBlocking([] { return 6; }); }));
}

}  // namespace
