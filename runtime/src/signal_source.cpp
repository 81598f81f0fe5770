// Signals as an outside source of wake-ups (wake_source.hpp): a handler
// records each arrival in a set and rings an eventfd, the source's
// descriptor; whoever collects the sources hands the arrivals to the Signals
// objects that asked for them, waking their waits and requesting their
// stops.  The handler does nothing else, as nothing else is safe there.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/fault.hpp"
#include "runtime/parking.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "runtime/src/clear_of_standard_descriptors.hpp"
#include "runtime/src/wake_source.hpp"

namespace runtime {

namespace detail {

namespace {

// Linux numbers its signals 1 to 64.
constexpr int highestSignal = 64;

std::uint64_t bitOf(int number) { return std::uint64_t{1} << (number - 1); }

bool askable(int number) {
  switch (number) {
    case SIGKILL:
    case SIGSTOP:
    // Raised by the thread's own fault, which a handler that returns would
    // raise again at once.
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
      return false;
    default:
      return number >= 1 && number <= highestSignal;
  }
}

}  // namespace

class SignalSource final : public WakeSource {
 public:
  static SignalSource& instance() {
    static SignalSource* const made = new SignalSource;
    return *made;
  }

  void ask(Signals& signals);
  void leave(Signals& signals);
  // A number that arrived for `signals` and no wait took, taken now; or 0.
  int take(Signals& signals);
  void giveBack(Signals& signals, int number);
  void watch(Signals& signals, Waiter<int>& waiter);
  void unwatch(Signals& signals, Waiter<int>& waiter);

  bool anyWaiting() const override { return waiting_.load(std::memory_order_acquire) != 0; }
  void report(std::uint64_t payload, std::uint32_t events) override;

 private:
  SignalSource();

  static void onSignal(int number);
  void ring();
  void collect();
  // A stop still owed, or a task watching, keeps a collector in the sources.
  void beginWait();
  void endWait();
  void requestStops(std::vector<std::stop_source>& stops);
  // The rest with mutex_ held.
  // Hands the arrivals so far to the objects asking now; their stops still
  // to request go into `stops`.
  void distributeLocked(std::vector<std::stop_source>& stops);
  int takeLocked(Signals& signals);
  void handOver(Signals& signals);  // to its waiters, while both last
  void install(int number);
  void restore(int number);

  static std::atomic<SignalSource*> handling_;
  // Readable after an arrival that no report has drained.  A task that
  // collects the arrivals itself leaves it readable, which costs the next
  // wait one early return.
  int wakeUp_;
  // Arrivals no collection has taken yet, in words that a handler can set
  // without a lock on every processor the runtime builds for.
  std::atomic<std::uint32_t> arrivals_[2] = {};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  Signals* asking_ = nullptr;  // every Signals object alive, newest first
  int askers_[highestSignal + 1] = {};
  struct sigaction previous_[highestSignal + 1] = {};  // what the first asker replaced
};

std::atomic<SignalSource*> SignalSource::handling_{nullptr};

SignalSource::SignalSource() : wakeUp_(clearOfStandardDescriptors(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {
  handling_.store(this, std::memory_order_release);
  // Level-triggered: it stays readable until a report drains it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WakeSources::eventData(wakeSources().add(*this), 0);
  if (wakeUp_ < 0 || ::epoll_ctl(wakeSources().epoll(), EPOLL_CTL_ADD, wakeUp_, &event) != 0) {
    fault("no eventfd for signals");
  }
}

void SignalSource::onSignal(int number) {
  int interruptedErrno = errno;
  SignalSource& source = *handling_.load(std::memory_order_acquire);
  auto index = static_cast<unsigned>(number - 1);
  source.arrivals_[index / 32].fetch_or(std::uint32_t{1} << (index % 32), std::memory_order_release);
  source.ring();
  errno = interruptedErrno;
}

void SignalSource::ring() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeUp_, &one, sizeof one);
}

void SignalSource::beginWait() {
  waiting_.fetch_add(1, std::memory_order_release);
  outsideWaitBegins();
}

void SignalSource::endWait() {
  waiting_.fetch_sub(1, std::memory_order_release);
  outsideWaitEnds();
}

void SignalSource::report(std::uint64_t, std::uint32_t) {
  // Drained before the arrivals are taken: one that comes between the two
  // leaves the descriptor readable for the next wait.
  std::uint64_t drained;
  [[maybe_unused]] auto ignored = ::read(wakeUp_, &drained, sizeof drained);
  collect();
}

void SignalSource::collect() {
  // Every task that looks for a signal collects: a look that finds nothing
  // writes nothing.
  if (arrivals_[0].load(std::memory_order_relaxed) == 0 && arrivals_[1].load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mutex_);
    distributeLocked(stops);
  }
  requestStops(stops);
}

// Taken under the lock, so that whoever takes the lock next finds the
// arrivals with their objects, not between here and there.
void SignalSource::distributeLocked(std::vector<std::stop_source>& stops) {
  std::uint64_t arrived = arrivals_[0].exchange(0, std::memory_order_acquire) |
                          std::uint64_t{arrivals_[1].exchange(0, std::memory_order_acquire)} << 32;
  if (arrived == 0) {
    return;
  }
  for (Signals* signals = asking_; signals != nullptr; signals = signals->next_) {
    std::uint64_t hits = arrived & signals->asked_;
    if (hits == 0) {
      continue;
    }
    signals->arrived_ |= hits;
    handOver(*signals);
    if (std::exchange(signals->stopOwed_, false)) {
      stops.push_back(signals->stop_);
    }
  }
}

// Outside the lock: a stop's callbacks may ask for signals, or leave.  The
// copy keeps the stop's state alive if its object goes first.
void SignalSource::requestStops(std::vector<std::stop_source>& stops) {
  for (std::stop_source& stop : stops) {
    stop.request_stop();
    endWait();
  }
}

int SignalSource::takeLocked(Signals& signals) {
  if (signals.arrived_ == 0) {
    return 0;
  }
  int number = std::countr_zero(signals.arrived_) + 1;
  signals.arrived_ &= ~bitOf(number);
  return number;
}

void SignalSource::handOver(Signals& signals) {
  while (signals.arrived_ != 0) {
    Waiter<int>* waiter = signals.waiters_.popClaimed();
    if (waiter == nullptr) {
      return;
    }
    waiter->payload = takeLocked(signals);
    unpark(*waiter->task);
  }
}

void SignalSource::install(int number) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  // On a worker's alternate stack, not on the task's small stack that the
  // signal may interrupt.
  action.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(number, &action, &previous_[number]) != 0) {
    char message[64];
    std::snprintf(message, sizeof message, "cannot handle signal %d", number);
    fault(message);
  }
}

