#pragma once
// setWorkerCount(count): how many worker threads run lightweight tasks, the
// main thread among them.  By default there is one per processor in the
// process's affinity mask.  More workers than processors is allowed (tests
// use it to run many workers on a small machine); the threads still start
// only on demand, and a worker that never starts costs one pointer.
//
// The count is 1 to workerCountLimit (below); anything else is a fault that
// ends the process, on every task layer, so that a count that would fault
// in production faults under test too.  The limit is the most processors an
// affinity mask names (CPU_SETSIZE), so the default is always within it,
// and far past the point where workers outnumbering processors only cost.
//
// The count is read once, when the runtime starts: at the first start(),
// yield(), sleep, lock of a mutex, wait that parks, or other call that needs
// the scheduler (a Signals object, runBlocking...).  A call that completes
// at once without it, such as a send into a channel with room, a wait
// group's add or a wait on a descriptor already ready, starts nothing; so
// set the count first thing in main().  Setting it after the start is a
// fault too, under schedule exploration as well: it runs the lightweight
// layer's scheduler, every task on the main thread, so it has no use for the
// count, but it faults where the program would on the lightweight layer.  The thread-per-task
// layer, where every task is a thread of its own, has no workers and no
// start to miss, and ignores a valid count whenever it comes.
//
//   int main() {
//     runtime::setWorkerCount(4);
//     runtime::start([] { ... });
//   }

namespace runtime {

inline constexpr int workerCountLimit = 1024;

void setWorkerCount(int count);

}  // namespace runtime
