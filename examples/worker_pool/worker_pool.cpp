// A pool of workers squares numbers until it is told to stop.  The workers
// are a task group: each waits for a job or the group's stop request,
// whichever comes first, and the group's wait keeps them inside main.  The
// feeder is a task of its own, whose join handle says how many jobs it fed.
#include <chrono>
#include <cstdint>
#include <runtime/channel.hpp>
#include <runtime/print.hpp>
#include <runtime/select.hpp>
#include <runtime/task.hpp>
#include <runtime/task_group.hpp>
#include <stop_token>

int main() {
  constexpr int workers = 4;
  constexpr int jobs = 100;
  runtime::Channel<std::int64_t> work(workers);
  runtime::Channel<std::int64_t> results(0);
  runtime::TaskGroup pool;

  for (int i = 0; i < workers; ++i) {
    pool.start([&](std::stop_token stop) {
      for (;;) {
        runtime::Receive job(work);
        runtime::Stopped stoppedWaiting(stop);
        if (runtime::select(job, stoppedWaiting) == 1) {
          return;
        }
        runtime::Send square(results, *job.value * *job.value);
        runtime::Stopped stoppedSending(stop);
        if (runtime::select(square, stoppedSending) == 1) {
          return;
        }
      }
    });
  }
  runtime::JoinHandle<int> feeder = runtime::start([&] {
    int fed = 0;
    for (int number = 1; number <= jobs; ++number, ++fed) {
      work.send(number);
    }
    return fed;
  });

  std::int64_t sum = 0;
  for (int i = 0; i < jobs; ++i) {
    runtime::Receive result(results);
    if (runtime::select(result, runtime::Deadline(std::chrono::seconds(5))) == 1) {
      runtime::print("the workers are stuck\n");
      pool.requestStop();
      return 1;
    }
    sum += *result.value;
  }
  int fed = feeder.join();
  pool.requestStop();
  pool.wait();
  runtime::print("sum of the squares of 1 to %d: %d\n", fed, sum);
}
