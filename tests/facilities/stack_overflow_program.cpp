// Overruns a task's stack in the way named by its first argument.  The
// runtime must end the process with the stack-overflow fault, or, for a fault
// that is no overflow, leave it to its ordinary end; returning from main
// means the overflow went unnoticed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/platform/sanitizers.hpp"
#include "runtime/src/platform/stack_pool.hpp"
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

// As descend(), through frames of 1 KiB that each write only their first
// byte: strides that jump over anything smaller than a page.
[[gnu::noinline]] std::size_t descendSparsely(std::uintptr_t start, std::size_t depth) {
  volatile char frame[1024];
  frame[0] = 1;
  std::uintptr_t used = start - reinterpret_cast<std::uintptr_t>(&frame[0]);
  std::size_t below = used < depth ? descendSparsely(start, depth) : 0;
  return below + frame[0];
}

// Half a stack into the stack below.
constexpr std::size_t pastTheBottom = taskStackSize * 3 / 2;

// Runs `body` in a task once `bystanders` tasks, started first, wait on
// stacks that were handed out before its own: a task takes its stack when it
// first runs.
template <class Body>
void runInATask(int bystanders, Body body) {
  auto arrived = std::make_shared<runtime::WaitGroup>();
  auto release = std::make_shared<runtime::WaitGroup>();
  auto finished = std::make_shared<runtime::WaitGroup>();
  arrived->add(bystanders);
  release->add(1);
  finished->add(bystanders + 1);
  for (int i = 0; i < bystanders; ++i) {
    runtime::start([arrived, release, finished] {
      arrived->done();
      release->wait();
      finished->done();
    });
  }
  arrived->wait();
  runtime::start([release, finished, body] {
    body();
    release->done();
    finished->done();
  });
  finished->wait();
}

std::uintptr_t here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// On one processor, so that no other worker can meet the task record an
// overrun overwrote before the overrun is reported.
void onOneProcessor() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  CPU_SET(::sched_getcpu(), &processors);
  ::sched_setaffinity(0, sizeof processors, &processors);
}

void recursionOnAGuardedStack() {
  runInATask(0, [] { descend(here(), std::size_t{1} << 30); });
}

void sparseRecursionOnAGuardedStack() {
  runInATask(0, [] { descendSparsely(here(), std::size_t{1} << 30); });
}

// Into the stack below, whose task is parked: then back up, as if nothing
// had happened.
void recursionOnAnUnguardedStack() {
  onOneProcessor();
  runtime::detail::guardedStackBudget = 0;
  runInATask(4, [] { descend(here(), pastTheBottom); });
}

void sparseRecursionOnAnUnguardedStack() {
  onOneProcessor();
  runtime::detail::guardedStackBudget = 0;
  runInATask(4, [] { descendSparsely(here(), pastTheBottom); });
}

// Guarded or not, as the kernel and the process's mapping limit decide.
void sparseRecursionAfterManyParkedTasks() {
  onOneProcessor();
  runInATask(20'000, [] { descendSparsely(here(), pastTheBottom); });
}

// The main task runs on the main thread's own stack, which the kernel grows
// down to its limit: past that limit is an overflow of a task's stack too.
// Without a limit, the overrun would take all memory instead.
constexpr rlim_t mainStackLimit = 8 * 1024 * 1024;

void startOnALimitedMainStack() {
  rlimit limit{};
  ::getrlimit(RLIMIT_STACK, &limit);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > mainStackLimit) {
    limit.rlim_cur = mainStackLimit;
    ::setrlimit(RLIMIT_STACK, &limit);
  }
  runtime::yield();  // the main thread becomes a worker here
}

void recursionOnTheMainTask() {
  startOnALimitedMainStack();
  descend(here(), std::size_t{1} << 30);
}

// One frame larger than the main thread's stack may grow, which writes only
// its first byte.
[[gnu::noinline]] char oneFrameLargerThanTheStack() {
  volatile char frame[2 * mainStackLimit];
  frame[0] = 1;
  return frame[0];
}

void oneFrameLargerThanTheStackOnTheMainTask() {
  startOnALimitedMainStack();
  oneFrameLargerThanTheStack();
}

// The fault finds the main thread's stack in the process's map: a line there
// longer than the fault's buffer, a mapped file's long path, must not hide it.
// The file and its directories go at once; the mapping stays.
void recursionOnTheMainTaskWithALongPathMapped() {
  startOnALimitedMainStack();
  std::string path = "/tmp/conc-long-path-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    std::abort();
  }
  std::vector<std::string> directories{path};
  while (path.size() < 4000) {
    path += '/' + std::string(200, 'd');
    ::mkdir(path.c_str(), 0700);
    directories.push_back(path);
  }
  path += "/file";
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0 || ::write(file, "x", 1) != 1 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, file, 0) == MAP_FAILED) {
    std::abort();
  }
  ::close(file);
  ::unlink(path.c_str());
  for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
    ::rmdir(directory->c_str());
  }
  descend(here(), std::size_t{1} << 30);
}

// The fault ends the process however the program started: one that runs
// with SIGSEGV blocked passes that on to every thread the runtime starts.
void blockSegmentationFaults() {
  sigset_t segmentationFault;
  sigemptyset(&segmentationFault);
  sigaddset(&segmentationFault, SIGSEGV);
  ::sigprocmask(SIG_BLOCK, &segmentationFault, nullptr);
}

void recursionOnAGuardedStackWithSegmentationFaultsBlocked() {
  blockSegmentationFaults();
  recursionOnAGuardedStack();
}

void recursionOnTheMainTaskWithSegmentationFaultsBlocked() {
  blockSegmentationFaults();
  recursionOnTheMainTask();
}

// Nor may the process's map be out of reach when the main task overflows:
// here no descriptor is left to open it with, as where /proc is not mounted.
void recursionOnTheMainTaskWithNoDescriptorLeft() {
  startOnALimitedMainStack();
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = 0;
  ::setrlimit(RLIMIT_NOFILE, &descriptors);
  descend(here(), std::size_t{1} << 30);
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
    {"sparse-recursion-on-a-guarded-stack", sparseRecursionOnAGuardedStack},
    {"recursion-on-an-unguarded-stack", recursionOnAnUnguardedStack},
    {"sparse-recursion-on-an-unguarded-stack", sparseRecursionOnAnUnguardedStack},
    {"sparse-recursion-after-20000-parked-tasks", sparseRecursionAfterManyParkedTasks},
    {"recursion-on-the-main-task", recursionOnTheMainTask},
    {"one-frame-larger-than-the-stack-on-the-main-task", oneFrameLargerThanTheStackOnTheMainTask},
    {"recursion-on-the-main-task-with-a-long-path-mapped", recursionOnTheMainTaskWithALongPathMapped},
    {"recursion-on-a-guarded-stack-with-segmentation-faults-blocked",
     recursionOnAGuardedStackWithSegmentationFaultsBlocked},
    {"recursion-on-the-main-task-with-segmentation-faults-blocked",
     recursionOnTheMainTaskWithSegmentationFaultsBlocked},
    {"recursion-on-the-main-task-with-no-descriptor-left", recursionOnTheMainTaskWithNoDescriptorLeft},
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
