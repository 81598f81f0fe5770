#pragma once
// Context: a suspended point of execution with a stack of its own.
//
// switchContext(from, to) saves the caller's callee-saved registers, MXCSR and
// x87 control word into `from`, and with them the exceptions the caller is
// handling (which the C++ runtime otherwise keeps per thread, so that a task
// resumed on another thread or after another task's `catch` would rethrow the
// wrong one), and resumes `to`; it returns when some later
// switch resumes `from`, possibly on another thread.  A context made by
// makeContext() starts by calling entry(argument) on its stack; entry must
// never return, it switches away for the last time instead (with
// `finalSwitch` set, so that the sanitizers can forget that stack).
//
// Where speed matters, make the switch the caller's last call, so that every
// step down to it compiles to a jump: the switch resumes the other context
// with a jump, not a return, so each frame still open between it and the
// code that resumes would return mispredicted there, on every switch.
//
// The registers are saved by a few lines of assembly per architecture
// (context_x86_64.S, context_i386.S); the frame layout they push is checked
// below.  Sanitizer builds tell AddressSanitizer and ThreadSanitizer about
// every switch.
//
//   Context scheduler, task;
//   makeContext(task, stackBottom, stackTop, run, &work);
//   switchContext(scheduler, task);   // runs run(&work) until it switches back

#include <cstddef>
#include <cstdint>

#include "runtime/src/platform/sanitizers.hpp"

namespace runtime::detail {

// The C++ runtime's per-thread record of exceptions: those being handled,
// innermost first, and how many are thrown but not yet caught.
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

// Every parked task keeps one, so what only a sanitizer needs exists only in
// its build.
struct Context {
  void* stackPointer = nullptr;
  ExceptionState exceptions;
#if defined(CONC_ADDRESS_SANITIZER)
  // Where the stack lies, and AddressSanitizer's state while switched out.
  void* stackBottom = nullptr;
  std::size_t stackSize = 0;
  void* fakeStack = nullptr;
#endif
#if defined(CONC_THREAD_SANITIZER)
  void* sanitizerFiber = nullptr;
#endif
};

using ContextEntry = void (*)(void* argument);

void makeContext(Context& context, void* stackBottom, void* stackTop, ContextEntry entry, void* argument);
// Fills in `context` for the stack the calling thread runs on now.
void adoptCurrentContext(Context& context);
void switchContext(Context& from, Context& to, bool finalSwitch = false);
// Called first thing on a new context's stack.
void enterContext();
// Releases what the sanitizers keep for a context that will never run again.
void destroyContext(Context& context);

}  // namespace runtime::detail
