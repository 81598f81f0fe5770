// Returns from main while tasks still run, block and sleep: the process must
// end at once, with status 0 and nothing on standard error.  One task sleeps
// the longest sleep there is; it must still be asleep when main returns.
#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/print.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

int main() {
  auto underway = std::make_shared<runtime::WaitGroup>();
  underway->add(4);
  runtime::start([underway] {
    underway->done();
    for (;;) {
      runtime::yield();
    }
  });
  auto nobodySends = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([underway, nobodySends] {
    underway->done();
    nobodySends->receive();
  });
  runtime::start([underway] {
    underway->done();
    // An hour at a time, so that it is still live after schedule
    // exploration's virtual time has passed an hour.
    for (;;) {
      runtime::sleepFor(std::chrono::hours(1));
    }
  });
  auto longestSleepEnded = std::make_shared<std::atomic<bool>>(false);
  runtime::start([underway, longestSleepEnded] {
    underway->done();
    runtime::sleepFor(std::chrono::nanoseconds::max());
    longestSleepEnded->store(true);
  });
  underway->wait();
  // Long enough for a sleep that overflowed into the past to have ended.
  runtime::sleepFor(std::chrono::milliseconds(300));
  runtime::print("main returns with %d tasks live; the longest sleep %s\n", runtime::liveTasks(),
                 longestSleepEnded->load() ? "ended" : "goes on");
  return 0;
}
