#pragma once
// The common socket calls for tasks: each parks the calling task, not its
// worker, until the call can complete.
//
// read, write, accept and connect take and return what the system calls of
// the same names do, and fail as they do: -1 with errno set.  Each retries
// when a signal interrupted it (EINTR), and where the system call would
// block (EAGAIN) it waits for the descriptor to become readable (read,
// accept) or writable (write, connect) and tries again.  Where the runtime
// knows the descriptor to be empty (a call just found it so, as a short read
// on a stream does), the call waits before it tries.  On a stream socket,
// read and write call recv and send, which do the same without the file
// layer's work.  A read or write moves as many bytes as the system call did,
// possibly fewer than asked; writeAll() writes until every byte has gone,
// and returns `size` or -1 (some bytes may have gone before the error).  A
// write to a peer that has gone fails with EPIPE and raises no SIGPIPE,
// whatever that signal's action, which stays the program's own: send() is
// told not to raise it, and around a write to anything else the calling
// thread blocks it and takes back the one the write raised.  accept() gives a
// connection that is already non-blocking and close-on-exec (accept4 with
// SOCK_NONBLOCK | SOCK_CLOEXEC).  connect() returns once the connection is
// made, or fails with the reason it was not (SO_ERROR); a local socket
// whose listener's backlog is full fails with EAGAIN at once, as the system
// call does.
//
// errno belongs to a thread, and a task that parks may go on on another
// thread, while a compiler may keep errno's address across calls within one
// function (in a loop, say): a task reads it through lastError(), which
// looks it up afresh on every call.
//
// Every descriptor passed in must be non-blocking (O_NONBLOCK): the first
// call on a descriptor checks before any system call on it could block, and
// one left blocking is a fault that names it, as its calls would stop the
// worker thread and every task queued there (regular files and directories,
// which never block, are exempt).  With a deadline, a call that must still wait
// when it comes fails with ETIMEDOUT (a writeAll's earlier bytes may have
// gone; a connect goes on in the background), but only once its system call,
// made after the deadline, found nothing to do: a deadline already past makes
// a call that takes what is there and never waits.  A descriptor that
// closeDescriptor() (descriptor.hpp) closes while a task waits in one of
// these fails that call with EBADF; close a descriptor passed to these calls
// only with closeDescriptor(), never with close(2) (descriptor.hpp says why).
//
// With a std::stop_token (task_group.hpp), a call that waits also ends once
// stop is requested, failing with ECANCELED, and, like a deadline, it looks
// at the stop only where it would wait: a system call that moved bytes, or
// made a connection, returns them, so nothing read is dropped, and a stop
// requested before the call still makes its system call once, taking what is
// there, and fails only if it would have to wait.  A writeAll that fails so
// has sent the first bytes of its buffer, how many it does not say, and
// nothing after them: call write in a loop to know the count.  A connect
// that fails so goes on in the background, as after a deadline.  When a
// stop and a deadline both came before the call would wait, it fails with
// ECANCELED.  Once a call returns, nothing is left watching the token.
//
//   void echo(int connection, std::stop_token stop) {  // a task per connection
//     char buffer[1024];
//     ssize_t count;
//     while ((count = runtime::read(connection, buffer, sizeof buffer, stop)) > 0 &&
//            runtime::writeAll(connection, buffer, count, stop) == count) {
//     }
//     if (count < 0 && runtime::lastError() != ECANCELED) {
//       runtime::print("echo: %s\n", std::strerror(runtime::lastError()));
//     }
//     runtime::closeDescriptor(connection);
//   }

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "deadline.hpp"
// closeDescriptor() and noDeadline, which every user of these calls needs.
#include "descriptor.hpp"

namespace runtime {

ssize_t read(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline = noDeadline);
ssize_t write(int fd, const void* buffer, std::size_t size,
              std::chrono::steady_clock::time_point deadline = noDeadline);
ssize_t writeAll(int fd, const void* buffer, std::size_t size,
                 std::chrono::steady_clock::time_point deadline = noDeadline);
int accept(int listener, sockaddr* address, socklen_t* addressLength,
           std::chrono::steady_clock::time_point deadline = noDeadline);
int connect(int fd, const sockaddr* address, socklen_t addressLength,
            std::chrono::steady_clock::time_point deadline = noDeadline);

ssize_t read(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
             std::stop_token stop);
ssize_t read(int fd, void* buffer, std::size_t size, std::stop_token stop);
ssize_t write(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
              std::stop_token stop);
ssize_t write(int fd, const void* buffer, std::size_t size, std::stop_token stop);
ssize_t writeAll(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 std::stop_token stop);
ssize_t writeAll(int fd, const void* buffer, std::size_t size, std::stop_token stop);
int accept(int listener, sockaddr* address, socklen_t* addressLength, std::chrono::steady_clock::time_point deadline,
           std::stop_token stop);
int accept(int listener, sockaddr* address, socklen_t* addressLength, std::stop_token stop);
int connect(int fd, const sockaddr* address, socklen_t addressLength, std::chrono::steady_clock::time_point deadline,
            std::stop_token stop);
int connect(int fd, const sockaddr* address, socklen_t addressLength, std::stop_token stop);

// A deadline in another unit of now()'s clock saturates at the clock's end
// instead of overflowing (deadline.hpp).
template <class Duration>
ssize_t read(int fd, void* buffer, std::size_t size,
             std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return read(fd, buffer, size, deadlineAt(deadline));
}
template <class Duration>
ssize_t write(int fd, const void* buffer, std::size_t size,
              std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return write(fd, buffer, size, deadlineAt(deadline));
}
template <class Duration>
ssize_t writeAll(int fd, const void* buffer, std::size_t size,
                 std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return writeAll(fd, buffer, size, deadlineAt(deadline));
}
template <class Duration>
int accept(int listener, sockaddr* address, socklen_t* addressLength,
           std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return accept(listener, address, addressLength, deadlineAt(deadline));
}
template <class Duration>
int connect(int fd, const sockaddr* address, socklen_t addressLength,
            std::chrono::time_point<std::chrono::steady_clock, Duration> deadline) {
  return connect(fd, address, addressLength, deadlineAt(deadline));
}

// errno as the thread the calling task runs on now sees it.
int lastError();

}  // namespace runtime
