#pragma once
// Stack overflow: a task that runs off the bottom of its stack ends the
// process with the fault "task stack overflow", never with silent corruption,
// as long as its code was compiled with stack-clash protection (below).
//
// Below every task stack lies a page that no task touches unless it overflows
// (stack_pool.hpp).  No frame can pass that page without touching it, because
// the code that runs in tasks is compiled with stack-clash protection, which
// makes a frame larger than a page probe its pages one by one on the way down.
// Task bodies are compiled by the program, not by the runtime, so the option
// is part of the interface of every task layer's target, the installed
// conc::runtime's included: a program built through the package gets it
// whatever flags it sets itself, since the option comes after them (with GCC
// or Clang; any other compiler needs its own equivalent).  A frame over a page
// in code compiled without it, a library built elsewhere, may jump the page
// and write into the stack below unnoticed.  A guard wider than a page would
// not close that gap: without the protection the compiler moves the stack
// pointer past a frame of any size in one step, so any width only moves the
// gap, and every page of it costs address space on every stack, which bounds
// how many tasks a 32-bit process can hold.
//
// Guarded stacks have that page inaccessible.  A thread that runs tasks calls
// catchStackOverflowsOnThisThread() once: it gives the thread an alternate
// signal stack, unblocks SIGSEGV there, and installs, once per process, a
// SIGSEGV handler.  A fault
// whose address lies within a page below the running task's stack, or taken
// with the stack pointer below it, is reported at once.  The main task's
// stack is the main thread's, which the kernel guards below its limit.  Any other SIGSEGV
// keeps its ordinary behaviour: the handler puts the previous action back and
// lets the access fault again.
//
// Unguarded stacks have that page as ordinary memory, never mapped until
// something touches it.  The task layer calls checkStackOverflow() each time
// a task on such a stack switches out, wakes another task, and ends; it asks
// the kernel whether the page is resident (mincore), which any access, a read
// or a probe that writes nothing, would have made it.  So an overflow is reported before
// any other task runs on that worker and before the task wakes one whose
// waiting record it may have overwritten.  Meanwhile the overflowing task may
// have written over the outermost frames of the task whose stack lies below,
// which may be running in parallel.  The check is a system call, which only
// stacks past the budget of guarded ones pay.
//
//   catchStackOverflowsOnThisThread();  // first thing in a worker thread

#include "runtime/src/platform/stack_pool.hpp"

namespace runtime::detail {

void catchStackOverflowsOnThisThread();

// Provided by the task layer: the stack of the task that runs on the calling
// thread, or null.  Called from the signal handler: async-signal-safe.
const Stack* runningTaskStack() noexcept;

// The main thread's own stack, on which the main task runs, down to where
// the kernel stops growing it (its limit when the thread first called
// catchStackOverflowsOnThisThread()); null before that or with no limit.
// Worked out the first time it is asked for from the process's map, or, if
// that cannot be read, from which pages above are mapped, with system calls
// alone: async-signal-safe.
const Stack* mainThreadStack() noexcept;

void checkUnguardedStack(const Stack& stack);

// Faults if the page below an unguarded stack was touched.
inline void checkStackOverflow(const Stack& stack) {
  if (!stack.guarded && stack.bottom != nullptr) {
    checkUnguardedStack(stack);
  }
}

}  // namespace runtime::detail
