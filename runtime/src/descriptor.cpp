#include "runtime/descriptor.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/deadline.hpp"
#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/src/descriptor_poller.hpp"

namespace runtime {

namespace detail {

std::atomic<DescriptorPoller*> DescriptorPoller::instance_{nullptr};

DescriptorPoller& DescriptorPoller::instance() {
  if (DescriptorPoller* poller = existing()) {
    return *poller;
  }
  static DescriptorPoller* const made = new DescriptorPoller;
  instance_.store(made, std::memory_order_release);
  return *made;
}

DescriptorPoller::DescriptorPoller()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), interruption_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epoll_ < 0 || interruption_ < 0) {
    fault("no epoll instance or eventfd for waiting on descriptors");
  }
  // Level-triggered: it stays readable until the interruptible wait drains it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = interruption_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, interruption_, &event) != 0) {
    fault("cannot watch the poller's eventfd");
  }
}

void DescriptorPoller::watch(DescriptorWaiter& waiter) {
  std::lock_guard lock(mutex_);
  DescriptorWaiter*& newest = waiters_[waiter.fd];
  waiter.previous = nullptr;
  waiter.next = newest;
  if (newest != nullptr) {
    newest->previous = &waiter;
  }
  newest = &waiter;
  waiter.listed = true;
  waiting_.fetch_add(1, std::memory_order_release);
  // Re-arming reports the descriptor at once if it is already ready, so an
  // edge that came before this waiter still wakes it.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.fd = waiter.fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, waiter.fd, &event) == 0 ||
      (errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, waiter.fd, &event) == 0)) {
    return;
  }
  // EPERM: a regular file or a directory, always ready; EBADF: not open.
  wake(waiter, errno == EBADF);
}

void DescriptorPoller::unwatch(DescriptorWaiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.listed) {
    unlist(waiter);
  }
}

void DescriptorPoller::unlist(DescriptorWaiter& waiter) {
  if (waiter.next != nullptr) {
    waiter.next->previous = waiter.previous;
  }
  if (waiter.previous != nullptr) {
    waiter.previous->next = waiter.next;
  } else if (waiter.next != nullptr) {
    waiters_[waiter.fd] = waiter.next;
  } else {
    waiters_.erase(waiter.fd);
  }
  waiter.listed = false;
  waiting_.fetch_sub(1, std::memory_order_release);
}

// mutex_ held: whoever unwatches waits for the wake to finish.
// Unlisted only once its task is runnable: until then the waiter keeps the
// every-task-blocked check silent.
void DescriptorPoller::wake(DescriptorWaiter& waiter, bool closed) {
  if (waiter.decision->claim(waiter.caseIndex)) {
    waiter.closed = closed;
    unpark(*waiter.task);
  }
  unlist(waiter);
}

