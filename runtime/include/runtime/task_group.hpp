#pragma once
// TaskGroup: tasks that end inside a scope, with one stop request for all.
//
// start(body) starts body() as a task of the group, or body(stopToken) if
// the body takes a std::stop_token.  wait() parks the caller until every
// task started so far has ended, captures destroyed; then, if any of them
// threw, it rethrows the first exception, once.  The destructor waits too,
// so a group declared in a scope keeps its tasks, and whatever they refer
// to, inside that scope.  Everything the tasks did is visible to whoever
// wait() (or the destructor) returned to.
//
// requestStop() asks every task of the group to stop: each sees it through
// its std::stop_token, which every wait that may block takes: a select
// (Stopped in select.hpp), channel send and receive (channel.hpp), join and
// wait (join_handle.hpp), a wait group's wait, a semaphore's acquire and
// sleep (sleep.hpp); the locks (mutex.hpp, condition_variable.hpp) take
// none.  The first exception requests stop as well, so that the other tasks
// need not finish work that is lost.  Stopping is a request: a task that
// never looks runs to its end.
//
// A task sees its group's token only as its body's argument, passed on by
// hand to the waits that should end on it, not as a token of the current
// task that every wait would obey unasked.  A wait's stop form reports an
// outcome that its plain form cannot (a receive that got nothing, a send
// whose value came back), so the caller has to choose the form, and handle
// the outcome, at each wait anyway; a wait ended by a token it was never
// given would break code written against the plain form, a library's
// included.  And a task may stop on a token other than its group's (a
// connection's own, say), which passing by hand says plainly.
//
// wait() may be called again as more tasks start; each exception after the
// first is dropped.  An exception that wait() never rethrew, when the
// destructor runs other than during unwinding, ends the process with a
// fault that names it.  A wait (or the destructor) in one of the group's
// own tasks would wait for itself: it is a fault too.
//
//   runtime::TaskGroup group;
//   for (auto& part : parts) {
//     group.start([&part](std::stop_token stop) { process(part, stop); });
//   }
//   group.wait();  // every part processed, or the first failure rethrown

#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "task.hpp"
#include "wait_list.hpp"

namespace runtime {

class TaskGroup;

namespace detail {
// The group that started `task`, if one did: a group's wait from one of its
// own tasks would wait for itself.
const TaskGroup*& groupOf(Task& task);
}  // namespace detail

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  template <class Body>
  void start(Body&& body) {
    start(TaskOptions{}, std::forward<Body>(body));
  }

  template <class Body>
  void start(TaskOptions options, Body&& body) {
    using Closure = std::decay_t<Body>;
    static_assert(std::is_invocable_v<Closure&> || std::is_invocable_v<Closure&, std::stop_token>,
                  "a group's task body takes nothing or a std::stop_token");
    // Made before the group counts the task: a body whose copy throws must
    // leave no count behind, or every wait for the group would wait for good.
    auto task = [this, body = std::optional<Closure>(std::forward<Body>(body))]() mutable {
      detail::groupOf(currentTask()) = this;
      std::exception_ptr error;
      try {
        if constexpr (std::is_invocable_v<Closure&, std::stop_token>) {
          (*body)(stop_.get_token());
        } else {
          (*body)();
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Its captures go before the group can learn that it ended.
      body.reset();
      detail::countEndOfRunningTask();
      taskEnded(std::move(error));
    };
    taskStarting();
    try {
      detail::startDetached(options, std::move(task));
    } catch (...) {
      // No task was started: the group has nothing of it to wait for.
      taskEnded(nullptr);
      throw;
    }
  }

  void wait();
  void requestStop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  struct Nothing {};

  void taskStarting();
  void taskEnded(std::exception_ptr error) noexcept;
  // Parks until no task of the group runs; the first exception, not yet rethrown.
  std::exception_ptr waitForAll();

  std::stop_source stop_;
  std::mutex mutex_;
  int running_ = 0;
  std::exception_ptr firstError_;  // until wait() rethrows it
  bool failed_ = false;            // the first exception came, rethrown or not
  detail::WaitList<Nothing> waiters_;
};

}  // namespace runtime
