#pragma once
// Every timed wait takes its duration or its time point in any unit and
// representation std::chrono allows (hours, seconds as a double, ...); time
// points are on now()'s clock (timed_parking.hpp), steady_clock, in any unit.
// deadlineAfter(duration) and deadlineAt(time point) turn them into the
// clock's own time point, and both saturate where a plain conversion would
// overflow:
// - A duration too long for the clock, or a time point past its end, means a
//   deadline at the end of time, time_point::max(), which never comes.  The
//   comparison is made in the caller's unit, before converting:
//   hours(24 * 365 * 300) waits for ever, where converting it to nanoseconds
//   first would overflow into a deadline in the past.  So do a floating-point
//   1e300 seconds and infinity.
// - A duration that is zero, negative or NaN means now: the deadline has
//   passed.  A time point at or before the clock's epoch (the machine's
//   start), or NaN, has passed too, and becomes time_point::min().
// - A duration or time point that is not a whole number of nanoseconds (the
//   clock's tick) is rounded up to the next one, so that a wait lasts at
//   least as long as asked.
//
// A time point helps only if its own arithmetic did not overflow first:
// now() + hours(n) is a nanosecond time point, computed by the caller; write
// std::chrono::time_point_cast<std::chrono::hours>(now()) + hours(n), or pass
// the duration.
//
//   runtime::Deadline patience(std::chrono::hours(24 * 365 * 300));  // waits for ever

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ratio>
#include <type_traits>

#include "timed_parking.hpp"

namespace runtime {

namespace detail {

// `duration`, which is positive, in the clock's unit, or `limit` if it is
// that long or longer.
template <class Rep, class Period>
std::chrono::steady_clock::duration atMost(std::chrono::duration<Rep, Period> duration,
                                           std::chrono::steady_clock::duration limit) {
  using ClockDuration = std::chrono::steady_clock::duration;
  constexpr bool wholeClockTicks = std::ratio_divide<ClockDuration::period, Period>::num == 1;
  if constexpr (!std::chrono::treat_as_floating_point_v<Rep> && wholeClockTicks) {
    // In the caller's unit `limit` is a division away, which cannot overflow,
    // and a duration within it converts exactly.
    using CallerUnit = std::chrono::duration<std::common_type_t<Rep, ClockDuration::rep>, Period>;
    if (duration > std::chrono::floor<CallerUnit>(limit)) {
      return limit;
    }
    return std::chrono::duration_cast<ClockDuration>(duration);
  } else {
    // No duration is too long for a long double; the cast back is safe below
    // the limit, and the last comparison absorbs the limit's own rounding.
    long double ticks = std::ceil(std::chrono::duration<long double, ClockDuration::period>(duration).count());
    if (!(ticks < static_cast<long double>(limit.count()))) {
      return limit;
    }
    return std::min(ClockDuration(static_cast<ClockDuration::rep>(ticks)), limit);
  }
}

}  // namespace detail

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::duration<Rep, Period> duration) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = now();
  if (!(duration > duration.zero())) {
    return start;
  }
  return start + detail::atMost(duration, Clock::time_point::max() - start);
}

template <class Duration>
std::chrono::steady_clock::time_point deadlineAt(
    std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  using TimePoint = std::chrono::steady_clock::time_point;
  Duration sinceEpoch = deadline.time_since_epoch();
  if (!(sinceEpoch > Duration::zero())) {
    return TimePoint::min();
  }
  return TimePoint(detail::atMost(sinceEpoch, TimePoint::max().time_since_epoch()));
}

}  // namespace runtime
