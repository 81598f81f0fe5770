// Overruns a task's stack in the way named by its first argument.  The
// runtime must end the process with the stack-overflow fault, or, for a fault
// that is no overflow, leave it to its ordinary end; returning from main
// means the overflow went unnoticed.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/sanitizers.hpp"
#include "runtime/stack_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"

namespace {

constexpr std::size_t taskStackSize = runtime::detail::sanitizing ? 512 * 1024 : 64 * 1024;

// Recurses until it is `depth` bytes below `start`, then comes back up.
[[gnu::noinline]] std::size_t descend(std::uintptr_t start, std::size_t depth) {
  volatile char frame[256];
  for (volatile char& byte : frame) {
    byte = 1;  // a frame that is used, not skipped over
  }
  std::uintptr_t used = start - reinterpret_cast<std::uintptr_t>(&frame[0]);
  std::size_t below = used < depth ? descend(start, depth) : 0;
  return below + frame[0];
}

// Runs `body` in a task while `bystanders` tasks, started first, wait on
// stacks that were handed out before its own.
template <class Body>
void runInATask(int bystanders, Body body) {
  auto release = std::make_shared<runtime::WaitGroup>();
  auto finished = std::make_shared<runtime::WaitGroup>();
  release->add(1);
  finished->add(bystanders + 1);
  for (int i = 0; i < bystanders; ++i) {
    runtime::start([release, finished] {
      release->wait();
      finished->done();
    });
  }
  runtime::start([release, finished, body] {
    body();
    release->done();
    finished->done();
  });
  finished->wait();
}

void recursionOnAGuardedStack() {
  runInATask(0, [] { descend(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), std::size_t{1} << 30); });
}

// Half a stack into the stack below, whose task is parked: then back up, as
// if nothing had happened.  On one processor, so that no other worker can
// meet the task record it overwrote before the overrun is reported.
void recursionOnAnUnguardedStack() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  CPU_SET(::sched_getcpu(), &processors);
  ::sched_setaffinity(0, sizeof processors, &processors);
  runtime::detail::guardedStackBudget = 0;
  runInATask(4, [] { descend(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), taskStackSize * 3 / 2); });
}

// Not a null pointer: the emulator lets a program write at address 0.
const int readOnly = 1;

void writeToReadOnlyMemoryInATask() {
  runInATask(0, [] {
    int* volatile constant = const_cast<int*>(&readOnly);  // the compiler may not see it is read-only
    *constant = 2;
  });
}

constexpr std::pair<std::string_view, void (*)()> overruns[] = {
    {"recursion-on-a-guarded-stack", recursionOnAGuardedStack},
    {"recursion-on-an-unguarded-stack", recursionOnAnUnguardedStack},
    {"write-to-read-only-memory-in-a-task", writeToReadOnlyMemoryInATask},
};

}  // namespace

int main(int argumentCount, char** arguments) {
  std::string_view name = argumentCount > 1 ? arguments[1] : "";
  for (const auto& [overrunName, overrun] : overruns) {
    if (overrunName == name) {
      overrun();
      return 0;
    }
  }
  return 2;
}
