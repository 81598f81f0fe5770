#pragma once
// Stack overflow: a task that runs off the bottom of its stack ends the
// process with the fault "task stack overflow", never with silent corruption.
//
// Guarded stacks (see stack_pool.hpp) have an inaccessible page below them.
// A thread that runs tasks calls catchStackOverflowsOnThisThread() once: it
// gives the thread an alternate signal stack and installs, once per process,
// a SIGSEGV handler.  A fault whose address lies within a page below the
// running task's stack, or taken with the stack pointer below it, is reported
// at once.  Any other SIGSEGV keeps its ordinary behaviour: the handler puts
// the previous action back and lets the access fault again.
//
// Unguarded stacks have guard words just below their bottom instead.  The
// task layer calls checkGuardWords() each time a task on such a stack
// switches out, wakes another task, and ends, so an overflow is reported
// before any other task runs on that worker and before the task wakes one
// whose waiting record it may have overwritten.  Meanwhile the overflowing task may have written
// over the outermost frames of the task whose stack lies below, which may be
// running in parallel; an overflow that skips the guard words without
// writing them, or writes back exactly their pattern, goes unnoticed.
//
// The runtime is compiled with stack-clash protection, so a large frame
// probes its pages one by one instead of jumping over a guard page.
//
//   catchStackOverflowsOnThisThread();  // first thing in a worker thread

#include <cstddef>

#include "stack_pool.hpp"

namespace runtime::detail {

// Bytes of guard words below an unguarded stack's bottom.
inline constexpr std::size_t guardWordsSize = 128;

void catchStackOverflowsOnThisThread();

// Provided by the task layer: the stack of the task that runs on the calling
// thread, or null.  Called from the signal handler: async-signal-safe.
const Stack* runningTaskStack() noexcept;

void writeGuardWords(const Stack& stack);
void checkUnguardedStack(const Stack& stack);

// Faults if the guard words below an unguarded stack were overwritten.
inline void checkGuardWords(const Stack& stack) {
  if (!stack.guarded && stack.bottom != nullptr) {
    checkUnguardedStack(stack);
  }
}

}  // namespace runtime::detail
