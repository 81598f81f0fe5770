#include "runtime/descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <stop_token>

#include "runtime/deadline.hpp"
#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/src/descriptor_poller.hpp"
#include "runtime/src/platform/sanitizers.hpp"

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

DescriptorPoller::DescriptorPoller() {
  number_ = wakeSources().add(*this);
  epoll_ = wakeSources().epoll();  // made by the first add
}

DescriptorState* DescriptorPoller::find(int fd) {
  if (fd < 0 || fd / statesPerPage >= pageCount) {
    return nullptr;
  }
  std::atomic<DescriptorState*>& page = pages_[fd / statesPerPage];
  DescriptorState* states = page.load(std::memory_order_acquire);
  if (states == nullptr) {
    auto* made = new DescriptorState[statesPerPage];
    if (page.compare_exchange_strong(states, made, std::memory_order_acq_rel)) {
      states = made;
    } else {
      delete[] made;
    }
  }
  return &states[fd % statesPerPage];
}

std::uint32_t DescriptorPoller::readiness(int fd) {
  DescriptorState* state = find(fd);
  return state == nullptr ? DescriptorState::unknown : state->readiness.load(std::memory_order_acquire);
}

std::uint32_t DescriptorPoller::readinessForCall(int fd) {
  DescriptorState* state = find(fd);
  if (state == nullptr) {
    return DescriptorState::unknown;
  }
  std::uint32_t readiness = state->readiness.load(std::memory_order_acquire);
  if ((readiness & DescriptorState::registered) != 0) {
    return readiness;
  }
  std::lock_guard lock(state->mutex);
  registerOnce(fd, *state);
  return state->readiness.load(std::memory_order_relaxed);
}

void DescriptorPoller::consumed(int fd, bool writing, std::uint32_t snapshot, bool shortTransfer) {
  DescriptorState* state = find(fd);
  if (state == nullptr) {
    return;
  }
  constexpr std::uint32_t reports = ~(DescriptorState::oneReport - 1);
  std::uint32_t bit = DescriptorState::direction(writing);
  std::uint32_t ended = DescriptorState::ended(writing);
  std::uint32_t current = state->readiness.load(std::memory_order_relaxed);
  std::uint32_t stays = (shortTransfer ? ended : 0) | DescriptorState::alwaysReady;
  while ((current & bit) != 0 && (current & stays) == 0 && (current & reports) == (snapshot & reports)) {
    if (state->readiness.compare_exchange_weak(current, current & ~(bit | ended), std::memory_order_acq_rel)) {
      return;
    }
  }
}

void DescriptorPoller::forget(int fd) {
  DescriptorState* state = find(fd);
  if (state == nullptr || (state->readiness.load(std::memory_order_acquire) & DescriptorState::registered) == 0) {
    return;
  }
  std::lock_guard lock(state->mutex);
  wakeAll(*state);
}

namespace {

// Whether a read or write that moves fewer bytes than asked leaves the
// direction empty (`stream`): true of stream sockets and pipes, not of
// datagrams, where each read takes one datagram whatever is left.  And
// whether it is a stream socket, which recv and send serve as read and write
// do, only without the file layer's work on every call.
std::uint32_t streamKind(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0) {
    return type == SOCK_STREAM ? DescriptorState::stream | DescriptorState::socket : 0;
  }
  struct stat status;
  bool pipe = errno == ENOTSOCK && ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
  return pipe ? DescriptorState::stream : 0;
}

// A blocking descriptor would stop its worker thread in the system call,
// and every task queued on that worker with it, with no sign of why.  Regular
// files and directories never block.  False if `fd` is not open.
bool faultIfBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  struct stat status;
  if ((flags & O_NONBLOCK) == 0 &&
      !(::fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)))) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "descriptor %d is blocking (no O_NONBLOCK): the runtime's waits need non-blocking descriptors", fd);
    fault(message);
  }
  return true;
}

}  // namespace

// Registration reports the descriptor at once if it is ready already, so
// readiness that came before the first wait is not lost.
bool DescriptorPoller::registerOnce(int fd, DescriptorState& state) {
  std::uint32_t known = state.readiness.load(std::memory_order_relaxed);
  if ((known & DescriptorState::registered) != 0) {
    return true;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = eventFor(fd, state.generation);
  releaseThroughKernel(&state);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0 ||
      (errno == EEXIST && ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0)) {
    if ((known & DescriptorState::nonBlocking) == 0) {
      faultIfBlocking(fd);
    }
    state.readiness.fetch_or(DescriptorState::registered | DescriptorState::nonBlocking | streamKind(fd),
                             std::memory_order_release);
    return true;
  }
  if (errno == EPERM) {  // a regular file or a directory
    state.readiness.fetch_or(DescriptorState::registered | DescriptorState::alwaysReady, std::memory_order_release);
    return true;
  }
  return false;  // EBADF: not open
}

