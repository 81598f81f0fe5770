#pragma once
// Tasks: functions that run concurrently with the task that starts them.
//
// start(body) moves `body` into a new task and returns without waiting for
// it.  The task runs body() on its own stack, possibly in parallel on another
// processor, and ends when body() has returned and its captures have been
// destroyed.  Everything the starter did before start() is visible to the task.
//
// yield() lets the other runnable tasks run first: the caller goes behind them
// and is runnable again at once; it waits for no event and no time.
//
// liveTasks() counts the main task (the one running main()) plus every started
// task that has not yet ended.  The runtime's own threads never count.
//
// A body must not throw: an exception leaving it ends the process.
//
//   auto results = std::make_shared<runtime::Channel<int>>(1);
//   runtime::start([results] { results->send(42); });
//   int answer = results->receive().value();

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace runtime {

struct Task;

namespace detail {

using TaskEntry = void (*)(void* closure) noexcept;

// Creates a task, not yet runnable, with `closureSize` bytes aligned to
// `closureAlignment` for its body's closure at `*closure`.
Task* createTask(std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry, void** closure);
// Makes a task from createTask() runnable.
void launch(Task* task);

}  // namespace detail

template <class Body>
void start(Body&& body) {
  using Closure = std::decay_t<Body>;
  static_assert(std::is_invocable_v<Closure&>, "a task body takes no arguments");
  void* place = nullptr;
  Task* task = detail::createTask(
      sizeof(Closure), alignof(Closure),
      [](void* closure) noexcept {
        Closure& body = *static_cast<Closure*>(closure);
        body();
        body.~Closure();
      },
      &place);
  new (place) Closure(std::forward<Body>(body));
  detail::launch(task);
}

void yield();

int liveTasks();

}  // namespace runtime
