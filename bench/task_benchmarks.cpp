// Task benchmarks, written once over TaskLayer: runtime_layer.hpp (our
// lightweight or thread-per-task layer, whichever is linked) or
// fiber_layer.hpp (Boost.Fiber).
//
// Every measured interaction is between tasks: the benchmark loop itself runs
// inside a started driver task, and the main thread only waits for it.  The
// one exception, main_round_trip, measures the main task's own hand-offs,
// since the program's phases pay them.
//
//   bench-runtime [--workers=N] [google benchmark flags]   the benchmarks
//   bench-runtime --scale=N                               N tasks alive at once, one JSON line
//   bench-runtime --floor=N                               the least N tasks alive at once can cost, one JSON line
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifdef BENCH_ON_BOOST_FIBER
#include "fiber_layer.hpp"
#else
#include <sys/resource.h>
#include <sys/socket.h>

#include <stop_token>

#include "runtime/listener.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"
#include "runtime_layer.hpp"
#endif

namespace {

using Channel = TaskLayer::Channel<std::int64_t>;
using WaitGroup = TaskLayer::WaitGroup;

// Runs body() in a started task and waits for it to end.
template <class Body>
void runInTask(Body body) {
  WaitGroup ended;
  ended.add(1);
  TaskLayer::start([&] {
    body();
    ended.done();
  });
  ended.wait();
}

// A field of /proc/self/status, in KiB.
std::int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::atoll(line.c_str() + length + 1);
    }
  }
  return -1;
}

// One iteration: the driver yields once and its partner once, two switches.
void yieldSwitch(benchmark::State& state) {
  runInTask([&] {
    std::atomic<bool> stop{false};
    WaitGroup partnerEnded;
    partnerEnded.add(1);
    TaskLayer::start([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        TaskLayer::yield();
      }
      partnerEnded.done();
    });
    for (auto _ : state) {
      TaskLayer::yield();
    }
    stop.store(true, std::memory_order_relaxed);
    partnerEnded.wait();
  });
  state.SetItemsProcessed(state.iterations() * 2);
}

// Tasks are started in batches and waited for, so that the ones not yet run
// cannot pile up without bound.
void startAndEnd(benchmark::State& state) {
  constexpr int batch = 64;
  runInTask([&] {
    WaitGroup ended;
    int started = 0;
    for (auto _ : state) {
      ended.add(1);
      TaskLayer::start([&ended] { ended.done(); });
      if (++started == batch) {
        ended.wait();
        started = 0;
      }
    }
    ended.wait();
  });
  state.SetItemsProcessed(state.iterations());
}

// Unbatched, unlike startAndEnd: the driver waits for each task before it
// starts the next, which is how a task's value is usually wanted.
void startAndJoin(benchmark::State& state) {
  runInTask([&] {
    std::int64_t sum = 0;
    for (auto _ : state) {
      sum += TaskLayer::startAndJoin([] { return std::int64_t{42}; });
    }
    if (sum != 42 * static_cast<std::int64_t>(state.iterations())) {
      state.SkipWithError("a join lost its value");
    }
  });
  state.SetItemsProcessed(state.iterations());
}

// One iteration: 8 tasks each take one lock 1,000 times to increment one
// counter, nothing else inside; one operation is one increment.
void mutexContention(benchmark::State& state) {
  constexpr int contenders = 8;
  constexpr int incrementsEach = 1000;
  runInTask([&] {
    for (auto _ : state) {
      TaskLayer::Mutex mutex;
      std::int64_t counter = 0;
      WaitGroup ended;
      ended.add(contenders);
      for (int c = 0; c < contenders; ++c) {
        TaskLayer::start([&] {
          for (int i = 0; i < incrementsEach; ++i) {
            std::lock_guard hold(mutex);
            ++counter;
          }
          ended.done();
        });
      }
      ended.wait();
      if (counter != contenders * incrementsEach) {
        state.SkipWithError("the mutex let increments through at once");
        break;
      }
    }
  });
  state.SetItemsProcessed(state.iterations() * contenders * incrementsEach);
}