void DescriptorPoller::requireNonBlocking(int fd) {
  DescriptorState* state = find(fd);
  if (state == nullptr || (state->readiness.load(std::memory_order_acquire) & DescriptorState::nonBlocking) != 0) {
    return;
  }
  std::lock_guard lock(state->mutex);
  if (faultIfBlocking(fd)) {
    state->readiness.fetch_or(DescriptorState::nonBlocking, std::memory_order_release);
  }
}

void DescriptorPoller::watch(DescriptorWaiter& waiter) {
  DescriptorState* state = find(waiter.fd);
  if (state == nullptr) {
    if (waiter.fd >= 0) {
      fault("a descriptor number too large to wait on");
    }
    finish(waiter, true);  // not open
    return;
  }
  std::lock_guard lock(state->mutex);
  faultIfCaseWaits(waiter.listed.load(std::memory_order_relaxed));
  waiter.previous = nullptr;
  waiter.next = state->waiters;
  if (waiter.next != nullptr) {
    waiter.next->previous = &waiter;
  }
  state->waiters = &waiter;
  waiter.listed.store(true, std::memory_order_relaxed);
  waiting_.fetch_add(1, std::memory_order_release);
  if (!registerOnce(waiter.fd, *state)) {
    wake(waiter, *state, true);
  }
  std::uint32_t ready = DescriptorState::direction(waiter.writing) | DescriptorState::alwaysReady;
  if (waiter.listed.load(std::memory_order_relaxed) &&
      (state->readiness.load(std::memory_order_relaxed) & ready) != 0) {
    wake(waiter, *state, false);
  }
}

void DescriptorPoller::unwatch(DescriptorWaiter& waiter) {
  // Usually the waker has unlisted it already, and was done with it then.
  if (!waiter.listed.load(std::memory_order_acquire)) {
    return;
  }
  DescriptorState& state = *find(waiter.fd);
  std::lock_guard lock(state.mutex);
  if (waiter.listed.load(std::memory_order_relaxed)) {
    unlist(waiter, state);
  }
}

void DescriptorPoller::unlist(DescriptorWaiter& waiter, DescriptorState& state) {
  if (waiter.next != nullptr) {
    waiter.next->previous = waiter.previous;
  }
  (waiter.previous != nullptr ? waiter.previous->next : state.waiters) = waiter.next;
  waiting_.fetch_sub(1, std::memory_order_release);
  waiter.listed.store(false, std::memory_order_release);
}

void DescriptorPoller::finish(DescriptorWaiter& waiter, bool closed) {
  if (waiter.decision->claim(waiter.caseIndex)) {
    waiter.closed = closed;
    unpark(*waiter.task);
  }
}

// The waiter stays listed until the wake's end, so an unwatch that finds it
// listed waits for the wake to finish.  Unlisted only once its task is
// runnable: until then the waiter keeps the every-task-blocked check silent.
void DescriptorPoller::wake(DescriptorWaiter& waiter, DescriptorState& state, bool closed) {
  finish(waiter, closed);
  unlist(waiter, state);
}

void DescriptorPoller::wakeAll(DescriptorState& state) {
  while (state.waiters != nullptr) {
    wake(*state.waiters, state, true);
  }
  state.readiness.store(DescriptorState::unknown, std::memory_order_release);
  ++state.generation;
}

int DescriptorPoller::close(int fd) {
  // Closed under the lock: a waiter that comes after the wakes below must
  // find the descriptor gone, not registered anew just before the close.
  DescriptorState* state = find(fd);
  if (state == nullptr) {
    return ::close(fd);
  }
  std::lock_guard lock(state->mutex);
  if ((state->readiness.load(std::memory_order_relaxed) & DescriptorState::registered) != 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }
  wakeAll(*state);
  return ::close(fd);
}

void DescriptorPoller::report(std::uint64_t payload, std::uint32_t events) {
  DescriptorState& state = *find(static_cast<int>(payload & ((std::uint64_t{1} << numberBits) - 1)));
  acquireThroughKernel(&state);
  report(state, events, static_cast<std::uint32_t>(payload >> numberBits));
}

