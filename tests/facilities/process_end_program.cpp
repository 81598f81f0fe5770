// Returns from main while tasks still run, block and sleep: the process must
// end at once, with status 0 and nothing on standard error.
#include <chrono>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/print.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

int main() {
  auto underway = std::make_shared<runtime::WaitGroup>();
  underway->add(3);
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
    runtime::sleepFor(std::chrono::hours(1));
  });
  underway->wait();
  runtime::print("main returns with %d tasks live\n", runtime::liveTasks());
  return 0;
}