// The calling task sends on one rendezvous channel and a started echo task
// sends the value back on another, which receiveEcho(pong) takes.
template <class ReceiveEcho>
void roundTrips(benchmark::State& state, ReceiveEcho receiveEcho) {
  Channel ping(0);
  Channel pong(0);
  WaitGroup echoEnded;
  echoEnded.add(1);
  TaskLayer::start([&] {
    while (auto value = ping.receive()) {
      pong.send(*value);
    }
    echoEnded.done();
  });
  std::int64_t value = 0;
  for (auto _ : state) {
    ping.send(value);
    value = receiveEcho(pong) + 1;
  }
  benchmark::DoNotOptimize(value);
  ping.close();
  echoEnded.wait();
  state.SetItemsProcessed(state.iterations());
}

std::int64_t receivePlainly(Channel& channel) { return *channel.receive(); }

void unbufferedRoundTrip(benchmark::State& state) {
  runInTask([&] { roundTrips(state, receivePlainly); });
}

// Google Benchmark calls this on the main thread, so the main task drives.
void mainRoundTrip(benchmark::State& state) { roundTrips(state, receivePlainly); }

// The driver sends to itself on a channel of capacity 1 and takes the value
// back: the yardstick for a select whose first case is ready.
void sendThenReceive(benchmark::State& state) {
  runInTask([&] {
    Channel values(1);
    std::int64_t value = 0;
    for (auto _ : state) {
      values.send(value);
      value = *values.receive() + 1;
    }
    benchmark::DoNotOptimize(value);
  });
  state.SetItemsProcessed(state.iterations());
}

#ifndef BENCH_ON_BOOST_FIBER
// As sendThenReceive, but taken with a select whose first case is ready and
// whose second never is.
void sendThenSelectReady(benchmark::State& state) {
  runInTask([&] {
    Channel values(1);
    Channel never(1);
    std::int64_t value = 0;
    for (auto _ : state) {
      values.send(value);
      runtime::Receive ready(values);
      runtime::Receive idle(never);
      runtime::select(ready, idle);
      value = *ready.value + 1;
    }
    benchmark::DoNotOptimize(value);
  });
  state.SetItemsProcessed(state.iterations());
}

// As unbufferedRoundTrip, but the driver waits for the echo in a two-case
// select, blocked until the echo's send wakes it.
void selectRoundTrip(benchmark::State& state) {
  runInTask([&] {
    Channel never(0);
    roundTrips(state, [&](Channel& pong) {
      runtime::Receive echo(pong);
      runtime::Receive idle(never);
      runtime::select(echo, idle);
      return *echo.value;
    });
  });
}
#endif

