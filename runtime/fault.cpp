/*
 * Writes a fault message unbuffered to standard error; fault then aborts the process, while
 * reportFault returns.
 */
#include "fault.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace runtime::detail {

void reportFault(const char* message) noexcept {
  constexpr char prefix[] = "conc runtime fault: ";
  // The subtracted byte is the terminating null that sizeof counts.
  [[maybe_unused]] auto ignored = ::write(2, prefix, sizeof prefix - 1);
  ignored = ::write(2, message, std::strlen(message));
  ignored = ::write(2, "\n", 1);
}

void fault(const char* message) noexcept {
  reportFault(message);
  std::abort();
}

}  // namespace runtime::detail
