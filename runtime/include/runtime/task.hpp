#pragma once
// Tasks: functions that run concurrently with the task that starts them.
//
// start(body) moves `body` into a new task and returns without waiting for
// it.  The task runs body() on its own stack, possibly in parallel on another
// processor, and ends when body() has returned or thrown and its captures
// have been destroyed.  Everything the starter did before start() is visible
// to the task.  start() returns the task's JoinHandle (join_handle.hpp): join
// it for the body's value or exception, or drop it to let the task run on
// alone; an exception from a task nobody joins ends the process.  Out of
// memory, start() throws std::bad_alloc and starts nothing; a lightweight
// task's stack, taken at its first run, ends the process instead with the
// fault "out of memory for task stacks".
//
// start(options, body) does the same with TaskOptions: a task that needs a
// deeper stack than the default asks for it, on every task layer.  The
// default is at least 64 KiB, enough for frames of tens of kilobytes, not for
// large local arrays.  A lightweight task's stack is the size asked for
// rounded up to a power of two; a task with a thread of its own gets a thread
// whose stack leaves it at least that size, or the system's default if that
// is more.  Running off the end of a lightweight task's stack ends the
// process with the fault "task stack overflow", the main task's (the main
// thread's own stack, as deep as the system's limit for it lets it grow)
// included; a thread's ends it with the system's segmentation fault.  That
// holds for frames larger than a page only in code compiled with
// stack-clash protection, which the package's
// target conc::runtime adds for GCC and Clang; without it such a frame can
// jump the stack's guard and write into another task's stack unnoticed.
// The fault comes whatever signal mask the program started with: the runtime
// unblocks SIGSEGV on each thread that runs tasks, the main thread included,
// as a fault that the thread blocks ends the process unreported; a program
// that the process executes later inherits that mask.
//
// fork() once a task has started gives a child with the calling thread
// alone: the runtime's other threads, and the tasks they ran, stay with the
// parent, a lock that one of them held stays held, and the runtime's epoll
// instance and eventfds are the parent's too.  So the child may make only
// async-signal-safe calls, as in any process of several threads, and exec a
// program, which inherits none of the runtime's descriptors: each is
// close-on-exec.  Using the runtime in the child is not supported: its first
// start of a task, a park on the thread-per-task layer, or its worker left
// with nothing to run ends it with the fault "use of the runtime in a child
// process after fork"; until then it may run tasks that its worker held at
// the fork, or wait for good on a lock that a thread left behind held.
//
// yield() lets the other runnable tasks run first: the caller goes behind
// them and is runnable again at once; it waits for no event and no time.
//
// What a task that busy-waits on another's progress, without ever calling
// anything that can switch it, may rely on: on one worker, nothing (the
// other task never runs); on several, a lightweight task it started, or
// woke, begins on an idle worker within about half a millisecond (two
// periods of startWakePatience in the runtime's scheduler), and a task that
// has to wait for a busy worker's next switch gets none sooner.
//
// liveTasks() counts the main task (the one running main()) plus every started
// task that has not yet ended: one whose end a join() or a group's wait()
// has seen counts no more.  The runtime's own threads never count.
//
// A task must not hold a std::mutex (or any lock that blocks the thread)
// across anything that can park it: the worker thread under a task that
// then waits for that lock blocks in the system, and with as many such
// waiters as workers nothing runs.  Use runtime::Mutex, which parks the task.
//
//   runtime::JoinHandle<int> answer = runtime::start([] { return 6 * 7; });
//   runtime::start([] { runtime::print("on my own\n"); });  // detached
//   int value = answer.join();

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "join_handle.hpp"

namespace runtime {

struct Task;

struct TaskOptions {
  // Bytes of stack the task needs at least; 0 for the default.
  std::size_t stackSize = 0;
};

namespace detail {

using TaskEntry = void (*)(void* closure) noexcept;

// Creates a task, not yet runnable, with `closureSize` bytes aligned to
// `closureAlignment` for its body's closure at `*closure`.  It takes a stack
// of at least `stackSize` bytes (0: the default) only when it first runs.
Task* createTask(std::size_t stackSize, std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry,
                 void** closure);
// Makes a task from createTask() runnable.
void launch(Task* task);
// Gives back a task from createTask() that will never be launched.
void discardTask(Task* task) noexcept;

// From a task's body, once its captures are destroyed and before it tells
// whoever waits for its end: liveTasks() counts it no more from here, so a
// join or a group's wait that returns sees it gone.  Its end counts nothing
// more then.
void countEndOfRunningTask() noexcept;

// Starts body() as a task that nobody joins; body must not throw.
template <class Body>
void startDetached(TaskOptions options, Body&& body) {
  using Closure = std::decay_t<Body>;
  static_assert(std::is_invocable_v<Closure&>, "a task body takes no arguments");
  void* place = nullptr;
  Task* task = createTask(
      options.stackSize, sizeof(Closure), alignof(Closure),
      [](void* closure) noexcept {
        Closure& body = *static_cast<Closure*>(closure);
        body();
        body.~Closure();
      },
      &place);
  try {
    new (place) Closure(std::forward<Body>(body));
  } catch (...) {
    discardTask(task);  // a body that cannot be moved in starts nothing
    throw;
  }
  launch(task);
}

}  // namespace detail

template <class Body>
auto start(TaskOptions options, Body&& body) {
  using Closure = std::decay_t<Body>;
  static_assert(std::is_invocable_v<Closure&>, "a task body takes no arguments");
  using Result = std::invoke_result_t<Closure&>;
  // Owned here until the task is under way: a body that cannot be copied or
  // moved in throws to the caller, and leaves nothing behind.
  auto owned = std::make_unique<detail::JoinResult<Result>>();
  auto* state = owned.get();
  detail::startDetached(options, [state, body = std::optional<Closure>(std::forward<Body>(body))]() mutable noexcept {
    state->begin(currentTask());
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<Result>) {
        (*body)();
      } else {
        state->value.emplace((*body)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // The captures go first, so that whoever joins sees them destroyed.
    body.reset();
    detail::countEndOfRunningTask();
    state->finish(std::move(error));
  });
  return JoinHandle<Result>(owned.release());
}

template <class Body>
auto start(Body&& body) {
  return start(TaskOptions{}, std::forward<Body>(body));
}

void yield();

int liveTasks();

}  // namespace runtime