int DescriptorPoller::close(int fd) {
  // Closed under the lock: a waiter that comes after the wakes below must
  // find the descriptor gone, not registered anew just before the close.
  std::lock_guard lock(mutex_);
  auto listed = waiters_.find(fd);
  while (listed != waiters_.end()) {
    wake(*listed->second, true);
    listed = waiters_.find(fd);
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  return ::close(fd);
}

namespace {

constexpr int eventsPerWait = 64;

// epoll_pwait2 takes the deadline to the nanosecond; where the kernel lacks
// it, milliseconds rounded up, so that a deadline never fires early.
int waitForEvents(int epoll, epoll_event* events, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) {
    return ::epoll_wait(epoll, events, eventsPerWait, -1);
  }
  steady_clock::time_point now = steady_clock::now();
  nanoseconds left = deadline <= now ? nanoseconds::zero() : deadline - now;
  static std::atomic<bool> nanosecondWaits{true};
  if (nanosecondWaits.load(std::memory_order_relaxed)) {
    timespec timeout{static_cast<time_t>(duration_cast<seconds>(left).count()),
                     static_cast<long>((left % seconds(1)).count())};
    int count = ::epoll_pwait2(epoll, events, eventsPerWait, &timeout, nullptr);
    if (count >= 0 || errno != ENOSYS) {
      return count;
    }
    nanosecondWaits.store(false, std::memory_order_relaxed);
  }
  auto milliseconds = duration_cast<std::chrono::milliseconds>(left + nanoseconds(999'999)).count();
  return ::epoll_wait(epoll, events, eventsPerWait, static_cast<int>(std::min<std::int64_t>(milliseconds, 1 << 30)));
}

}  // namespace

void DescriptorPoller::wait(std::chrono::steady_clock::time_point deadline, bool interruptible) {
  epoll_event events[eventsPerWait];
  int count = waitForEvents(epoll_, events, deadline);
  if (count < 0 && errno != EINTR) {
    fault("epoll_wait failed");
  }
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    int fd = events[i].data.fd;
    if (fd == interruption_) {
      if (interruptible) {
        std::uint64_t drained;
        [[maybe_unused]] auto ignored = ::read(interruption_, &drained, sizeof drained);
      }
      continue;
    }
    std::uint32_t ready = events[i].events;
    bool readable = (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool writable = (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    auto listed = waiters_.find(fd);
    DescriptorWaiter* waiter = listed == waiters_.end() ? nullptr : listed->second;
    while (waiter != nullptr) {
      DescriptorWaiter* next = waiter->next;
      if (waiter->writing ? writable : readable) {
        wake(*waiter, false);
      }
      waiter = next;
    }
  }
}

void DescriptorPoller::interrupt() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(interruption_, &one, sizeof one);
}

bool DescriptorCase::ready() {
  if (!looks_) {
    return false;
  }
  pollfd descriptor{waiter_.fd, static_cast<short>(waiter_.writing ? POLLOUT : POLLIN), 0};
  if (::poll(&descriptor, 1, 0) <= 0) {
    return false;
  }
  waiter_.closed = (descriptor.revents & POLLNVAL) != 0;
  return true;
}

void DescriptorCase::watch(Task& task, SelectDecision& decision, int caseIndex) {
  waiter_.task = &task;
  waiter_.decision = &decision;
  waiter_.caseIndex = caseIndex;
  descriptorWatchBegins();
  DescriptorPoller::instance().watch(waiter_);
}

void DescriptorCase::unwatch() {
  DescriptorPoller::instance().unwatch(waiter_);
  descriptorWatchEnds();
}

namespace {

template <class Case>
Readiness waitOn(int fd, std::chrono::steady_clock::time_point deadline, bool looking = true) {
  Case descriptor(fd);
  if (!looking) {
    descriptor.waitWithoutLooking();
  }
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    select(descriptor);
  } else if (Deadline expiry(deadline); select(descriptor, expiry) == 1) {
    return Readiness::timedOut;
  }
  return descriptor.closed() ? Readiness::closed : Readiness::ready;
}

}  // namespace

Readiness waitAfterWouldBlock(int fd, bool writing, std::chrono::steady_clock::time_point deadline) {
  return writing ? waitOn<Writable>(fd, deadline, false) : waitOn<Readable>(fd, deadline, false);
}

}  // namespace detail

Readiness waitReadable(int fd) { return detail::waitOn<Readable>(fd, std::chrono::steady_clock::time_point::max()); }
Readiness waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  return detail::waitOn<Readable>(fd, deadline);
}
Readiness waitReadable(int fd, std::chrono::nanoseconds timeout) {
  return detail::waitOn<Readable>(fd, deadlineAfter(timeout));
}
Readiness waitWritable(int fd) { return detail::waitOn<Writable>(fd, std::chrono::steady_clock::time_point::max()); }
Readiness waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  return detail::waitOn<Writable>(fd, deadline);
}
Readiness waitWritable(int fd, std::chrono::nanoseconds timeout) {
  return detail::waitOn<Writable>(fd, deadlineAfter(timeout));
}

int closeDescriptor(int fd) {
  if (detail::DescriptorPoller* poller = detail::DescriptorPoller::existing()) {
    return poller->close(fd);
  }
  return ::close(fd);
}

}  // namespace runtime
