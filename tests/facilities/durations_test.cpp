// Every timed wait in every unit: one too far off for the clock waits until
// its event, however coarse its unit (converted to nanoseconds first, an hour
// count of three centuries overflows into the past and ends at once), and a
// short, zero, negative or NaN one ends by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/condition_variable.hpp"
#include "runtime/deadline.hpp"
#include "runtime/descriptor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using DoubleSeconds = std::chrono::duration<double>;

// Three centuries: past the clock's end, whatever the machine's uptime.
constexpr std::chrono::hours threeCenturies(24 * 365 * 300);

template <class Unit>
std::vector<Unit> tooLongForTheClock() {
  if constexpr (std::is_same_v<Unit, DoubleSeconds>) {
    return {DoubleSeconds(1e300), DoubleSeconds(std::numeric_limits<double>::infinity())};
  } else if constexpr (std::is_same_v<Unit, std::chrono::nanoseconds>) {
    return {Unit::max()};
  } else {
    return {std::chrono::duration_cast<Unit>(threeCenturies), Unit::max()};
  }
}

// A millisecond where the unit can say it, and what has passed already.
template <class Unit>
std::vector<Unit> endingSoon() {
  if constexpr (std::is_same_v<Unit, DoubleSeconds>) {
    return {DoubleSeconds(0.001), DoubleSeconds(0), DoubleSeconds(-1),
            DoubleSeconds(std::numeric_limits<double>::quiet_NaN())};
  } else if constexpr (std::ratio_less_equal_v<typename Unit::period, std::milli>) {
    return {std::chrono::milliseconds(1), Unit(0), Unit(-1)};
  } else {
    return {Unit(0), Unit(-1)};
  }
}

enum class Ending { none, byEvent, byDeadline, otherwise };

const char* describe(Ending ending) {
  switch (ending) {
    case Ending::none:
      return "still waiting";
    case Ending::byEvent:
      return "ended by its event";
    case Ending::byDeadline:
      return "ended by its deadline";
    case Ending::otherwise:
      return "failed";
  }
  return "?";
}

// One wait underway in a task of its own, and what releases it.  A release
// lasts (a permit, a value, bytes), so it frees the wait even if the task
// has not begun it yet.
struct Waiting {
  std::string form;
  std::shared_ptr<std::atomic<Ending>> ending;
  std::function<void()> release;
};

template <class Wait, class Release>
Waiting startWaiting(std::string form, Wait wait, Release release) {
  auto ending = std::make_shared<std::atomic<Ending>>(Ending::none);
  runtime::start([ending, wait = std::move(wait)]() mutable { ending->store(wait()); });
  return {std::move(form), ending, std::move(release)};
}

Ending byEventIf(bool event) { return event ? Ending::byEvent : Ending::byDeadline; }

// A non-blocking pipe, closed through the runtime once nobody uses it.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;

  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    runtime::closeDescriptor(readEnd);
    runtime::closeDescriptor(writeEnd);
  }

  void writeByte() const {
    char byte = 1;
    EXPECT_EQ(1, ::write(writeEnd, &byte, 1));
  }
  // Byte by byte at the end: a large write may stop short of the last free
  // room, and the pipe would still be writable.
  void fill() const {
    std::array<char, 65536> bytes{};
    for (std::size_t size : {bytes.size(), std::size_t{1}}) {
      while (::write(writeEnd, bytes.data(), size) > 0) {
      }
    }
  }
  void drain() const {
    std::array<char, 65536> bytes;
    while (::read(readEnd, bytes.data(), bytes.size()) > 0) {
    }
  }
};

