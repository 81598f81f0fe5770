// Waiting on descriptors: a task parks until its descriptor is ready, a
// deadline ends the wait with nothing lost, many tasks on many descriptors
// move every byte, closing through the runtime wakes waiters with a clear
// result, a stop request ends a wait and leaves no waiter behind, descriptor
// cases mix with channel cases in a select, and readiness is seen while the
// worker that last watched runs a task that never switches.
#include "runtime/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Readiness;

// A non-blocking pipe, closed through the runtime unless already closed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    for (int fd : {read, write}) {
      if (fd >= 0) {
        runtime::closeDescriptor(fd);
      }
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Reads until end of file, waiting whenever the pipe is empty.
std::size_t readAll(int fd) {
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      total += static_cast<std::size_t>(count);
    } else if (count == 0) {
      return total;
    } else if (runtime::lastError() == EAGAIN) {
      EXPECT_EQ(runtime::waitReadable(fd), Readiness::ready);
    } else {
      ADD_FAILURE() << "read failed: " << runtime::lastError();
      return total;
    }
  }
}

// Writes every byte, waiting whenever the pipe is full.
void writeAll(int fd, std::size_t size) {
  std::vector<char> bytes(4096, 'x');
  while (size > 0) {
    ssize_t count = ::write(fd, bytes.data(), std::min(size, bytes.size()));
    if (count > 0) {
      size -= static_cast<std::size_t>(count);
    } else if (runtime::lastError() == EAGAIN) {
      EXPECT_EQ(runtime::waitWritable(fd), Readiness::ready);
    } else {
      ADD_FAILURE() << "write failed: " << runtime::lastError();
      return;
    }
  }
}

TEST(Descriptor, AReaderParksUntilAWriterWrites) {
  facilities::forEachSchedule(
      [] {
        Pipe pipe;
        auto reader = runtime::start([&] {
          char byte = 0;
          EXPECT_EQ(runtime::waitReadable(pipe.read), Readiness::ready);
          EXPECT_EQ(::read(pipe.read, &byte, 1), 1);
          return byte;
        });
        runtime::yield();
        char byte = 'a';
        ASSERT_EQ(::write(pipe.write, &byte, 1), 1);
        EXPECT_EQ(reader.join(), 'a');
      },
      50);
}

TEST(Descriptor, ReadinessBeforeTheWaitIsNotLost) {
  Pipe pipe;
  char byte = 'b';
  ASSERT_EQ(::write(pipe.write, &byte, 1), 1);
  auto reader = runtime::start([&] { return runtime::waitReadable(pipe.read); });
  EXPECT_EQ(reader.join(), Readiness::ready);
  // Ready again for a second waiter, though no new edge came.
  auto again = runtime::start([&] { return runtime::waitReadable(pipe.read); });
  EXPECT_EQ(again.join(), Readiness::ready);
}

TEST(Descriptor, ADeadlineEndsTheWaitAndLosesNothing) {
  facilities::forEachSchedule(
      [] {
        Pipe pipe;
        EXPECT_EQ(runtime::waitReadable(pipe.read, 5ms), Readiness::timedOut);
        EXPECT_EQ(runtime::waitReadable(pipe.read, runtime::now() - 1s), Readiness::timedOut);
        char byte = 'c';
        ASSERT_EQ(::write(pipe.write, &byte, 1), 1);
        EXPECT_EQ(runtime::waitReadable(pipe.read, 10s), Readiness::ready);
        char received = 0;
        EXPECT_EQ(::read(pipe.read, &received, 1), 1);
        EXPECT_EQ(received, 'c');
      },
      20);
}

// The wait in the sources for a deadline a century away, past what a 32-bit
// time_t holds in seconds, must not take it for a time in the past and fail.
TEST(Descriptor, ADeadlineACenturyAwayWaitsForTheWriter) {
  if constexpr (facilities::exploring) {
    GTEST_SKIP() << "under schedule exploration the century passes as soon as every task waits";
  }
  Pipe pipe;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    char byte = 'd';
    EXPECT_EQ(::write(pipe.write, &byte, 1), 1);
  });
  EXPECT_EQ(runtime::waitReadable(pipe.read, std::chrono::hours(24 * 365 * 100)), Readiness::ready);
  writer.join();
}

