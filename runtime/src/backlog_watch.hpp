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
// Instead, the first push since the last look owes a look (`owed`,
// `deadline` startWakePatience away), and a thread of the runtime's own, the
// watchdog, waits for that deadline and then looks at every deque that holds
// tasks.  Each owner counts the times it found its deque empty (`emptied`):
// an owner that found it empty since the last look is serving it, and the
// deque is looked at again one patience later; one that did not has kept
// tasks waiting for a whole patience while it ran something else, and its
// deque is marked backlogged, and a sleeper is woken for each task in it, all
// at once, to steal them.  Workers that find work in a backlogged deque wake the next sleeper
// while more is visible (idle_workers.cpp), so a backlog spreads over every
// worker as before; an owner that empties its deque clears the mark.
//
// So a task waits for an idle worker at most about two patiences (one
// since its push, one more if its owner emptied the deque in between), and
// nobody is woken for work that its own worker gets through first.  The
// watchdog sleeps on its condition with no deadline while nothing is owed,
// and exists only with more than one worker, from the first owed look on.
// While the system refuses its thread, every push marks its deque at once,
// as the deque would be once stuck.
//
// Ordering: a pusher reads `owed` after its push; the watchdog clears `owed`
// before it reads the deques; both in sequentially consistent order, so a
// task pushed as the look begins is either seen by it or owes a look of its
// own.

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
  std::chrono::steady_clock::time_point deadline;
  bool watchdogStarted = false;
  pid_t watchdogThread = 0;  // for the every-task-blocked report; 0 until it runs
  // A refused thread is tried again after refusalPatience more demands.
  unsigned refusals = 0;
  unsigned demandsSinceRefusal = 0;
};

}  // namespace runtime::detail
