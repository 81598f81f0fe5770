#pragma once
// runBlocking(function): work that blocks its thread (a system call that
// waits, a library that sleeps or locks, a long computation), kept off the
// workers.  `function` runs once, called as an lvalue, on a thread of a pool
// kept apart from the workers, while the calling task parks and its worker
// runs other tasks.  runBlocking returns what `function` returned (a
// reference as a reference) or rethrows what it threw, with its type.
// Everything the task did before the call is visible to `function`, and
// everything `function` did is visible to the task once the call returns.
//
// The pool starts a thread when work arrives and none of its threads is idle,
// up to a bound set in the runtime (poolThreadLimit); past that, work waits
// for the first thread to come free.  Idle threads wait for work without a
// timeout and never exit.  A thread the system refuses is no error: the work
// waits for one of the pool's threads, or, while the pool has none, the
// calling task runs `function` itself and holds up its worker meanwhile.  The
// calling task also runs it itself under schedule exploration
// (exploration.hpp), so that a seed still fixes the whole run, and so does a
// thread of the pool that calls runBlocking.
//
// `function` may use channels and the runtime's other facilities, and waits
// on them as a thread that is not a task does.  From the call until it
// returns, the work counts as a task that can still run: the fault when every
// task is blocked (blocked_tasks.hpp) stays silent meanwhile.
//
//   std::string text = runtime::runBlocking([&] { return readWholeFile(path); });
//   runtime::runBlocking([&] { ::fsync(descriptor); });

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

struct Task;

namespace detail {

// One call of runBlocking, on the calling task's stack: what the pool runs,
// and whom it wakes after.
struct BlockingJob {
  using Run = void (*)(BlockingJob& job) noexcept;
  explicit BlockingJob(Run run) : run(run) {}
  Run run;
  Task* caller = nullptr;
  BlockingJob* next = nullptr;  // in the pool's queue
};

// Returns once job.run has run: on a thread of the pool while the caller
// parks, or on the calling thread.
void runBlockingJob(BlockingJob& job);

template <class Result>
struct BlockingOutcome {
  std::optional<Result> value;
  template <class Function>
  void produce(Function& function) {
    value.emplace(std::invoke(function));
  }
  Result take() { return std::move(*value); }
};

template <class Result>
struct BlockingOutcome<Result&> {
  Result* referred = nullptr;
  template <class Function>
  void produce(Function& function) {
    referred = std::addressof(std::invoke(function));
  }
  Result& take() { return *referred; }
};

template <class Result>
struct BlockingOutcome<Result&&> {
  Result* referred = nullptr;
  template <class Function>
  void produce(Function& function) {
    Result&& value = std::invoke(function);
    referred = std::addressof(value);
  }
  Result&& take() { return std::move(*referred); }
};

template <>
struct BlockingOutcome<void> {
  template <class Function>
  void produce(Function& function) {
    std::invoke(function);
  }
  void take() {}
};

template <class Function>
class BlockingCall final : public BlockingJob {
 public:
  using Result = std::invoke_result_t<Function&>;

  explicit BlockingCall(Function& function) : BlockingJob(&BlockingCall::call), function_(function) {}

  Result take() {
    if (error_) {
      std::rethrow_exception(error_);
    }
    return outcome_.take();
  }

 private:
  static void call(BlockingJob& job) noexcept {
    auto& self = static_cast<BlockingCall&>(job);
    try {
      self.outcome_.produce(self.function_);
    } catch (...) {
      self.error_ = std::current_exception();
    }
  }

  Function& function_;
  BlockingOutcome<Result> outcome_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class Function>
std::invoke_result_t<Function&> runBlocking(Function&& function) {
  detail::BlockingCall<std::remove_reference_t<Function>> call(function);
  detail::runBlockingJob(call);
  return call.take();
}

}  // namespace runtime