// An event may come for a descriptor closed since, collected before the
// close took it out of the epoll set: the number's generation has moved on,
// and the event is dropped, lest its end-of-stream bits stay set for good on
// the next descriptor of that number, whose every call would then find
// nothing without ever waiting.
void DescriptorPoller::report(DescriptorState& state, std::uint32_t reported, std::uint32_t generation) {
  std::uint32_t ready =
      ((reported & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ? DescriptorState::readable : 0) |
      ((reported & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 ? DescriptorState::writable : 0) |
      ((reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ? DescriptorState::readEnded : 0) |
      ((reported & (EPOLLHUP | EPOLLERR)) != 0 ? DescriptorState::writeEnded : 0);
  std::lock_guard lock(state.mutex);
  if (generation != state.generation) {
    return;
  }
  std::uint32_t current = state.readiness.load(std::memory_order_relaxed);
  while (!state.readiness.compare_exchange_weak(current, (current | ready) + DescriptorState::oneReport,
                                                std::memory_order_acq_rel)) {
  }
  for (DescriptorWaiter* waiter = state.waiters; waiter != nullptr;) {
    DescriptorWaiter* next = waiter->next;
    if ((DescriptorState::direction(waiter->writing) & ready) != 0) {
      wake(*waiter, state, false);
    }
    waiter = next;
  }
}

bool DescriptorCase::ready() {
  DescriptorPoller& poller = DescriptorPoller::instance();
  std::uint32_t snapshot = poller.readiness(waiter_.fd);
  if (!looks_) {  // the caller has just found the descriptor empty: only a report since helps
    return (snapshot & (DescriptorState::direction(waiter_.writing) | DescriptorState::alwaysReady)) != 0;
  }
  pollfd descriptor{waiter_.fd, static_cast<short>(waiter_.writing ? POLLOUT : POLLIN), 0};
  if (::poll(&descriptor, 1, 0) > 0) {
    waiter_.closed = (descriptor.revents & POLLNVAL) != 0;
    return true;
  }
  poller.consumed(waiter_.fd, waiter_.writing, snapshot);
  return false;
}

void DescriptorCase::watch(Task& task, SelectDecision& decision, int caseIndex) {
  waiter_.task = &task;
  waiter_.decision = &decision;
  waiter_.caseIndex = caseIndex;
  DescriptorPoller& poller = DescriptorPoller::instance();  // a source to wait in, before anyone waits there
  outsideWaitBegins();
  poller.watch(waiter_);
}

void DescriptorCase::unwatch() {
  DescriptorPoller::instance().unwatch(waiter_);
  outsideWaitEnds();
}

// The steps of a select of one case (select.cpp), the switch points
// included, so that exploration sees the same schedules.
void DescriptorCase::waitAlone() {
  switchPoint();
  if (ready()) {
    return;
  }
  switchPoint();
  SelectDecision decision;
  watch(currentTask(), decision, 0);
  park({WaitReason::Select, 1});
  unwatch();
}

namespace {

template <class Case>
Readiness waitOn(int fd, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                 bool looking = true) {
  Case descriptor(fd);
  if (!looking) {
    descriptor.waitWithoutLooking();
  }
  if (!stop.stop_possible()) {
    if (deadline == noDeadline) {
      descriptor.waitAlone();
    } else if (Deadline expiry(deadline); select(descriptor, expiry) == 1) {
      return Readiness::timedOut;
    }
  } else if (stop.stop_requested()) {
    // As with a deadline already past, the caller gets what is there: a
    // select beside a ready Stopped case could pick that case instead.
    if (Default otherwise; select(descriptor, otherwise) == 1) {
      return Readiness::stopped;
    }
  } else {
    Stopped stopping(stop);
    Deadline expiry(deadline);
    SelectCase* cases[] = {&descriptor, &stopping, &expiry};
    switch (select(std::span(cases, deadline == noDeadline ? 2 : 3))) {
      case 1:
        return Readiness::stopped;
      case 2:
        return Readiness::timedOut;
    }
  }
  return descriptor.closed() ? Readiness::closed : Readiness::ready;
}

}  // namespace

Readiness waitAfterWouldBlock(int fd, bool writing, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop) {
  return writing ? waitOn<Writable>(fd, deadline, stop, false) : waitOn<Readable>(fd, deadline, stop, false);
}

}  // namespace detail

Readiness waitReadable(int fd) { return detail::waitOn<Readable>(fd, noDeadline, {}); }
Readiness waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  return detail::waitOn<Readable>(fd, deadline, {});
}
Readiness waitReadable(int fd, std::chrono::nanoseconds timeout) {
  return detail::waitOn<Readable>(fd, deadlineAfter(timeout), {});
}
Readiness waitReadable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return detail::waitOn<Readable>(fd, deadline, stop);
}
Readiness waitReadable(int fd, std::stop_token stop) { return detail::waitOn<Readable>(fd, noDeadline, stop); }
Readiness waitWritable(int fd) { return detail::waitOn<Writable>(fd, noDeadline, {}); }
Readiness waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  return detail::waitOn<Writable>(fd, deadline, {});
}
Readiness waitWritable(int fd, std::chrono::nanoseconds timeout) {
  return detail::waitOn<Writable>(fd, deadlineAfter(timeout), {});
}
Readiness waitWritable(int fd, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return detail::waitOn<Writable>(fd, deadline, stop);
}
Readiness waitWritable(int fd, std::stop_token stop) { return detail::waitOn<Writable>(fd, noDeadline, stop); }

int closeDescriptor(int fd) {
  if (detail::DescriptorPoller* poller = detail::DescriptorPoller::existing()) {
    return poller->close(fd);
  }
  return ::close(fd);
}

}  // namespace runtime
