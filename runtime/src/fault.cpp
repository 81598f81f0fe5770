#include "runtime/fault.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace runtime::detail {

namespace {

std::atomic<bool> underway{false};

}  // namespace

bool faultUnderway() noexcept { return underway.load(); }

void reportFault(const char* message) noexcept {
  // One fault ends the process; a second, often its consequence on another
  // thread, waits for that end instead of mixing its words in.
  if (underway.exchange(true)) {
    for (;;) {
      ::pause();
    }
  }
  constexpr char prefix[] = "conc runtime fault: ";
  [[maybe_unused]] auto ignored = ::write(2, prefix, sizeof prefix - 1);
  ignored = ::write(2, message, std::strlen(message));
  ignored = ::write(2, "\n", 1);
}

void fault(const char* message) noexcept {
  reportFault(message);
  std::abort();
}

}  // namespace runtime::detail
