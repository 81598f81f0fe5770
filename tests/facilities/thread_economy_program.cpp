// Runs work that keeps every processor busy, with "one" as its argument on a
// single processor, and reports how many threads the process gained: the
// lightweight layer may add at most one per processor besides the main
// thread, and none on one processor.  Counted from /proc, so that an
// emulator's own threads, there before the runtime, do not count.
#include <dirent.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "runtime/channel.hpp"
#include "runtime/print.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

namespace {

int threadsOfThisProcess() {
  int threads = 0;
  if (DIR* directory = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(directory)) {
      threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(directory);
  }
  return threads;
}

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

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount > 1 && std::string_view(arguments[1]) == "one") {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  cpu_set_t processors;
  ::sched_getaffinity(0, sizeof processors, &processors);
  int before = threadsOfThisProcess();
  keepEveryProcessorBusy();
  runtime::print("processors=%d added threads=%d\n", CPU_COUNT(&processors), threadsOfThisProcess() - before);
  return 0;
}
