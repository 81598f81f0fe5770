#include "runtime/src/platform/stack_overflow.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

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
// Written once, by the main thread before it runs any task, and read by the
// handler on that thread only.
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

// The kernel guards the main thread's stack below its limit, which the
// thread library reports as the stack's bounds.
void noteMainThreadStack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    return;
  }
  void* bottom = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &bottom, &size) == 0) {
    mainStack = {static_cast<char*>(bottom), size, true};
  }
  ::pthread_attr_destroy(&attributes);
}

}  // namespace

const Stack* mainThreadStack() noexcept { return mainStack.bottom != nullptr ? &mainStack : nullptr; }

void catchStackOverflowsOnThisThread() {
  if (mainStack.bottom == nullptr && ::syscall(SYS_gettid) == ::getpid()) {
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
