#include "runtime/src/platform/context.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>

#include "runtime/src/platform/sanitizers.hpp"

#if defined(CONC_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(CONC_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

extern "C" void conc_switch_context(void** saveStackPointer, void* loadStackPointer);
extern "C" void conc_context_start();

namespace runtime::detail {

namespace {

// The frame that conc_switch_context pushes, lowest address first.
struct SavedFrame {
  std::uint32_t mxcsr;
  std::uint16_t x87Control;
  std::uint16_t padding;
#if defined(__x86_64__)
  void* r15;
  void* r14;
  void* r13;
  void* r12;  // a new context's entry argument
  void* rbx;  // a new context's entry function
  void* rbp;
#elif defined(__i386__)
  void* edi;
  void* esi;  // a new context's entry argument
  void* ebx;  // a new context's entry function
  void* ebp;
#else
#error "no context switch for this architecture"
#endif
  void* returnAddress;
};

#if defined(__x86_64__)
static_assert(sizeof(SavedFrame) == 8 + 7 * 8, "seven words and the control registers");
static_assert(offsetof(SavedFrame, r15) == 8 && offsetof(SavedFrame, rbp) == 48);
static_assert(offsetof(SavedFrame, returnAddress) == 56);
// conc_context_start calls the entry with the stack pointer just above the
// frame; that address must be 16-byte aligned.
constexpr std::size_t frameAlignmentRemainder = 0;
#else
static_assert(sizeof(SavedFrame) == 8 + 5 * 4, "five words and the control registers");
static_assert(offsetof(SavedFrame, edi) == 8 && offsetof(SavedFrame, ebp) == 20);
static_assert(offsetof(SavedFrame, returnAddress) == 24);
// conc_context_start moves the stack pointer 16 bytes down from just above
// the frame before its call; that address must be 16-byte aligned.
constexpr std::size_t frameAlignmentRemainder = (16 - (sizeof(SavedFrame) - 16) % 16) % 16;
static_assert((sizeof(SavedFrame) - 16 + frameAlignmentRemainder) % 16 == 0);
#endif

constexpr std::uint32_t defaultMxcsr = 0x1F80;       // all exceptions masked, round to nearest
constexpr std::uint16_t defaultX87Control = 0x037F;  // likewise, extended precision

}  // namespace

void makeContext(Context& context, void* stackBottom, void* stackTop, ContextEntry entry, void* argument) {
  auto top = reinterpret_cast<std::uintptr_t>(stackTop);
  // Leave a zeroed word above the frame: a debugger's backtrace ends there.
  std::uintptr_t frameAddress = ((top - sizeof(SavedFrame) - 32) & ~std::uintptr_t{15}) + frameAlignmentRemainder;
  auto* frame = reinterpret_cast<SavedFrame*>(frameAddress);
  std::memset(frame, 0, sizeof(SavedFrame) + 16);
  frame->mxcsr = defaultMxcsr;
  frame->x87Control = defaultX87Control;
#if defined(__x86_64__)
  frame->r12 = argument;
  frame->rbx = reinterpret_cast<void*>(entry);
#else
  frame->esi = argument;
  frame->ebx = reinterpret_cast<void*>(entry);
#endif
  frame->returnAddress = reinterpret_cast<void*>(&conc_context_start);
  context.stackPointer = frame;
#if defined(CONC_ADDRESS_SANITIZER)
  context.stackBottom = stackBottom;
  context.stackSize = static_cast<std::size_t>(static_cast<char*>(stackTop) - static_cast<char*>(stackBottom));
#else
  (void)stackBottom;
#endif
#if defined(CONC_THREAD_SANITIZER)
  context.sanitizerFiber = __tsan_create_fiber(0);
#endif
}

void adoptCurrentContext(Context& context) {
#if defined(CONC_ADDRESS_SANITIZER)
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstack(&attributes, &context.stackBottom, &context.stackSize);
  pthread_attr_destroy(&attributes);
#endif
#if defined(CONC_THREAD_SANITIZER)
  context.sanitizerFiber = __tsan_get_current_fiber();
#endif
  (void)context;
}

void switchContext(Context& from, Context& to, bool finalSwitch) {
#if defined(CONC_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(finalSwitch ? nullptr : &from.fakeStack, to.stackBottom, to.stackSize);
#endif
#if defined(CONC_THREAD_SANITIZER)
  __tsan_switch_to_fiber(to.sanitizerFiber, 0);
#endif
  (void)finalSwitch;
  // The record is opaque in <cxxabi.h>; its layout is the one the C++ ABI
  // fixes, which ExceptionState repeats.  It is read here, before the switch:
  // after it, this context may run on another thread.
  auto* exceptions = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
  from.exceptions = *exceptions;
  *exceptions = to.exceptions;
  conc_switch_context(&from.stackPointer, to.stackPointer);
#if defined(CONC_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(from.fakeStack, nullptr, nullptr);
#endif
}

void enterContext() {
#if defined(CONC_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void destroyContext(Context& context) {
#if defined(CONC_THREAD_SANITIZER)
  if (context.sanitizerFiber != nullptr) {
    __tsan_destroy_fiber(context.sanitizerFiber);
  }
  context.sanitizerFiber = nullptr;
#endif
  (void)context;
}

}  // namespace runtime::detail
