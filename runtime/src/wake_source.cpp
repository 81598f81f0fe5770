#include "runtime/src/wake_source.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "runtime/fault.hpp"
#include "runtime/src/clear_of_standard_descriptors.hpp"

namespace runtime::detail {

WakeSources& wakeSources() {
  static WakeSources* const instance = new WakeSources;
  return *instance;
}

namespace {

// What the registry's own eventfd reports: a number no source has.
constexpr std::uint64_t interruptionEvent = ~std::uint64_t{0};

constexpr int eventsPerWait = 64;

// epoll_wait until `deadline`, to the nanosecond where the kernel can, never
// earlier; time_point::max() waits without one.
int waitForEvents(int epoll, epoll_event* events, int capacity, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) {
    return ::epoll_wait(epoll, events, capacity, -1);
  }
  if (deadline == steady_clock::time_point::min()) {  // a poll, as every busy worker's is: no clock to read
    return ::epoll_wait(epoll, events, capacity, 0);
  }
  steady_clock::time_point now = steady_clock::now();
  nanoseconds left = deadline <= now ? nanoseconds::zero() : deadline - now;
  static std::atomic<bool> nanosecondWaits{true};
  if (nanosecondWaits.load(std::memory_order_relaxed)) {
    // A 32-bit time_t holds 68 years of seconds, and the kernel refuses the
    // negative count that a later deadline would wrap to: such a wait ends
    // at the most it can say, early, and its caller waits again.
    std::int64_t wholeSeconds =
        std::min<std::int64_t>(duration_cast<seconds>(left).count(), std::numeric_limits<time_t>::max());
    timespec timeout{static_cast<time_t>(wholeSeconds), static_cast<long>((left % seconds(1)).count())};
    int count = ::epoll_pwait2(epoll, events, capacity, &timeout, nullptr);
    if (count >= 0 || errno != ENOSYS) {
      return count;
    }
    nanosecondWaits.store(false, std::memory_order_relaxed);
  }
  auto milliseconds = duration_cast<std::chrono::milliseconds>(left + nanoseconds(999'999)).count();
  return ::epoll_wait(epoll, events, capacity, static_cast<int>(std::min<std::int64_t>(milliseconds, 1 << 30)));
}

}  // namespace

// Stored before the source can watch a descriptor, so that any event of its
// finds it.  Nobody need be interrupted: a wait under way sees the new
// source's events in the instance it already waits in.
int WakeSources::add(WakeSource& source) {
  std::lock_guard lock(addMutex_);
  int count = count_.load(std::memory_order_relaxed);
  if (count == sourceLimit) {
    fault("too many sources of wake-ups");
  }
  // Made with the first source, not before: a program that waits on no
  // source holds no descriptor of the runtime's.
  if (count == 0) {
    epoll_ = clearOfStandardDescriptors(::epoll_create1(EPOLL_CLOEXEC));
    interruption_ = clearOfStandardDescriptors(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Level-triggered: it stays readable until an interruptible wait drains it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = interruptionEvent;
    if (epoll_ < 0 || interruption_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, interruption_, &event) != 0) {
      fault("no epoll instance or eventfd for the sources of wake-ups");
    }
  }
  sources_[static_cast<std::size_t>(count)].store(&source, std::memory_order_release);
  count_.store(count + 1, std::memory_order_release);
  return count;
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
  if (any()) {
    collect(Clock::time_point::min(), false);
  }
}

void WakeSources::collect(Clock::time_point deadline, bool interruptible) {
  if (!any()) {
    fault("a wait in the sources of wake-ups before there is one");
  }
  epoll_event events[eventsPerWait];
  int ready = waitForEvents(epoll_, events, eventsPerWait, deadline);
  if (ready < 0 && errno != EINTR) {
    fault("epoll_wait failed");
  }
  constexpr std::uint64_t payloadMask = (std::uint64_t{1} << payloadBits) - 1;
  for (int i = 0; i < ready; ++i) {
    std::uint64_t reported = events[i].data.u64;
    if (reported == interruptionEvent) {
      if (interruptible) {
        std::uint64_t drained;
        [[maybe_unused]] auto ignored = ::read(interruption_, &drained, sizeof drained);
      }
    } else {
      sources_[reported >> payloadBits]
          .load(std::memory_order_acquire)
          ->report(reported & payloadMask, events[i].events);
    }
  }
}

void WakeSources::interrupt() {
  if (!any()) {
    return;  // nobody can wait in no source
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(interruption_, &one, sizeof one);
}

}  // namespace runtime::detail
