// An outside source of wake-ups written against the source interface alone:
// a doorbell that a thread outside the runtime rings.  With the descriptor
// poller there are two sources, so the runtime waits on both at once; a task
// parked on the bell wakes when it rings, whatever waits beside it, and the
// every-task-blocked check stays silent while a task waits on the bell.
#include "runtime/src/wake_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/descriptor.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/parking.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::detail::WakeSource;
using runtime::detail::WakeSources;

// Rings wake the one task that waits, if any; a ring with nobody waiting
// stays for the next waiter.  Its descriptor is the ring's eventfd.
class Doorbell final : public WakeSource {
 public:
  using Task = runtime::Task;

  static Doorbell& instance() {
    static Doorbell* const made = new Doorbell;
    return *made;
  }

  // From any thread, task or not.
  void ring() {
    std::uint64_t one = 1;
    EXPECT_EQ(::write(rings_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  // The calling task parks until a ring.
  void await() {
    Task& me = runtime::currentTask();
    {
      std::lock_guard lock(mutex_);
      if (pending_ > 0) {
        --pending_;
        return;
      }
      waiter_.store(&me);
      waiting_.fetch_add(1);
    }
    runtime::detail::outsideWaitBegins();
    runtime::park();
    // Only once it runs again: a report takes waiter_ before it unparks,
    // and in between the task is parked and must still count as waiting.
    waiting_.fetch_sub(1);
    runtime::detail::outsideWaitEnds();
  }

  bool anyWaiting() const override { return waiting_.load() != 0; }

  void report(std::uint64_t payload, std::uint32_t) override {
    EXPECT_EQ(payload, ringPayload);
    std::uint64_t count = 0;
    if (::read(rings_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
      return;
    }
    Task* woken = nullptr;
    {
      std::lock_guard lock(mutex_);
      pending_ += count;
      if (waiter_.load() != nullptr) {
        --pending_;
        woken = waiter_.exchange(nullptr);
      }
    }
    if (woken != nullptr) {
      runtime::unpark(*woken);
    }
  }

 private:
  static constexpr std::uint64_t ringPayload = 42;

  Doorbell() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WakeSources::eventData(runtime::detail::wakeSources().add(*this), ringPayload);
    EXPECT_EQ(::epoll_ctl(runtime::detail::wakeSources().epoll(), EPOLL_CTL_ADD, rings_, &event), 0);
  }

  int rings_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mutex_;
  std::atomic<Task*> waiter_{nullptr};
  std::atomic<int> waiting_{0};
  std::uint64_t pending_ = 0;
};

// A task waits on the bell and another on an empty pipe, so both sources
// have waiters; a thread the runtime does not know rings and then writes.
// Each task wakes by its own source, in either order; a source that nobody
// waits in fails by name after a bound.
TEST(WakeSources, TwoSourcesWakeTheirOwnWaiters) {
  for (bool ringFirst : {true, false}) {
    SCOPED_TRACE(ringFirst ? "ring first" : "write first");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    Doorbell& bell = Doorbell::instance();
    enum Woken { byBell, byPipe };
    runtime::Channel<Woken> woken(2);
    runtime::start([&] {
      bell.await();
      woken.send(byBell);
    });
    runtime::start([&] {
      EXPECT_EQ(runtime::waitReadable(ends[0]), runtime::Readiness::ready);
      woken.send(byPipe);
    });
    std::thread outside([&] {
      std::this_thread::sleep_for(20ms);
      char byte = 'x';
      if (ringFirst) {
        bell.ring();
      }
      EXPECT_EQ(::write(ends[1], &byte, 1), 1);
      if (!ringFirst) {
        bell.ring();
      }
    });
    std::optional<Woken> first = facilities::raceOutcome(woken);
    std::optional<Woken> second = first ? facilities::raceOutcome(woken) : std::nullopt;
    outside.join();
    ASSERT_TRUE(first && second) << "a task waiting on a source was never woken";
    EXPECT_NE(*first, *second);
    runtime::closeDescriptor(ends[0]);
    runtime::closeDescriptor(ends[1]);
  }
}

// The lowest descriptor number free now: the next one the process opens.
int lowestFreeDescriptor() {
  int probe = ::dup(2);
  ::close(probe);
  return probe;
}

// Workers that sleep, and look at the sources as they do, make no
// descriptor while no source exists: a program that closed its standard
// output would find the runtime's own there, and write its output into it.
TEST(WakeSources, NoDescriptorIsMadeBeforeTheFirstSource) {
  int before = lowestFreeDescriptor();
  runtime::start([] { runtime::sleepFor(5ms); }).join();
  EXPECT_EQ(lowestFreeDescriptor(), before);
}

// The runtime's own descriptors are never 0, 1 or 2, whatever the program
// closed: the first wait on a descriptor, which makes the sources' epoll
// instance and eventfd, leaves standard input and output free.
TEST(WakeSources, TheirDescriptorsStayClearOfTheStandardOnes) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets), 0);
  int savedInput = ::dup(STDIN_FILENO);
  int savedOutput = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_GE(savedOutput, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  runtime::waitReadable(sockets[0], 1ms);
  bool inputFree = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
  bool outputFree = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
  ::dup2(savedInput, STDIN_FILENO);
  ::dup2(savedOutput, STDOUT_FILENO);
  ::close(savedInput);
  ::close(savedOutput);
  // Waited on, so known to the runtime: closed behind its back, the number's
  // next descriptor would inherit a registration the kernel has dropped.
  runtime::closeDescriptor(sockets[0]);
  ::close(sockets[1]);
  EXPECT_TRUE(inputFree) << "the runtime's descriptor took standard input's place";
  EXPECT_TRUE(outputFree) << "the runtime's descriptor took standard output's place";
}

// Rung before anyone waits, many times over, and from a task: each ring
// frees one wait, on whichever worker.
TEST(WakeSources, EveryRingFreesOneWait) {
  Doorbell& bell = Doorbell::instance();
  constexpr int rings = 50;
  for (int i = 0; i < rings; ++i) {
    bell.ring();
  }
  for (int i = 0; i < rings; ++i) {
    bell.await();
  }
  auto waiter = runtime::start([&] {
    for (int i = 0; i < rings; ++i) {
      bell.await();
    }
  });
  for (int i = 0; i < rings; ++i) {
    if (i % 2 == 0) {
      runtime::start([&] { bell.ring(); });
    } else {
      std::thread([&] { bell.ring(); }).join();
    }
  }
  waiter.join();
}

}  // namespace
