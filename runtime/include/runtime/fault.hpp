#pragma once
// A fault is a misuse of the runtime that no caller can recover from, such as
// sending on a closed channel.  fault() reports it on standard error and ends
// the process abnormally; it never returns.

namespace runtime::detail {

[[noreturn]] void fault(const char* message) noexcept;
// Writes the fault's line only, for a fault that says more before it ends
// the process with std::abort().
// Only the first fault is reported: a thread that faults while another
// does waits for the process to end.
void reportFault(const char* message) noexcept;
// True once a fault is being reported.  Async-signal-safe.
bool faultUnderway() noexcept;

}  // namespace runtime::detail
