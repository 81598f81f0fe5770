#pragma once
// select(cases...): waits on several things at once (channels, descriptors, a
// stop request, a deadline) and completes exactly one of its cases,
// returning that case's position among the arguments.
//
// Cases (select_case.hpp): Receive(channel) takes a value (or learns that the
// channel is closed: a closed channel is always ready) and Send(channel,
// value) hands one over (channel.hpp); Stopped(stopToken) is ready once stop
// has been requested (task_group.hpp); Readable(fd) and Writable(fd) once the
// descriptor is (descriptor.hpp); Default() is taken at once if no other case
// is ready; Deadline(time point or duration) is taken if no other case has
// completed by then, and never earlier.  At most one Default and one
// Deadline; any number of the others, on channels of any capacities and
// value types, the same channel more than once if need be.  A send case on a
// closed channel is the same fault as send().  A case object serves one
// select at a time; completed() says whether it was the one.  One other than
// a Default or a Deadline that is in two selects at once, or one other than
// a Stopped that is in a select twice, is a fault once the select waits.
//
// Among ready cases one is picked uniformly at random, so no case starves
// another.  If none is ready, the task waits on every case at once; the first
// counterpart to match (a plain send or receive, a close, another select, a
// stop request, the descriptor's readiness, or the deadline) completes
// exactly one case, and every other wait is withdrawn before select returns:
// no value is lost, taken twice or half sent.  The visibility rules are the
// channel's own.
//
// What follows from that, and is easy to miss:
// - A Send case on a closed channel faults only if it is the case picked: a
//   ready Receive beside it may be picked instead, and then nothing faults.
// - A Deadline already past never beats a ready case; it is taken only when
//   no other case is ready.
// - Deadline(duration) counts from when the case object is made, not from
//   the call to select().  Either takes any unit, and one too far off for
//   the clock waits for ever (deadline.hpp).
// - Closing a channel while a select waits to send on it is the same fault as
//   closing it under a blocked send(), Deadline or not.
//
//   runtime::Receive job(jobs);
//   runtime::Receive stop(stopSignal);
//   switch (runtime::select(job, stop, runtime::Deadline(std::chrono::milliseconds(50)))) {
//     case 0: run(*job.value); break;   // job.value is empty if `jobs` was closed
//     case 1: return;
//     case 2: reportIdle(); break;
//   }
//
// How it waits (the why is in DESIGN.md): first each case is tried on its
// own, in random order: a channel under its own lock, an event (a stop, a
// descriptor) once, for certain.  Only if none is ready are all of its
// channels locked together, in address order so that selects sharing
// channels cannot deadlock, their cases tried once more, and given a waiter
// each that points to one decision word; then the events are watched, each
// claiming that word at once if it has happened since it was tried, and the
// task parks.  A counterpart that takes a select's waiter off a list must win
// that word first (a compare-and-swap), and drops the waiter if the select
// was already won; the deadline and the events compete for the same word.
// Since a select registers nowhere until it holds every lock, two selects
// never need to win each other's words at once.

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>

// The channel cases come with the channel.
#include "channel.hpp"
#include "parking.hpp"
#include "select_case.hpp"
#include "wait_list.hpp"

namespace runtime {

// Any number of cases known only at run time, but at least one: a select of
// none, which could never complete, is a fault, as is one with more than one
// Default or more than one Deadline.
inline std::size_t select(std::span<SelectCase* const> cases) {
  return detail::selectAmong(cases.data(), cases.size());
}

template <class... Cases>
requires(std::is_base_of_v<SelectCase, std::remove_cvref_t<Cases>>&&...) std::size_t select(Cases&&... cases) {
  static_assert((std::is_same_v<std::remove_cvref_t<Cases>, Default> + ... + 0) <= 1, "at most one Default");
  static_assert((std::is_same_v<std::remove_cvref_t<Cases>, Deadline> + ... + 0) <= 1, "at most one Deadline");
  SelectCase* all[] = {&cases...};
  return detail::selectAmong(all, sizeof...(Cases));
}

}  // namespace runtime