#ifndef BENCH_ON_BOOST_FIBER
// One iteration: 10,000 tasks park on one stop token, a third each in a read
// of an empty connection, an accept on a listener no client calls, and a
// channel receive; then one request_stop().  Only the time from the request
// until the last task has ended counts.  Each reader has a connection of its
// own, as a server's tasks do; the acceptors share one listener, as a pool
// of acceptors does.  The descriptors are made once, outside every
// iteration: a stopped call leaves its descriptor as it was.
void stopEndsParkedTasks(benchmark::State& state) {
  constexpr int tasks = 10000;
  constexpr int readers = tasks - 2 * (tasks / 3);
  // Two descriptors per reader pass the usual soft limit of 1,024.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> descriptors;
  std::vector<int> readEnds;
  for (int i = 0; i < readers; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      state.SkipWithError("socketpair failed: too few descriptors allowed?");
      break;
    }
    descriptors.insert(descriptors.end(), {pair[0], pair[1]});
    readEnds.push_back(pair[0]);
  }
  int listener = runtime::listen("127.0.0.1", 0);
  if (listener < 0) {
    state.SkipWithError("listen on loopback failed");
  } else {
    descriptors.push_back(listener);
  }
  runInTask([&] {
    Channel never(0);
    for (auto _ : state) {
      if (static_cast<int>(readEnds.size()) != readers || listener < 0) {
        break;
      }
      std::stop_source stopSource;
      const std::stop_token stop = stopSource.get_token();
      std::atomic<int> stopped{0};
      WaitGroup started;
      WaitGroup ended;
      started.add(tasks);
      ended.add(tasks);
      auto park = [&](auto wait) {
        TaskLayer::start([&, wait] {
          started.done();
          stopped.fetch_add(wait() ? 1 : 0, std::memory_order_relaxed);
          ended.done();
        });
      };
      for (int fd : readEnds) {
        park([fd, &stop] {
          char byte;
          return runtime::read(fd, &byte, 1, stop) < 0 && runtime::lastError() == ECANCELED;
        });
      }
      for (int i = readers; i < tasks; i += 2) {
        park([listener, &stop] {
          return runtime::accept(listener, nullptr, nullptr, stop) < 0 && runtime::lastError() == ECANCELED;
        });
        park([&never, &stop] { return never.receive(stop).status == runtime::ReceiveStatus::stopped; });
      }
      started.wait();
      // Between started.done() and its wait a task is not yet parked; this
      // gives the last ones ample time to get there, outside the timing.
      runtime::sleepFor(std::chrono::milliseconds(20));
      auto begin = std::chrono::steady_clock::now();
      stopSource.request_stop();
      ended.wait();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      if (stopped.load() != tasks) {
        state.SkipWithError("a parked task ended otherwise than by the stop");
        break;
      }
    }
  });
  for (int fd : descriptors) {
    runtime::closeDescriptor(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// One iteration: 8 producers send 1,000 values each into a capacity-8
// channel that the driver drains until a closer task closes it.
void fanIn(benchmark::State& state) {
  constexpr int producers = 8;
  constexpr int valuesEach = 1000;
  constexpr std::int64_t wantSum = std::int64_t{producers} * valuesEach * (valuesEach - 1) / 2;
  runInTask([&] {
    for (auto _ : state) {
      Channel values(8);
      WaitGroup producing;
      WaitGroup closerEnded;
      producing.add(producers);
      closerEnded.add(1);
      for (int p = 0; p < producers; ++p) {
        TaskLayer::start([&] {
          for (int i = 0; i < valuesEach; ++i) {
            values.send(i);
          }
          producing.done();
        });
      }
      TaskLayer::start([&] {
        producing.wait();
        values.close();
        closerEnded.done();
      });
      std::int64_t sum = 0;
      while (auto value = values.receive()) {
        sum += *value;
      }
      closerEnded.wait();
      if (sum != wantSum) {
        state.SkipWithError("fan-in lost values");
        break;
      }
    }
  });
  state.SetItemsProcessed(state.iterations() * producers * valuesEach);
}

// One iteration: 10,000 tasks started, each calls done(), the driver's wait
// returns.
void waitGroupOverTasks(benchmark::State& state) {
  constexpr int tasks = 10000;
  runInTask([&] {
    for (auto _ : state) {
      WaitGroup all;
      all.add(tasks);
      for (int i = 0; i < tasks; ++i) {
        TaskLayer::start([&all] { all.done(); });
      }
      all.wait();
    }
  });
  state.SetItemsProcessed(state.iterations());
}

// A node starts ten children on one rendezvous channel and sends the sum of
// what they send; a leaf sends its own number.
void skynetNode(Channel& parent, std::int64_t number, std::int64_t leaves) {
  if (leaves == 1) {
    parent.send(number);
    return;
  }
  constexpr int width = 10;
  Channel sums(0);
  std::int64_t childLeaves = leaves / width;
  for (int i = 0; i < width; ++i) {
    std::int64_t childNumber = number + i * childLeaves;
    TaskLayer::start([&sums, childNumber, childLeaves] { skynetNode(sums, childNumber, childLeaves); });
  }
  std::int64_t sum = 0;
  for (int i = 0; i < width; ++i) {
    sum += *sums.receive();
  }
  parent.send(sum);
}

void skynet(benchmark::State& state) {
  const std::int64_t leaves = state.range(0);
  const std::int64_t wantSum = leaves * (leaves - 1) / 2;
  runInTask([&] {
    for (auto _ : state) {
      Channel result(0);
      TaskLayer::start([&] { skynetNode(result, 0, leaves); });
      if (*result.receive() != wantSum) {
        state.SkipWithError("skynet sum is wrong");
        break;
      }
    }
  });
  state.SetItemsProcessed(state.iterations());
  // Run it in a process of its own: the peak covers the whole process.
  state.counters["peak_kib"] = static_cast<double>(statusKiB("VmHWM"));
}

// Arithmetic that the compiler cannot fold away, since each step needs the
// one before.  The Tokio program computes the same, step for step.
std::uint64_t compute(std::uint64_t seed, std::int64_t steps) {
  std::uint64_t value = seed;
  for (std::int64_t i = 0; i < steps; ++i) {
    value = value * 6364136223846793005u + 1442695040888963407u;
    value ^= value >> 29;
  }
  return value;
}

// About 3 ms here: long enough that starting and joining cost next to
// nothing, short enough that a one-worker fork-join of one share per CPU
// takes a few hundredths of a second.
std::uint64_t computeShare(std::int64_t share) {
  constexpr std::int64_t stepsPerShare = 2000000;
  return compute(static_cast<std::uint64_t>(share) + 1, stepsPerShare);
}

// One iteration: the driver starts shares − 1 tasks that each compute one
// share, computes the last share itself and waits for them all.  With one
// share per CPU, all workers can at best be that many times faster than one.
void forkJoin(benchmark::State& state) {
  const auto shares = static_cast<int>(state.range(0));
  std::uint64_t wantSum = 0;
  for (int share = 0; share < shares; ++share) {
    wantSum += computeShare(share);
  }
  runInTask([&] {
    std::vector<std::uint64_t> results(static_cast<std::size_t>(shares));
    for (auto _ : state) {
      std::fill(results.begin(), results.end(), 0);
      WaitGroup joined;
      joined.add(shares - 1);
      for (int share = 1; share < shares; ++share) {
        TaskLayer::start([&results, &joined, share] {
          results[static_cast<std::size_t>(share)] = computeShare(share);
          joined.done();
        });
      }
      results[0] = computeShare(0);
      joined.wait();
      std::uint64_t sum = 0;
      for (std::uint64_t result : results) {
        sum += result;
      }
      if (sum != wantSum) {
        state.SkipWithError("a fork-join lost a share");
        break;
      }
    }
  });
  state.SetItemsProcessed(state.iterations());
}

// One iteration: the driver starts one task and computes for 20 ms without a
// scheduling point; the time counted is from just before the start to the
// moment the started task begins.  Only another worker can run it meanwhile.
void stranding(benchmark::State& state) {
  constexpr auto starterComputes = std::chrono::milliseconds(20);
  runInTask([&] {
    for (auto _ : state) {
      WaitGroup ended;
      ended.add(1);
      std::chrono::steady_clock::time_point began;
      auto start = std::chrono::steady_clock::now();
      TaskLayer::start([&] {
        began = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(computeShare(1));
        ended.done();
      });
      std::uint64_t value = 0;
      while (std::chrono::steady_clock::now() - start < starterComputes) {
        value = compute(value, 1000);
      }
      benchmark::DoNotOptimize(value);
      ended.wait();
      state.SetIterationTime(std::chrono::duration<double>(began - start).count());
    }
  });
  state.SetItemsProcessed(state.iterations());
}

#ifdef BENCH_THREAD_PER_TASK
constexpr std::int64_t mostSkynetLeaves = 10000;  // a million OS threads is no benchmark
#else
constexpr std::int64_t mostSkynetLeaves = 1000000;
#endif

void registerBenchmarks() {
  benchmark::RegisterBenchmark("yield_switch", yieldSwitch)->UseRealTime();
  benchmark::RegisterBenchmark("start_and_end", startAndEnd)->UseRealTime();
  benchmark::RegisterBenchmark("start_and_join", startAndJoin)->UseRealTime();
  benchmark::RegisterBenchmark("unbuffered_round_trip", unbufferedRoundTrip)->UseRealTime();
  benchmark::RegisterBenchmark("main_round_trip", mainRoundTrip)->UseRealTime();

  benchmark::RegisterBenchmark("send_then_receive", sendThenReceive)->UseRealTime();
#ifndef BENCH_ON_BOOST_FIBER  // Boost.Fiber has no select
  benchmark::RegisterBenchmark("send_then_select_ready", sendThenSelectReady)->UseRealTime();
  benchmark::RegisterBenchmark("select_round_trip", selectRoundTrip)->UseRealTime();
#endif
  benchmark::RegisterBenchmark("fan_in", fanIn)->UseRealTime();
  benchmark::RegisterBenchmark("mutex_contention", mutexContention)->UseRealTime();
  benchmark::RegisterBenchmark("wait_group_10000", waitGroupOverTasks)->UseRealTime();
#ifndef BENCH_ON_BOOST_FIBER  // Boost.Fiber has no stop tokens
  benchmark::RegisterBenchmark("stop_parked_10000", stopEndsParkedTasks)->UseManualTime();
#endif
  auto* skynetRuns = benchmark::RegisterBenchmark("skynet", skynet)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (std::int64_t leaves = 10000; leaves <= mostSkynetLeaves; leaves *= 100) {
    skynetRuns->Arg(leaves);
  }
  // bench/run names the share count (its CPU count) as fork_join/N, and may
  // run the executable pinned to one CPU: every count up to the CPUs
  // configured, whatever the affinity mask, is there to be chosen.
  benchmark::RegisterBenchmark("fork_join", forkJoin)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->DenseRange(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)));
  // One start per repetition: each is a measurement of its own, of which the
  // report takes the median.
  benchmark::RegisterBenchmark("stranding", stranding)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
}

