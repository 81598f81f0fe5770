#pragma once
// Descriptors that the runtime makes for itself stay clear of standard
// input, output and error.  A program that closed one of those and then
// waits on a descriptor or asks for signals would otherwise find the
// runtime's epoll instance or eventfd there: its prints would go into it,
// and an eight-byte write into an eventfd even succeeds, so the output would
// be lost with no error.
//
//   epoll_ = clearOfStandardDescriptors(::epoll_create1(EPOLL_CLOEXEC));
#include <fcntl.h>
#include <unistd.h>

namespace runtime::detail {

// `descriptor` itself, or, if it is 0, 1 or 2, a close-on-exec copy above
// them, with the original closed; -1 if it came as -1 or no copy can be made.
inline int clearOfStandardDescriptors(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) {
    return descriptor;
  }
  int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(descriptor);
  return moved;
}

}  // namespace runtime::detail