// Every timed wait the runtime offers, each with `duration` or `deadline`.
template <class Unit>
std::vector<Waiting> startEveryWait(Unit duration, std::chrono::time_point<Clock, Unit> deadline) {
  std::vector<Waiting> all;

  for (bool untilDeadline : {false, true}) {
    std::stop_source stop;
    all.push_back(startWaiting(
        untilDeadline ? "sleepUntil with a stop token" : "sleepFor with a stop token",
        [=] {
          bool sleptThrough = untilDeadline ? runtime::sleepUntil(deadline, stop.get_token())
                                            : runtime::sleepFor(duration, stop.get_token());
          return byEventIf(!sleptThrough);
        },
        [=]() mutable { stop.request_stop(); }));
  }

  // Channels of one, so that a value sent or room made stays for a wait that
  // has not begun.
  for (bool untilDeadline : {false, true}) {
    auto channel = std::make_shared<runtime::Channel<int>>(1);
    all.push_back(startWaiting(
        untilDeadline ? "receiveUntil" : "receiveFor",
        [=] {
          auto received = untilDeadline ? channel->receiveUntil(deadline) : channel->receiveFor(duration);
          return received.status == runtime::ReceiveStatus::timedOut   ? Ending::byDeadline
                 : received.status == runtime::ReceiveStatus::received ? Ending::byEvent
                                                                       : Ending::otherwise;
        },
        [=] { channel->trySend(1); }));
  }
  for (bool untilDeadline : {false, true}) {
    auto channel = std::make_shared<runtime::Channel<int>>(1);
    channel->trySend(0);
    all.push_back(startWaiting(
        untilDeadline ? "sendUntil" : "sendFor",
        [=] {
          auto sent = untilDeadline ? channel->sendUntil(1, deadline) : channel->sendFor(1, duration);
          return sent == runtime::SendResult::timedOut ? Ending::byDeadline
                 : sent == runtime::SendResult::sent   ? Ending::byEvent
                                                       : Ending::otherwise;
        },
        [=] { channel->tryReceive(); }));
  }
  for (bool untilDeadline : {false, true}) {
    auto channel = std::make_shared<runtime::Channel<int>>(1);
    all.push_back(startWaiting(
        untilDeadline ? "select with a Deadline at a time point" : "select with a Deadline after a duration",
        [=] {
          runtime::Receive receive(*channel);
          auto chosen = untilDeadline ? runtime::select(receive, runtime::Deadline(deadline))
                                      : runtime::select(receive, runtime::Deadline(duration));
          return byEventIf(chosen == 0);
        },
        [=] { channel->trySend(1); }));
  }

  for (bool untilDeadline : {false, true}) {
    auto mutex = std::make_shared<runtime::Mutex>();
    mutex->lock();
    all.push_back(startWaiting(
        untilDeadline ? "Mutex::try_lock_until" : "Mutex::try_lock_for",
        [=] {
          bool locked = untilDeadline ? mutex->try_lock_until(deadline) : mutex->try_lock_for(duration);
          if (locked) {
            mutex->unlock();
          }
          return byEventIf(locked);
        },
        [=] { mutex->unlock(); }));
  }

  for (bool untilDeadline : {false, true}) {
    auto semaphore = std::make_shared<runtime::Semaphore>(0);
    all.push_back(startWaiting(
        untilDeadline ? "Semaphore::try_acquire_until" : "Semaphore::try_acquire_for",
        [=] {
          return byEventIf(untilDeadline ? semaphore->try_acquire_until(deadline)
                                         : semaphore->try_acquire_for(duration));
        },
        [=] { semaphore->release(); }));
  }

  struct Condition {
    runtime::Mutex mutex;
    runtime::ConditionVariable changed;
    bool waiting = false;
    bool ready = false;
  };
  enum class ConditionForm { waitFor, waitForWithPredicate, waitUntil, waitUntilWithPredicate };
  for (auto form : {ConditionForm::waitFor, ConditionForm::waitForWithPredicate, ConditionForm::waitUntil,
                    ConditionForm::waitUntilWithPredicate}) {
    auto condition = std::make_shared<Condition>();
    const char* names[] = {"ConditionVariable::wait_for", "ConditionVariable::wait_for with a predicate",
                           "ConditionVariable::wait_until", "ConditionVariable::wait_until with a predicate"};
    all.push_back(startWaiting(
        names[static_cast<int>(form)],
        [=] {
          std::unique_lock lock(condition->mutex);
          condition->waiting = true;
          auto ready = [&] { return condition->ready; };
          switch (form) {
            case ConditionForm::waitFor:
              return byEventIf(condition->changed.wait_for(lock, duration) == std::cv_status::no_timeout);
            case ConditionForm::waitForWithPredicate:
              return byEventIf(condition->changed.wait_for(lock, duration, ready));
            case ConditionForm::waitUntil:
              return byEventIf(condition->changed.wait_until(lock, deadline) == std::cv_status::no_timeout);
            case ConditionForm::waitUntilWithPredicate:
              return byEventIf(condition->changed.wait_until(lock, deadline, ready));
          }
          return Ending::otherwise;
        },
        [=] {
          // A notify is not kept for a later wait: only once the waiter has
          // released the mutex by waiting (or by ending) does one count.
          EXPECT_TRUE(facilities::eventually([&] {
            std::lock_guard hold(condition->mutex);
            return condition->waiting;
          }));
          std::lock_guard hold(condition->mutex);
          condition->ready = true;
          condition->changed.notify_all();
        }));
  }

  // Readable once a byte is written; writable, after filling, once drained.
  for (bool writing : {false, true}) {
    for (bool untilDeadline : {false, true}) {
      auto pipe = std::make_shared<Pipe>();
      if (writing) {
        pipe->fill();
      }
      std::string form = writing ? "waitWritable" : "waitReadable";
      all.push_back(startWaiting(
          form + (untilDeadline ? " until a time point" : " for a duration"),
          [=] {
            int fd = writing ? pipe->writeEnd : pipe->readEnd;
            for (;;) {
              auto readiness =
                  writing ? (untilDeadline ? runtime::waitWritable(fd, deadline) : runtime::waitWritable(fd, duration))
                          : (untilDeadline ? runtime::waitReadable(fd, deadline) : runtime::waitReadable(fd, duration));
              if (readiness != runtime::Readiness::ready) {
                return readiness == runtime::Readiness::timedOut ? Ending::byDeadline : Ending::otherwise;
              }
              // `ready` may find nothing to do (a report meant for an earlier
              // descriptor of the same number, say): wait again, as any caller would.
              pollfd descriptor{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
              if (::poll(&descriptor, 1, 0) > 0) {
                return Ending::byEvent;
              }
            }
          },
          [=] { writing ? pipe->drain() : pipe->writeByte(); }));
    }
  }
  {
    auto pipe = std::make_shared<Pipe>();
    all.push_back(startWaiting(
        "read until a time point",
        [=] {
          char byte;
          ssize_t count = runtime::read(pipe->readEnd, &byte, 1, deadline);
          return count == 1                                       ? Ending::byEvent
                 : count < 0 && runtime::lastError() == ETIMEDOUT ? Ending::byDeadline
                                                                  : Ending::otherwise;
        },
        [=] { pipe->writeByte(); }));
  }
  return all;
}

// Waits within a generous bound for every wait to end.
void awaitEveryEnding(const std::vector<Waiting>& waits) {
  facilities::eventually([&] {
    for (auto& waiting : waits) {
      if (waiting.ending->load() == Ending::none) {
        return false;
      }
    }
    return true;
  });
}

// Releases every wait, for those that are still waiting, and says which
// did not end even then.
void releaseAndAwait(std::vector<Waiting>& waits) {
  for (auto& waiting : waits) {
    waiting.release();
  }
  awaitEveryEnding(waits);
  for (auto& waiting : waits) {
    EXPECT_NE(Ending::none, waiting.ending->load()) << waiting.form << " did not end on its release";
  }
}

template <class Unit>
std::string describe(Unit duration) {
  if constexpr (std::is_same_v<Unit, DoubleSeconds>) {
    return std::to_string(duration.count()) + " seconds as a double";
  } else {
    using Period = typename Unit::period;
    return std::to_string(duration.count()) + " of " + std::to_string(Period::num) + "/" + std::to_string(Period::den) +
           " seconds";
  }
}

template <class Unit>
class Durations : public ::testing::Test {};

using Units = ::testing::Types<std::chrono::nanoseconds, std::chrono::microseconds, std::chrono::milliseconds,
                               std::chrono::seconds, std::chrono::minutes, std::chrono::hours, DoubleSeconds>;

struct UnitNames {
  template <class Unit>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<Unit, DoubleSeconds>) {
      return "DoubleSeconds";
    } else if constexpr (std::is_same_v<Unit, std::chrono::nanoseconds>) {
      return "Nanoseconds";
    } else if constexpr (std::is_same_v<Unit, std::chrono::microseconds>) {
      return "Microseconds";
    } else if constexpr (std::is_same_v<Unit, std::chrono::milliseconds>) {
      return "Milliseconds";
    } else if constexpr (std::is_same_v<Unit, std::chrono::seconds>) {
      return "Seconds";
    } else if constexpr (std::is_same_v<Unit, std::chrono::minutes>) {
      return "Minutes";
    } else {
      return "Hours";
    }
  }
};

