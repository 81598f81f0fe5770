// A pool of workers squares numbers until it is told to stop.  Each worker
// waits for a job or the stop signal, whichever comes first, and gives up a
// result that nobody collects within a second.
#include <chrono>
#include <cstdint>
#include <runtime/channel.hpp>
#include <runtime/print.hpp>
#include <runtime/scope_exit.hpp>
#include <runtime/select.hpp>
#include <runtime/task.hpp>
#include <runtime/wait_group.hpp>

int main() {
  constexpr int workers = 4;
  constexpr int jobs = 100;
  runtime::Channel<std::int64_t> work(workers);
  runtime::Channel<std::int64_t> results(0);
  runtime::Channel<bool> stop(0);  // closed to stop every worker at once
  runtime::WaitGroup running;

  running.add(workers);
  for (int i = 0; i < workers; ++i) {
    runtime::start([&] {
      runtime::ScopeExit leaving([&] { running.done(); });
      for (;;) {
        runtime::Receive job(work);
        runtime::Receive stopped(stop);
        if (runtime::select(job, stopped) == 1) {
          return;
        }
        std::int64_t square = *job.value * *job.value;
        if (results.sendFor(square, std::chrono::seconds(1)) == runtime::SendResult::timedOut) {
          runtime::print("nobody took the square of %d\n", *job.value);
        }
      }
    });
  }
  runtime::start([&] {
    for (int number = 1; number <= jobs; ++number) {
      work.send(number);
    }
  });

  std::int64_t sum = 0;
  for (int i = 0; i < jobs; ++i) {
    runtime::Receive result(results);
    if (runtime::select(result, runtime::Deadline(std::chrono::seconds(5))) == 1) {
      runtime::print("the workers are stuck\n");
      return 1;
    }
    sum += *result.value;
  }
  stop.close();
  running.wait();
  runtime::print("sum of the squares of 1 to %d: %d\n", jobs, sum);
}
