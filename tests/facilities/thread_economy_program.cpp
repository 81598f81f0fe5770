// Runs work that keeps every processor busy, with "one" as its argument on a
// single processor, and reports how many worker threads the runtime started:
// at most one per processor besides the main thread, and none on one
// processor.  With "retry", started under a limit on processes that refuses
// every thread, it runs the work, raises its own limit as far as it may, and
// runs the work again: a later demand must try again and get a thread.  With
// "blocking", started under a limit on processes, it makes calls of
// runBlocking, first from the main task alone and then from many tasks at
// once, and reports the pool's threads, whether the first call ran on the
// main thread, and the sum of what the calls returned.  Threads are counted
// from /proc by the name the runtime gives them, so that a sanitizer's or an
// emulator's own threads do not count.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "blocking_calls.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/print.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

namespace {

int threadsNamed(std::string_view wanted) {
  int threads = 0;
  if (DIR* directory = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(directory)) {
      std::ifstream nameFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (entry->d_name[0] != '.' && std::getline(nameFile, name) && name == wanted) {
        ++threads;
      }
    }
    ::closedir(directory);
  }
  return threads;
}

int workerThreads() { return threadsNamed("conc-worker"); }

// Spinning, yielding, handing values over and sleeping, from many tasks at
// once: every kind of demand for another worker.
void keepEveryProcessorBusy() {
  constexpr int pairs = 16;
  auto finished = std::make_shared<runtime::WaitGroup>();
  finished->add(2 * pairs);
  for (int pair = 0; pair < pairs; ++pair) {
    auto channel = std::make_shared<runtime::Channel<int>>(0);
    runtime::start([finished, channel] {
      for (int i = 0; i < 2000; ++i) {
        channel->send(i);
      }
      finished->done();
    });
    runtime::start([finished, channel] {
      for (int i = 0; i < 2000; ++i) {
        channel->receive();
        if (i % 100 == 0) {
          runtime::yield();
          runtime::sleepFor(std::chrono::microseconds(100));
        }
      }
      finished->done();
    });
  }
  finished->wait();
}

// The first call comes before any task could have started a worker, so it
// gets the one thread a limit of two processes leaves; under a limit of one
// it gets none and runs on the main thread.  The calls that follow outnumber
// the threads the limit allows and wait for the one there is, if any.
void runBlockingWhileRefused() {
  pid_t firstRanOn = runtime::runBlocking([] { return ::gettid(); });
  constexpr int calls = 16;
  int sum = facilities::sumOfBlockingCalls(calls, std::chrono::milliseconds(1));
  runtime::print("blocking threads=%d first call on the main thread=%d sum=%d want=%d\n", threadsNamed("conc-blocking"),
                 firstRanOn == ::getpid() ? 1 : 0, sum, calls * (calls - 1) / 2);
}

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount > 1 && std::string_view(arguments[1]) == "blocking") {
    runBlockingWhileRefused();
    return 0;
  }
  if (argumentCount > 1 && std::string_view(arguments[1]) == "one") {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  cpu_set_t processors;
  ::sched_getaffinity(0, sizeof processors, &processors);
  keepEveryProcessorBusy();
  if (argumentCount > 1 && std::string_view(arguments[1]) == "retry") {
    int whileRefused = workerThreads();
    rlimit processes{};
    ::getrlimit(RLIMIT_NPROC, &processes);
    processes.rlim_cur = processes.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &processes);
    // A started thread names itself once it first runs, which on a loaded
    // machine may be after the work it was started for is done: more work
    // gives it the time, and a runtime that never tries again fails anyway.
    for (int round = 0; round < 100 && (round == 0 || workerThreads() == 0); ++round) {
      keepEveryProcessorBusy();
    }
    runtime::print("processors=%d threads while refused=%d once allowed=%d\n", CPU_COUNT(&processors), whileRefused,
                   workerThreads());
    return 0;
  }
  runtime::print("processors=%d added threads=%d\n", CPU_COUNT(&processors), workerThreads());
  return 0;
}
