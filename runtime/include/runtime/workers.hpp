#pragma once
// setWorkerCount(count): how many worker threads run lightweight tasks, the
// main thread among them.  By default there is one per processor in the
// process's affinity mask.  More workers than processors is allowed (tests
// use it to run many workers on a small machine); the threads still start
// only on demand.
//
// The count is read once, when the runtime starts: at the first start(),
// yield, channel or wait-group operation or any other use of the runtime.
// Setting it after that, or to less than 1, is a fault that ends the
// process.  The thread-per-task layer, where every task is a thread, and
// schedule exploration, where every task runs on the main thread, have no
// workers to count and ignore it.
//
//   int main() {
//     runtime::setWorkerCount(4);
//     runtime::start([] { ... });
//   }

namespace runtime {

void setWorkerCount(int count);

}  // namespace runtime
