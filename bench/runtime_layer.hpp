#pragma once
// The benchmarks' view of our task runtime.  Both of its task layers (the
// lightweight one and the thread-per-task one) have this same API, so one
// adapter serves both; which one is measured is decided at link time.

#include <utility>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

struct TaskLayer {
  template <class T>
  using Channel = runtime::Channel<T>;
  using WaitGroup = runtime::WaitGroup;
  using Mutex = runtime::Mutex;

  // Our runtime takes its worker count from the CPU affinity mask: one
  // worker is a matter of running the process under `taskset -c 0`.
  class Session {
   public:
    explicit Session(int /*workerThreads*/) {}
  };

  template <class Body>
  static void start(Body&& body) {
    runtime::start(std::forward<Body>(body));
  }

  // Starts body() and waits for it to end, for the value it returns.
  template <class Body>
  static auto startAndJoin(Body&& body) {
    return runtime::start(std::forward<Body>(body)).join();
  }

  static void yield() { runtime::yield(); }
};
