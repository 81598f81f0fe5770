#pragma once
// writeRaisingNoSignal: write(2) to any descriptor, which raises no SIGPIPE
// that the program could see when the reader has gone (the call fails with
// EPIPE instead), and leaves the signal's action as the program set it.
// It costs two system calls more than the write (socket.cpp).

#include <sys/types.h>

#include <cstddef>

namespace runtime::detail {

ssize_t writeRaisingNoSignal(int fd, const void* buffer, std::size_t size);

}  // namespace runtime::detail
