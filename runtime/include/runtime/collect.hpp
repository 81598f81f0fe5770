#pragma once
// collect() runs one full collection and returns when it has finished.
// Objects go when their last owner lets go (shared ownership), so what is left
// to collect is what ended tasks left behind: their stacks or threads, and the
// free heap, which goes back to the operating system.
//
//   runtime::collect();
//   int remaining = runtime::liveTasks();

namespace runtime {

void collect();

}  // namespace runtime