// Once a look has found the pipe empty, the runtime holds it for empty until
// a report says otherwise, and none comes while no task waits on it.  A wait
// or select that completes without parking must look again, or a byte
// written since would lose to every default, past deadline and ready channel.
TEST(Descriptor, ReadinessThatNoReportToldOfIsSeenWithoutParking) {
  facilities::forEachSchedule(
      [] {
        Pipe pipe;
        EXPECT_EQ(runtime::waitReadable(pipe.read, runtime::now() - 1s), Readiness::timedOut);
        char byte = 'e';
        ASSERT_EQ(::write(pipe.write, &byte, 1), 1);
        EXPECT_EQ(runtime::waitReadable(pipe.read, runtime::now() - 1s), Readiness::ready);
        runtime::Readable readable(pipe.read);
        runtime::Default otherwise;
        EXPECT_EQ(runtime::select(otherwise, readable), 1u);
        runtime::Channel<int> numbers(1);
        bool picked = false;
        for (int round = 0; round < 64 && !picked; ++round) {
          numbers.trySend(round);
          runtime::Receive number(numbers);
          runtime::Readable readableBeside(pipe.read);
          picked = runtime::select(number, readableBeside) == 1;
        }
        EXPECT_TRUE(picked) << "a ready channel won 64 picks in a row";
      },
      20);
}

TEST(Descriptor, ManyTasksOnManyPipesMoveEveryByte) {
  facilities::forEachSchedule(
      [] {
        constexpr int pipes = 20;
        // More than a pipe holds, so that writers wait to write too.
        constexpr std::size_t bytesEach = 200 * 1024;
        std::vector<std::unique_ptr<Pipe>> all;
        std::vector<runtime::JoinHandle<std::size_t>> readers;
        runtime::WaitGroup writers;
        for (int i = 0; i < pipes; ++i) {
          all.push_back(std::make_unique<Pipe>());
          Pipe& pipe = *all.back();
          readers.push_back(runtime::start([&pipe] { return readAll(pipe.read); }));
          writers.add(1);
          runtime::start([&pipe, &writers] {
            writeAll(pipe.write, bytesEach);
            runtime::closeDescriptor(pipe.write);
            pipe.write = -1;
            writers.done();
          });
        }
        writers.wait();
        for (auto& reader : readers) {
          EXPECT_EQ(reader.join(), bytesEach);
        }
      },
      5);
}

TEST(Descriptor, ClosingThroughTheRuntimeWakesEveryWaiter) {
  facilities::forEachSchedule(
      [] {
        Pipe pipe;
        // The poller's own descriptors exist before the pipe's number is freed,
        // so a waiter that comes late finds it not open rather than reused.
        EXPECT_EQ(runtime::waitReadable(pipe.read, 1ms), Readiness::timedOut);
        auto reader = runtime::start([&] { return runtime::waitReadable(pipe.read); });
        auto timedReader = runtime::start([&] { return runtime::waitReadable(pipe.read, 1h); });
        // Both wait before the close: a waiter that came after it could find
        // the number taken by a descriptor the process opened meanwhile (the
        // emulator opens some of its own), not closed.
        facilities::giveEveryChance();
        runtime::closeDescriptor(pipe.read);
        EXPECT_EQ(reader.join(), Readiness::closed);
        // Virtual time may let the hour pass first.
        Readiness timed = timedReader.join();
        EXPECT_TRUE(timed == Readiness::closed || (facilities::exploring && timed == Readiness::timedOut));
        pipe.read = -1;
        // Waiting on what is not open is the same clear result.  Not on the
        // pipe's old number: any thread of the process (the emulator's own,
        // under qemu-i386) may have opened something on it since.  None can
        // open a number at or past the limit on descriptors.
        rlimit descriptors{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
        int neverOpen = static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, 1 << 20));
        EXPECT_EQ(runtime::waitReadable(neverOpen), Readiness::closed);
      },
      50);
}