// N tasks alive at once: each parks on one channel, and once all have started
// the channel is closed, which releases them all.  Run in a fresh process per
// N, so that the peak belongs to that N alone.
int runScale(std::int64_t tasks) {
  // The first clock read maps the C library's page of it and the vDSO's
  // data, which are this benchmark's, not the tasks': read before the
  // baseline, they stay out of the memory per task.
  benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  std::int64_t residentBefore = statusKiB("VmRSS");
  double seconds = 0;
  runInTask([&] {
    auto begin = std::chrono::steady_clock::now();
    Channel gate(0);
    WaitGroup started;
    WaitGroup ended;
    started.add(static_cast<int>(tasks));
    ended.add(static_cast<int>(tasks));
    for (std::int64_t i = 0; i < tasks; ++i) {
      TaskLayer::start([&] {
        started.done();
        gate.receive();
        ended.done();
      });
    }
    started.wait();
    gate.close();
    ended.wait();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  });
  std::printf("{\"tasks\": %lld, \"seconds\": %.9f, \"rss_before_kib\": %lld, \"peak_kib\": %lld}\n",
              static_cast<long long>(tasks), seconds, static_cast<long long>(residentBefore),
              static_cast<long long>(statusKiB("VmHWM")));
  return 0;
}

// The least that N tasks alive at once can cost: for each, one fresh page of
// stack committed and one block the size of a task record.  The pages are
// committed a batch at a time in the cheapest way measured here: a fresh
// mapping and MADV_POPULATE_WRITE, as fast as MAP_POPULATE and 15% faster
// than writing one byte per page, which kernels before 5.14 are left with.
int runFloor(std::int64_t tasks) {
  constexpr std::int64_t pageSize = 4096;
  constexpr std::int64_t pagesPerBatch = 1024;  // larger batches than a few hundred gained nothing
  constexpr std::size_t recordSize = 256;
  std::vector<void*> records;
  std::vector<std::pair<void*, std::size_t>> mappings;
  records.reserve(static_cast<std::size_t>(tasks));
  mappings.reserve(static_cast<std::size_t>(tasks / pagesPerBatch + 1));
  auto begin = std::chrono::steady_clock::now();
  for (std::int64_t committed = 0; committed < tasks; committed += pagesPerBatch) {
    const std::int64_t pages = std::min(pagesPerBatch, tasks - committed);
    const auto length = static_cast<std::size_t>(pages * pageSize);
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    // A task's stack is a mapping of its own, which no huge page backs.  A
    // kernel without huge pages refuses this advice, and needs none.
    ::madvise(mapping, length, MADV_NOHUGEPAGE);
    if (::madvise(mapping, length, MADV_POPULATE_WRITE) != 0) {
      if (errno != EINVAL) {
        std::perror("madvise");
        return 1;
      }
      for (std::size_t offset = 0; offset < length; offset += pageSize) {
        static_cast<volatile char*>(mapping)[offset] = 1;
      }
    }
    mappings.emplace_back(mapping, length);
    for (std::int64_t i = 0; i < pages; ++i) {
      records.push_back(::operator new(recordSize));
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("{\"tasks\": %lld, \"seconds\": %.9f}\n", static_cast<long long>(tasks), seconds);
  for (void* record : records) {
    ::operator delete(record);
  }
  for (auto [mapping, length] : mappings) {
    ::munmap(mapping, length);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int workerThreads = 1;
  std::int64_t scaleTasks = 0;
  std::int64_t floorTasks = 0;
  std::vector<char*> remaining;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workers=", 10) == 0) {
      workerThreads = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--scale=", 8) == 0) {
      scaleTasks = std::atoll(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--floor=", 8) == 0) {
      floorTasks = std::atoll(argv[i] + 8);
    } else {
      remaining.push_back(argv[i]);
    }
  }
  if (floorTasks > 0) {
    return runFloor(floorTasks);
  }
  TaskLayer::Session session(workerThreads);
  if (scaleTasks > 0) {
    return runScale(scaleTasks);
  }
  int remainingCount = static_cast<int>(remaining.size());
  benchmark::Initialize(&remainingCount, remaining.data());
  if (benchmark::ReportUnrecognizedArguments(remainingCount, remaining.data())) {
    return 1;
  }
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
