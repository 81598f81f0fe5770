#pragma once
// A spin that waits for another processor's next few instructions tells the
// processor so: it saves power and leaves the core to a sibling thread.
//
//   while (flag.load() != expected) { relaxProcessor(); }

namespace runtime::detail {

inline void relaxProcessor() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace runtime::detail
