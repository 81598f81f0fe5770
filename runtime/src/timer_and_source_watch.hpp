#pragma once
// The watch: one sleeping worker, the watcher, waits for the earliest
// deadline of the timers (shared_queue_and_timers.cpp), for the deadline of
// a start that sent no wake, and for the outside sources of wake-ups
// (wake_source.hpp), so that no other worker need; every other sleeper waits
// only to be told of work (idle_workers.cpp).
//
// Starts.  A task started into its starter's own queue while workers sleep
// sends no wake: the starter's worker runs it when the starter waits
// (settle() wakes a sleeper then only for more tasks than the one it runs
// next), which is what start-then-join and start-then-receive do.  For a
// starter that runs on instead, the first such start since the watcher last
// looked sets `startOwed` with `startDeadline` startWakePatience away and
// wakes the watcher (oweStartWake()); later starts see the flag and send
// nothing.  The deadline is watched like a timer's: once it is due, the
// watcher clears the flag and looks at every queue, stealing what still
// waits.  So a start costs no wake while one is owed, and no started task
// waits much longer than startWakePatience for an idle worker.  The protocol is
// in timer_and_source_watch.cpp; this is its state and the invariant it keeps.
//
// While a timer is set, a start is owed or a task waits on a source, one of
// these holds at every moment, so a due timer, a task whose starter ran on
// and a reported event always have a worker that will act on them:
// 1. a sleeping worker keeps the watch: it waits no later than the earliest
//    deadline, in the sources once there is one (`inSources`), else on
//    `condition` (`onCondition`), or, the main worker, on its slot
//    (main_task_slot.hpp);
// 2. a sleeper has been woken to take the watch (`passing`) and none has
//    woken since: whichever wakes first looks at the watch, and keeps it if
//    it sleeps again or passes it on as it leaves;
// 3. a worker owes the watch (`debtor`): it left the sources with tasks they
//    woke for it while no timer was set and no start owed, and runs those
//    first.  Once it picks
//    a task beyond them it pays, by waking a sleeper to take the watch; if it
//    runs out of work first, it takes the watch again as it sleeps.  So the
//    sources go unwatched for at most the turns of the tasks that one wait
//    woke, as they do whenever every worker is busy, and a round trip on a
//    connection costs no wake;
// 4. no worker sleeps: busy workers fire due timers whenever they take from
//    the shared queue, and poll the sources on their fairness turns while
//    none watches; the first to sleep takes the watch.
//
// How each change reaches the watch.  All of it happens under the
// scheduler's mutex, which the watcher holds from its look at the timers and
// sources until its wait begins (a source keeps an interruption that comes
// before its wait), and in which it says where it waits and unsays it: under
// the mutex, a watcher is always found where it waits.
// - A new earliest deadline (addTimer): wakeWatcher() ends the watcher's
//   wait wherever it is, or, with none, wakes a sleeper to take the watch.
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
  bool passing = false;
  Worker* debtor = nullptr;
  // A debt is owed; read without the mutex as a hint, and cleared only once
  // someone else watches or is woken to.
  std::atomic<bool> owed{false};
  // Where the watcher waits, so that a new earliest deadline wakes it alone;
  // neither is set while `kept` is: the main worker, on its slot.
  Worker* inSources = nullptr;
  Worker* onCondition = nullptr;
  std::condition_variable condition;
  // A task was started with no wake sent, while workers slept: the watcher
  // looks at the queues by `startDeadline` (under the mutex).  A hint read
  // without the mutex, and cleared only by the watcher once it is due.
  std::atomic<bool> startOwed{false};
  std::chrono::steady_clock::time_point startDeadline;
};

}  // namespace runtime::detail
