#include "runtime/src/platform/stack_overflow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/fault.hpp"

namespace runtime::detail {

namespace {

// Big enough for the handler, which only writes the fault and aborts, also
// under the sanitizers' interceptors.
constexpr std::size_t alternateStackSize = 64 * 1024;

struct sigaction previousAction;
std::uintptr_t pageSize = 4096;  // read once: sysconf() is not safe in a handler
// Noted by the main thread before it runs any task: an address on its stack
// and the limit that the kernel grows that stack to.  The bounds themselves
// are worked out only once a fault needs them, and then read by the handler
// on that thread only: the thread library's report of them, taken at the
// start, read the process's map through stdio and its parsing, code pages
// that every process then kept, more than a hundred KiB.
std::uintptr_t mainStackAnchor = 0;
std::uintptr_t mainStackLimit = 0;  // 0 if the system sets none
Stack mainStack;

std::uintptr_t interruptedStackPointer(void* context) {
  const auto& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine.gregs[REG_RSP]);
#else
  return static_cast<std::uintptr_t>(machine.gregs[REG_ESP]);
#endif
}

// The kernel or an emulator may not align the signal stack as the compiler
// assumes for SSE spills on i386.
[[gnu::force_align_arg_pointer]] void onSegmentationFault(int signal, siginfo_t* info, void* context) {
  // An overflow already reported may have corrupted what this thread read:
  // the report ends the process.
  if (faultUnderway()) {
    for (;;) {
      ::pause();
    }
  }
  if (const Stack* stack = runningTaskStack()) {
    auto bottom = reinterpret_cast<std::uintptr_t>(stack->bottom);
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    bool justBelow = address < bottom && bottom - address <= pageSize;
    if (justBelow || interruptedStackPointer(context) < bottom) {
      fault("task stack overflow");
    }
  }
  // Not ours: the fault happens again with the action that was there before.
  ::sigaction(SIGSEGV, &previousAction, nullptr);
  if (info->si_code <= 0) {
    ::raise(signal);  // sent, not caused by an access: nothing would repeat it
  }
}

void installHandler() {
  pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = onSegmentationFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, &previousAction);
}

void noteMainThreadStack() {
  char onTheStack = 0;
  mainStackAnchor = reinterpret_cast<std::uintptr_t>(&onTheStack);
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    mainStackLimit = static_cast<std::uintptr_t>(limit.rlim_cur) / page * page;
  }
}

// The end of the mapping that holds `address`, from the process's map, or 0.
// With system calls alone: async-signal-safe.
std::uintptr_t endOfMappingHolding(std::uintptr_t address) {
  int file = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return 0;
  }
  char text[4096];
  std::size_t held = 0;
  bool midLine = false;  // the rest of a line longer than `text` comes first
  std::uintptr_t end = 0;
  for (ssize_t got; end == 0 && (got = ::read(file, text + held, sizeof text - held)) > 0;) {
    held += static_cast<std::size_t>(got);
    const char* line = text;
    const char* last = text + held;
    // Each line begins "start-end " in hexadecimal.
    while (const void* lineEnd = std::memchr(line, '\n', static_cast<std::size_t>(last - line))) {
      std::uintptr_t from = 0;
      std::uintptr_t to = 0;
      auto [dash, fromError] = std::from_chars(line, last, from, 16);
      if (!midLine && fromError == std::errc{} && dash < last && *dash == '-' &&
          std::from_chars(dash + 1, last, to, 16).ec == std::errc{} && from <= address && address < to) {
        end = to;
        break;
      }
      midLine = false;
      line = static_cast<const char*>(lineEnd) + 1;
    }
    held = static_cast<std::size_t>(last - line);
    // A line that fills the whole of `text` (a long path) is not the stack's:
    // its rest is skipped, up to the next line.
    if (held == sizeof text) {
      held = 0;
      midLine = true;
    }
    std::memmove(text, line, held);
  }
  ::close(file);
  return end;
}

// The same end without the process's map, where it cannot be read (no /proc,
// or no descriptor left to read it with): the first page above `address`
// that mincore finds unmapped, at most `most` bytes up.
std::uintptr_t firstUnmappedPageAbove(std::uintptr_t address, std::uintptr_t most) {
  std::uintptr_t page = address / pageSize * pageSize;
  unsigned char resident = 0;
  for (std::uintptr_t above = page + pageSize; above - page <= most; above += pageSize) {
    if (::mincore(reinterpret_cast<void*>(above), pageSize, &resident) != 0) {
      return errno == ENOMEM ? above : 0;
    }
  }
  return 0;
}

}  // namespace

// The kernel grows the main thread's stack down to its limit below the top
// of its mapping, and guards the stack below that.
const Stack* mainThreadStack() noexcept {
  if (mainStack.bottom == nullptr && mainStackLimit != 0) {
    std::uintptr_t top = endOfMappingHolding(mainStackAnchor);
    if (top == 0) {
      top = firstUnmappedPageAbove(mainStackAnchor, mainStackLimit);
    }
    if (top > mainStackLimit) {
      mainStack = {reinterpret_cast<char*>(top - mainStackLimit), mainStackLimit, true};
    }
  }
  return mainStack.bottom != nullptr ? &mainStack : nullptr;
}

void catchStackOverflowsOnThisThread() {
  if (mainStackAnchor == 0 && ::syscall(SYS_gettid) == ::getpid()) {
    noteMainThreadStack();
  }
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  // A sanitizer may have given the thread one already.  Without one, an
  // overflow on this thread stays a plain segmentation fault.
  if ((current.ss_flags & SS_DISABLE) != 0) {
    void* memory = ::mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      stack_t alternate{};
      alternate.ss_sp = memory;
      alternate.ss_size = alternateStackSize;
      ::sigaltstack(&alternate, nullptr);
    }
  }
  // A blocked fault is beyond any handler: the kernel ends the process with
  // the default action instead.  A program started with SIGSEGV blocked
  // passes that on to every thread, and each overflow would end as a bare
  // segmentation fault.
  sigset_t segmentationFault;
  sigemptyset(&segmentationFault);
  sigaddset(&segmentationFault, SIGSEGV);
  ::pthread_sigmask(SIG_UNBLOCK, &segmentationFault, nullptr);
  static std::once_flag installed;
  std::call_once(installed, installHandler);
}

void checkUnguardedStack(const Stack& stack) {
  unsigned char resident = 0;
  if (::mincore(stack.bottom - pageSize, pageSize, &resident) == 0 && (resident & 1) != 0) {
    fault("task stack overflow");
  }
}

}  // namespace runtime::detail
