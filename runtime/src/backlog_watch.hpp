#pragma once
// The backlog watch: tasks waiting in a busy worker's own queue reach an
// idle worker only once they are stuck there, and then within a bounded time.
//
// A task started, woken or displaced into a worker's deque is its worker's
// to run: the worker runs it when the running task waits, which is what
// start-then-join, start-then-receive and a burst of starts before a wait
// group do, and a round of wakes from the sources too.  Moving such a task
// to a sleeping worker would cost a wake, a steal and a trip of the task's
// memory between processors for work that its own worker finishes sooner.
// So thieves take only from a deque marked `backlogged` (worker_loop.cpp),
// and no push wakes a sleeper for a deque.
//
// Instead a thread of the runtime's own, the watchdog, looks at every
// deque once every startWakePatience while it has work: since a push it has
// not yet looked past (`owed`), or while a deque holds tasks.  Each owner
// counts the times it found its deque empty (`emptied`).  A deque that held
// tasks at two looks in a row, with its owner never finding it empty in
// between, has kept tasks waiting for a whole patience while its owner ran
// something else: it is marked backlogged, and a sleeper is woken for each
// task in it, all at once, to steal them.  Workers that find work in a
// backlogged deque wake the next sleeper while more is visible
// (idle_workers.cpp), so a backlog spreads over every worker; an owner that
// empties its deque clears the mark.
//
// So a task waits for an idle worker at most about two patiences (one until
// the first look after its push, one more until the next), and one whose
// worker gets through it first wakes nobody.  While it looks, the watchdog
// wakes by itself once a patience, and a push only sets `owed` (a write
// once a patience, not a wake per push); with nothing owed and nothing held
// at a look it stops (`looking` false) and sleeps on its condition with no
// deadline, until the next push tells it.  It exists only with more than
// one worker, from the first push on.  While the system refuses its thread,
// every push marks its deque at once, as the deque would be once stuck.
//
// Ordering: a pusher reads `owed` after its push, and sets it, and reads
// `looking`, under the mutex; the watchdog clears `owed` before it reads
// the deques, and decides whether to go on looking, under the mutex; both
// in sequentially consistent order.  So a push as a look begins is either
// seen by that look, or sets `owed` after it, where the look's decision
// either kept looking or is seen by the pusher, who then tells it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace runtime::detail {

struct BacklogWatch {
  std::mutex mutex;  // guards all but `owed`, which is read without it as a hint
  std::condition_variable condition;
  std::atomic<bool> owed{false};
  bool looking = false;  // the watchdog looks again at nextLook
  std::chrono::steady_clock::time_point nextLook;
  bool watchdogStarted = false;
  pid_t watchdogThread = 0;  // for the every-task-blocked report; 0 until it runs
  // A refused thread is tried again after refusalPatience more demands.
  unsigned refusals = 0;
  unsigned demandsSinceRefusal = 0;
};

}  // namespace runtime::detail
