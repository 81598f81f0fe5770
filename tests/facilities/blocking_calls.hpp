#pragma once
// Many tasks at once, each making one call of runBlocking that holds its pool
// thread for `each`: more calls than the pool may have threads, so that some
// wait for a thread to come free.  Returns the sum of what the calls
// returned, the numbers 0 to calls - 1, once every task has its value.
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

namespace facilities {

inline int sumOfBlockingCalls(int calls, std::chrono::milliseconds each) {
  std::atomic<int> sum{0};
  runtime::WaitGroup done;
  done.add(calls);
  for (int i = 0; i < calls; ++i) {
    runtime::start([&, i] {
      sum.fetch_add(runtime::runBlocking([i, each] {
        std::this_thread::sleep_for(each);
        return i;
      }));
      done.done();
    });
  }
  done.wait();
  return sum.load();
}

}  // namespace facilities