void SignalSource::restore(int number) {
  struct sigaction current {};
  if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == onSignal) {
    ::sigaction(number, &previous_[number], nullptr);
  }
}

void SignalSource::ask(Signals& signals) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mutex_);
    // What arrived before this object asked belongs to the objects that
    // asked then, or to nobody: a signal nobody collected yet would
    // otherwise stop a new object at once and be taken by its first wait.
    distributeLocked(stops);
    for (int number = 1; number <= highestSignal; ++number) {
      if ((signals.asked_ & bitOf(number)) != 0 && askers_[number]++ == 0) {
        install(number);
      }
    }
    signals.next_ = asking_;
    if (asking_ != nullptr) {
      asking_->previous_ = &signals;
    }
    asking_ = &signals;
  }
  requestStops(stops);
  beginWait();
}

void SignalSource::leave(Signals& signals) {
  bool stopOwed = false;
  {
    std::lock_guard lock(mutex_);
    if (!signals.waiters_.empty()) {
      fault("Signals destroyed while a task waits on them");
    }
    (signals.previous_ != nullptr ? signals.previous_->next_ : asking_) = signals.next_;
    if (signals.next_ != nullptr) {
      signals.next_->previous_ = signals.previous_;
    }
    for (int number = 1; number <= highestSignal; ++number) {
      if ((signals.asked_ & bitOf(number)) != 0 && --askers_[number] == 0) {
        restore(number);
      }
    }
    stopOwed = std::exchange(signals.stopOwed_, false);
  }
  if (stopOwed) {
    endWait();
  }
}

int SignalSource::take(Signals& signals) {
  collect();  // so that a task sees at once the signal it raised itself
  std::lock_guard lock(mutex_);
  return takeLocked(signals);
}

void SignalSource::giveBack(Signals& signals, int number) {
  std::lock_guard lock(mutex_);
  signals.arrived_ |= bitOf(number);
  handOver(signals);
}

// Watching counts from before the check, so that the watcher a first wait
// calls for finds someone waiting.
void SignalSource::watch(Signals& signals, Waiter<int>& waiter) {
  beginWait();
  std::lock_guard lock(mutex_);
  faultIfCaseWaits(waiter.queued);
  if (signals.arrived_ == 0) {
    signals.waiters_.push(waiter);
  } else if (waiter.claim()) {
    waiter.payload = takeLocked(signals);
    unpark(*waiter.task);
  }
}

void SignalSource::unwatch(Signals& signals, Waiter<int>& waiter) {
  {
    std::lock_guard lock(mutex_);
    signals.waiters_.remove(waiter);
  }
  endWait();
}

}  // namespace detail

Signals::Signals(std::initializer_list<int> numbers) {
  for (int number : numbers) {
    if (!detail::askable(number)) {
      char message[64];
      std::snprintf(message, sizeof message, "signal %d cannot be asked for", number);
      detail::fault(message);
    }
    asked_ |= detail::bitOf(number);
  }
  if (asked_ == 0) {
    // Its stop would be owed for ever, and the every-task-blocked check
    // silenced with it.
    detail::fault("Signals that ask for no signal");
  }
  detail::SignalSource::instance().ask(*this);
}

Signals::~Signals() { detail::SignalSource::instance().leave(*this); }

int Signals::wait() {
  Signaled signaled(*this);
  select(signaled);
  return signaled.number();
}

Signaled::~Signaled() {
  if (waiter_.payload != 0 && !completed()) {
    detail::SignalSource::instance().giveBack(signals_, waiter_.payload);
  }
}

bool Signaled::ready() {
  if (waiter_.payload == 0) {
    waiter_.payload = detail::SignalSource::instance().take(signals_);
  }
  return waiter_.payload != 0;
}

void Signaled::watch(Task& task, detail::SelectDecision& decision, int caseIndex) {
  waiter_.task = &task;
  waiter_.select = &decision;
  waiter_.caseIndex = caseIndex;
  detail::SignalSource::instance().watch(signals_, waiter_);
}

void Signaled::unwatch() { detail::SignalSource::instance().unwatch(signals_, waiter_); }

}  // namespace runtime
