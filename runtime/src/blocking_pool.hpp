#pragma once
// What the every-task-blocked check (blocked_tasks.hpp) needs from the pool
// behind runBlocking (blocking.hpp).  A call handed to the pool may still wake
// its caller, so the check stays silent while any is in flight; the pool's
// threads are the runtime's own, so they do not silence it once the work is
// done.
//
//   if (blockingWorkInFlight() != 0) { return; }
//   addBlockingThreads(own);
//   if (onlyTheseThreadsRun(own)) { report(); }

#include <sys/types.h>

#include <vector>

namespace runtime::detail {

// Calls handed to the pool whose callers have not yet resumed.  A caller
// counts from before it is handed over until it runs again, so a check that
// reads zero first sees every wake the pool gave.
int blockingWorkInFlight();

// Appends the ids of the pool's threads.  A thread counts from before it runs
// its first work; pool threads never exit.
void addBlockingThreads(std::vector<pid_t>& threads);

}  // namespace runtime::detail