// A stop ends a wait on either direction, with or without a deadline, and
// the wait's waiter is gone once it returns: the readiness that comes next
// would otherwise wake a task through a stack that has moved on, which the
// address sanitizer reports.  A stop already requested lets a ready
// descriptor win, as a deadline already past does.
TEST(Descriptor, AStopEndsTheWaitAndLeavesNoWaiterBehind) {
  struct Direction {
    const char* name;
    bool writing;
  };
  for (Direction direction : {Direction{"readable", false}, Direction{"writable", true}}) {
    for (bool withDeadline : {false, true}) {
      SCOPED_TRACE(std::string(direction.name) + (withDeadline ? " with a deadline" : ""));
      facilities::forEachSchedule(
          [&] {
            Pipe pipe;
            int fd = direction.writing ? pipe.write : pipe.read;
            auto wait = [&](const std::stop_token& stop) {
              if (withDeadline) {
                auto deadline = runtime::deadlineAfter(1h);
                return direction.writing ? runtime::waitWritable(fd, deadline, stop)
                                         : runtime::waitReadable(fd, deadline, stop);
              }
              return direction.writing ? runtime::waitWritable(fd, stop) : runtime::waitReadable(fd, stop);
            };
            std::vector<char> junk(1 << 16);
            if (direction.writing) {
              while (::write(pipe.write, junk.data(), junk.size()) > 0) {
              }
            }
            std::stop_source stopping;
            runtime::Channel<Readiness> outcome(1);
            // A report for the descriptor that had the number before may end
            // a wait early, as any stale report may: the waiter looks and
            // waits again, a bounded number of times.
            auto waitUntilReallyReady = [&](const std::stop_token& stop) {
              Readiness readiness;
              pollfd descriptor{fd, static_cast<short>(direction.writing ? POLLOUT : POLLIN), 0};
              for (int early = 0;
                   (readiness = wait(stop)) == Readiness::ready && ::poll(&descriptor, 1, 0) == 0 && early < 100;
                   ++early) {
              }
              return readiness;
            };
            auto waiter = runtime::start([&] { outcome.send(waitUntilReallyReady(stopping.get_token())); });
            facilities::giveEveryChance();
            stopping.request_stop();
            std::optional<Readiness> ended = facilities::raceOutcome(outcome);
            if (!ended) {
              ADD_FAILURE() << "the stop did not end the wait";
              runtime::closeDescriptor(std::exchange(direction.writing ? pipe.write : pipe.read, -1));
              waiter.join();
              return;
            }
            waiter.join();
            // Virtual time may let the hour pass first.
            EXPECT_TRUE(*ended == Readiness::stopped ||
                        (facilities::exploring && withDeadline && *ended == Readiness::timedOut));
            // Nothing there: a stop already requested ends the wait at once.
            EXPECT_EQ(wait(stopping.get_token()), Readiness::stopped);
            if (direction.writing) {
              while (::read(pipe.read, junk.data(), junk.size()) > 0) {
              }
            } else {
              ASSERT_EQ(::write(pipe.write, "g", 1), 1);
            }
            EXPECT_EQ(wait(stopping.get_token()), Readiness::ready);
          },
          50);
    }
  }
}

TEST(Descriptor, SelectPicksWhicheverComesFirst) {
  facilities::forEachSchedule(
      [] {
        Pipe pipe;
        runtime::Channel<int> numbers(0);
        // The channel first: the descriptor's wait is withdrawn.
        auto sender = runtime::start([&] { numbers.send(7); });
        runtime::Readable readable(pipe.read);
        runtime::Receive number(numbers);
        EXPECT_EQ(runtime::select(readable, number), 1u);
        EXPECT_EQ(number.value, 7);
        // Then the descriptor, while the channel stays silent.
        auto writer = runtime::start([&] {
          char byte = 'd';
          EXPECT_EQ(::write(pipe.write, &byte, 1), 1);
        });
        runtime::Readable readableAgain(pipe.read);
        runtime::Receive none(numbers);
        EXPECT_EQ(runtime::select(none, readableAgain), 1u);
        EXPECT_FALSE(readableAgain.closed());
        runtime::Writable writable(pipe.write);
        runtime::Default otherwise;
        EXPECT_EQ(runtime::select(writable, otherwise), 0u);
        sender.join();
        writer.join();
      },
      50);
}

// The worker that leaves the poller with the task it woke watches for nobody
// while it runs that task; once it runs another, here one that the woken task
// hands a value to and that then spins until the reader wakes, another worker
// must take the watch, or nothing would ever see the reader's descriptor.
TEST(Descriptor, AWaiterWakesWhileTheWorkerThatWatchedRunsASpinningTask) {
  if (facilities::exploring || facilities::workerCount() < 2) {
    GTEST_SKIP() << "a task that spins needs a second worker";
  }
  for (int round = 0; round < 20; ++round) {
    Pipe first;
    Pipe second;
    std::atomic<bool> seen{false};
    runtime::Channel<char> go(0);
    auto reader = runtime::start([&] {
      EXPECT_EQ(runtime::waitReadable(second.read), Readiness::ready);
      seen.store(true);
    });
    auto spinner = runtime::start([&] {
      std::optional<char> byte = go.receive();
      EXPECT_EQ(::write(second.write, &*byte, 1), 1);
      // It must not yield: a bound turns a lost wake into a failure, not a hang.
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!seen.load() && std::chrono::steady_clock::now() < giveUp) {
      }
      EXPECT_TRUE(seen.load()) << "nobody watched the reader's descriptor while a task spun";
    });
    auto woken = runtime::start([&] {
      EXPECT_EQ(runtime::waitReadable(first.read), Readiness::ready);
      go.send('s');
    });
    facilities::giveEveryChance();  // all three wait
    char byte = 'f';
    ASSERT_EQ(::write(first.write, &byte, 1), 1);
    // The reader first: the ends of the others wake nobody meanwhile.
    reader.join();
    spinner.join();
    woken.join();
  }
}

}  // namespace
