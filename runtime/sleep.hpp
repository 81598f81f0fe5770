#pragma once
// sleepFor(duration) pauses the calling task for at least `duration`; other
// tasks run meanwhile, and the sleeping task holds no processor.  This is the
// runtime's only wait on time.
//
//   runtime::sleepFor(std::chrono::milliseconds(50));

#include <chrono>

namespace runtime {

void sleepFor(std::chrono::nanoseconds duration);

}  // namespace runtime
