#pragma once

#include <cerrno>

namespace runtime::detail {

// errno is per thread, a task may go on on another thread after it parks,
// and a compiler may keep errno's address across calls within a function.
// So code that parks sets errno only through this, never inlined: each call
// finds the address of the thread it runs on.
[[gnu::noinline]] inline void setError(int error) { errno = error; }

}  // namespace runtime::detail
