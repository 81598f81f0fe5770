#pragma once
// The watch: one sleeping worker, the watcher, waits for the earliest
// deadline of the timers (shared_queue_and_timers.cpp) and for the outside
// sources of wake-ups (wake_source.hpp), so that no other worker need; every
// other sleeper waits only to be told of work (idle_workers.cpp).  Tasks
// waiting in a busy worker's queue are watched apart (backlog_watch.hpp).
// The protocol is in timer_and_source_watch.cpp; this is its state and the
// invariant it keeps.
//
// While a timer is set or a task waits on a source, one of these holds at
// every moment, so a due timer and a reported event always have a worker
// that will act on them:
// 1. a sleeping worker keeps the watch: it waits no later than the earliest
//    deadline, in the sources once there is one (`inSources`), else on
//    `condition` (`onCondition`), or, the main worker, on its slot
//    (main_task_slot.hpp);
// 2. a sleeper has been woken to take the watch (`passing`) and none has
//    woken since: whichever wakes first looks at the watch, and keeps it if
//    it sleeps again or passes it on as it leaves;
// 3. a worker owes the watch (`debtor`): it left the sources with tasks they
//    woke for it, and runs those first.  Once it picks a task beyond them it
//    pays, by waking a sleeper to take the watch; if it runs out of work
//    first, it takes the watch again as it sleeps.  So the sources and the
//    timers go unwatched for at most the turns of the tasks that one wait
//    woke (a timer due meanwhile fires that much late, as it does whenever
//    every worker is busy), and a round trip on a connection costs no wake;
// 4. no worker sleeps: busy workers fire due timers whenever they take from
//    the shared queue, and poll the sources on their fairness turns while
//    none watches; the first to sleep takes the watch.
//
// How each change reaches the watch.  All of it happens under the
// scheduler's mutex, which the watcher holds from its look at the timers and
// sources until its wait begins (a source keeps an interruption that comes
// before its wait), and in which it says where it waits and unsays it: under
// the mutex, a watcher is always found where it waits.  The timers have a
// mutex of their own, for the timed parks that set and withdraw them.
// - A new earliest deadline (addTimer): once set, its setter takes the
//   mutex, and wakeWatcher() ends the watcher's wait wherever it is, or,
//   with none, wakes a sleeper to take the watch.
// - A task starts waiting on a source while workers sleep and none watches
//   or owes: outsideWaitBegins() wakes a sleeper to take the watch.
// - Work for a sleeper (wakeOneSleeper()) goes to the watcher only when no
//   other sleeper is left.
// - The watcher leaves its wait: it looks for work like any sleeper, and as
//   it leaves the sleep it passes the watch on (2) or keeps it as a debt (3).
// No event is lost on the way: a source keeps what it reports until someone
// collects it (wake_source.hpp), and (1) to (4) name who will.

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace runtime::detail {

struct Worker;

// Guarded by the scheduler's mutex, except where a hint says otherwise.
struct TimerAndSourceWatch {
  // A sleeping worker keeps the watch; read without the mutex as a hint.
  std::atomic<bool> kept{false};
  // A sleeper was woken to take the watch; read without the mutex as a hint.
  std::atomic<bool> passing{false};
  Worker* debtor = nullptr;
  // A debt is owed; read without the mutex as a hint, and cleared only once
  // someone else watches or is woken to.
  std::atomic<bool> owed{false};
  // Where the watcher waits, so that a new earliest deadline wakes it alone;
  // neither is set while `kept` is: the main worker, on its slot.
  Worker* inSources = nullptr;
  Worker* onCondition = nullptr;
  std::condition_variable condition;
};

}  // namespace runtime::detail
