#pragma once
// Which sanitizer this translation unit is built with, if any.  GCC names it
// with __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__, Clang with __has_feature,
// which older GCC lacks and so must not even see in an #if.
//
// The macros are for the preprocessor: a sanitizer's interface exists only in
// its own build, so the code that calls it must not be compiled elsewhere.
// CONC_ADDRESS_SANITIZER and CONC_THREAD_SANITIZER are defined (as 1) or not
// at all; test them with defined().  Everything else reads the constants.

#if defined(__SANITIZE_ADDRESS__)
#define CONC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONC_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define CONC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONC_THREAD_SANITIZER 1
#endif
#endif

#if defined(CONC_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace runtime::detail {

#if defined(CONC_ADDRESS_SANITIZER)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#if defined(CONC_THREAD_SANITIZER)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif
// Either of them: both grow every frame and keep memory of their own.
inline constexpr bool sanitizing = addressSanitizer || threadSanitizer;

// An object that the kernel hands from one thread to another, as an epoll
// event's pointer, comes with an order that ThreadSanitizer cannot see: the
// sender releases it before the system call, the receiver acquires it after.
inline void releaseThroughKernel([[maybe_unused]] void* object) {
#if defined(CONC_THREAD_SANITIZER)
  __tsan_release(object);
#endif
}
inline void acquireThroughKernel([[maybe_unused]] void* object) {
#if defined(CONC_THREAD_SANITIZER)
  __tsan_acquire(object);
#endif
}

}  // namespace runtime::detail