TYPED_TEST_SUITE(Durations, Units, UnitNames);

// The deadline as a time point in the same unit: that far after the clock's
// epoch, which is past the clock's end just as the duration is.
TYPED_TEST(Durations, AWaitTooLongForTheClockLastsUntilItsEvent) {
  using Unit = TypeParam;
  for (Unit duration : tooLongForTheClock<Unit>()) {
    SCOPED_TRACE(describe(duration));
    auto waits = startEveryWait(duration, std::chrono::time_point<Clock, Unit>(duration));
    facilities::giveEveryChance();
    for (auto& waiting : waits) {
      EXPECT_EQ(Ending::none, waiting.ending->load())
          << waiting.form << " " << describe(waiting.ending->load()) << " before it was released";
    }
    releaseAndAwait(waits);
    for (auto& waiting : waits) {
      Ending ending = waiting.ending->load();
      if (ending != Ending::none) {
        EXPECT_EQ(Ending::byEvent, ending) << waiting.form << " " << describe(ending);
      }
    }
  }
}

// The deadline as a time point: now in the caller's unit, rounded down, plus
// the duration, so that a coarse unit makes it a deadline already passed.
TYPED_TEST(Durations, AShortWaitEndsByItsDeadline) {
  using Unit = TypeParam;
  for (Unit duration : endingSoon<Unit>()) {
    SCOPED_TRACE(describe(duration));
    auto waits = startEveryWait(duration, std::chrono::floor<Unit>(runtime::now()) + duration);
    awaitEveryEnding(waits);
    for (auto& waiting : waits) {
      EXPECT_EQ(Ending::byDeadline, waiting.ending->load())
          << waiting.form << " " << describe(waiting.ending->load()) << " instead";
    }
    releaseAndAwait(waits);
    if (this->HasFailure()) {
      return;  // each round that fails waits out the bound
    }
  }
}

