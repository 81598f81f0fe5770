#include "runtime/src/wake_source.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "runtime/fault.hpp"

namespace runtime::detail {

WakeSources& wakeSources() {
  static WakeSources* const instance = new WakeSources;
  return *instance;
}

namespace {

// What an event of the registry's epoll instance carries: the index of the
// source whose descriptor is readable, or, for the registry's own eventfd,
// a value no source has.
constexpr std::uint64_t interruptionEvent = ~std::uint64_t{0};

void watchReadable(int epoll, int fd, std::uint64_t reported) {
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: the source takes what made it readable
  event.data.u64 = reported;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    fault("cannot wait on a source of wake-ups");
  }
}

void ring(int eventfd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(eventfd, &one, sizeof one);
}

}  // namespace

void WakeSources::add(WakeSource& source) {
  std::lock_guard lock(addMutex_);
  int count = count_.load(std::memory_order_relaxed);
  if (count == sourceLimit) {
    fault("too many sources of wake-ups");
  }
  if (count == 1) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    interruption_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || interruption_ < 0) {
      fault("no epoll instance or eventfd for several sources of wake-ups");
    }
    watchReadable(epoll_, interruption_, interruptionEvent);
    watchReadable(epoll_, sources_[0].load(std::memory_order_relaxed)->descriptor(), 0);
  }
  if (count >= 1) {
    watchReadable(epoll_, source.descriptor(), static_cast<std::uint64_t>(count));
  }
  sources_[static_cast<std::size_t>(count)].store(&source, std::memory_order_relaxed);
  count_.store(count + 1, std::memory_order_release);
  // A waiter that counted the sources before this one waits in the first
  // alone: it must count again.
  for (int i = 0; i < count; ++i) {
    sources_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed)->interrupt();
  }
  if (interruption_ >= 0) {
    ring(interruption_);
  }
}

bool WakeSources::anyWaiting() const {
  int count = count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (sources_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed)->anyWaiting()) {
      return true;
    }
  }
  return false;
}

void WakeSources::poll() {
  int count = count_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    sources_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed)->poll();
  }
}

void WakeSources::wait(Clock::time_point deadline) {
  int count = count_.load(std::memory_order_acquire);
  if (count == 1) {
    sources_[0].load(std::memory_order_relaxed)->wait(deadline);
    return;
  }
  if (count == 0) {
    fault("a wait in the sources of wake-ups before there is one");
  }
  epoll_event events[sourceLimit + 1];
  int ready = waitForEvents(epoll_, events, sourceLimit + 1, deadline);
  if (ready < 0 && errno != EINTR) {
    fault("epoll_wait failed");
  }
  // Only the sources whose descriptors are readable have anything to take,
  // an interruption left for their own wait included: asking the others
  // cost each sleep a system call or two per source for nothing.  A wait
  // that cannot last takes that interruption too, which would otherwise
  // keep the source's descriptor readable.
  for (int i = 0; i < ready; ++i) {
    std::uint64_t reported = events[i].data.u64;
    if (reported == interruptionEvent) {
      std::uint64_t drained;
      [[maybe_unused]] auto ignored = ::read(interruption_, &drained, sizeof drained);
    } else if (reported < static_cast<std::uint64_t>(count)) {  // one added since is counted at the next wait
      sources_[reported].load(std::memory_order_relaxed)->wait(Clock::time_point::min());
    }
  }
}

void WakeSources::interrupt() {
  int count = count_.load(std::memory_order_acquire);
  if (count == 1) {
    sources_[0].load(std::memory_order_relaxed)->interrupt();
  } else if (count > 1) {
    ring(interruption_);
  }
}

int waitForEvents(int epoll, epoll_event* events, int capacity, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) {
    return ::epoll_wait(epoll, events, capacity, -1);
  }
  if (deadline == steady_clock::time_point::min()) {  // a poll, as every source's poll() is: no clock to read
    return ::epoll_wait(epoll, events, capacity, 0);
  }
  steady_clock::time_point now = steady_clock::now();
  nanoseconds left = deadline <= now ? nanoseconds::zero() : deadline - now;
  static std::atomic<bool> nanosecondWaits{true};
  if (nanosecondWaits.load(std::memory_order_relaxed)) {
    timespec timeout{static_cast<time_t>(duration_cast<seconds>(left).count()),
                     static_cast<long>((left % seconds(1)).count())};
    int count = ::epoll_pwait2(epoll, events, capacity, &timeout, nullptr);
    if (count >= 0 || errno != ENOSYS) {
      return count;
    }
    nanosecondWaits.store(false, std::memory_order_relaxed);
  }
  auto milliseconds = duration_cast<std::chrono::milliseconds>(left + nanoseconds(999'999)).count();
  return ::epoll_wait(epoll, events, capacity, static_cast<int>(std::min<std::int64_t>(milliseconds, 1 << 30)));
}

}  // namespace runtime::detail
