#pragma once
// Every task blocked: when the main task and every started task are parked,
// none is runnable, no sleeping task has a deadline to wait for and none
// waits on an outside source of wake-ups (wake_source.hpp), nothing in the
// runtime can ever wake any of them, and the process ends with the fault
// "every task is blocked" followed by one line per blocked task saying what
// it waits on.  The task layers detect it at the moment the last task
// parks or the last worker goes idle, never by looking again later
// (DESIGN.md reasons out why it never fires while a task can still run).
//
// A thread that the runtime did not start can still send on a channel, so
// the fault never fires while the process has such a thread: the layer
// passes the threads it started itself (and the main thread) to
// onlyTheseThreadsRun().  Under an emulator or a sanitizer that runs threads
// of its own, a program where every task is blocked therefore waits forever,
// as it would without this check.
//
//   BlockedTasksReport report;
//   for (Task* task : parkedTasks) { report.add(task == mainTask, task->waitingOn); }
//   report.finish();

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "runtime/wait_reason.hpp"

namespace runtime::detail {

// True if every thread of the process is one of `own`, which the caller may
// pass in any order; false when the threads cannot be listed, or exit too
// often to be listed whole.  `listed`, if given, receives the threads found.
bool onlyTheseThreadsRun(const std::vector<pid_t>& own, std::vector<pid_t>* listed = nullptr);

// Writes the fault and the blocked tasks: add() each one, then finish().
// Lines beyond the first few are only counted.
class BlockedTasksReport {
 public:
  // `detail`, if given, follows the fault on its line, in parentheses.
  explicit BlockedTasksReport(const char* detail = nullptr);
  void add(bool mainTask, WaitReason reason);
  [[noreturn]] void finish();

 private:
  std::size_t tasks_ = 0;
};

}  // namespace runtime::detail