// The representations the units above leave out: narrow, unsigned, finer
// than the clock's tick, not a whole number of ticks, floating-point.  Each
// converts, rounded up to a tick, or saturates.
TEST(Deadlines, EveryRepresentationConvertsRoundingUpOrSaturates) {
  using std::chrono::duration;
  using std::chrono::nanoseconds;
  constexpr double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<Clock::time_point()> deadline;
    std::optional<nanoseconds> after;  // none: the end of time
  };
  const Case cases[] = {
      {"int milliseconds", [] { return runtime::deadlineAfter(duration<int, std::milli>(5)); },
       std::chrono::milliseconds(5)},
      {"int milliseconds at their largest", [] { return runtime::deadlineAfter(duration<int, std::milli>::max()); },
       std::chrono::milliseconds(std::numeric_limits<int>::max())},
      {"unsigned seconds at their largest", [] { return runtime::deadlineAfter(duration<unsigned long long>::max()); },
       std::nullopt},
      {"picoseconds", [] { return runtime::deadlineAfter(duration<long long, std::pico>(1500)); }, nanoseconds(2)},
      {"picoseconds at their largest", [] { return runtime::deadlineAfter(duration<long long, std::pico>::max()); },
       nanoseconds(9'223'372'036'854'776)},
      {"thirds of a second", [] { return runtime::deadlineAfter(duration<long long, std::ratio<1, 3>>(1)); },
       nanoseconds(333'333'334)},
      {"thirds of a second at their largest",
       [] { return runtime::deadlineAfter(duration<long long, std::ratio<1, 3>>::max()); }, std::nullopt},
      {"float milliseconds", [] { return runtime::deadlineAfter(duration<float, std::milli>(0.5f)); },
       nanoseconds(500'000)},
      {"double nanoseconds", [] { return runtime::deadlineAfter(duration<double, std::nano>(0.2)); }, nanoseconds(1)},
      {"minus infinity seconds", [] { return runtime::deadlineAfter(duration<double>(-infinity)); }, nanoseconds(0)},
  };
  for (const Case& tested : cases) {
    Clock::time_point before = runtime::now();
    Clock::time_point deadline = tested.deadline();
    Clock::time_point after = runtime::now();
    if (!tested.after.has_value()) {
      EXPECT_EQ(Clock::time_point::max(), deadline) << tested.name;
    } else {
      EXPECT_LE(before + *tested.after, deadline) << tested.name;
      EXPECT_GE(after + *tested.after, deadline) << tested.name;
    }
  }
  using HourPoint = std::chrono::time_point<Clock, std::chrono::hours>;
  EXPECT_EQ(Clock::time_point::min(), runtime::deadlineAt(HourPoint(std::chrono::hours(-5))));
  EXPECT_EQ(Clock::time_point::max(), runtime::deadlineAt(HourPoint::max()));
  EXPECT_EQ(Clock::time_point(std::chrono::hours(5)), runtime::deadlineAt(HourPoint(std::chrono::hours(5))));
}

}  // namespace
