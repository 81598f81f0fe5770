#include "runtime/socket.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stop_token>

#include "runtime/descriptor.hpp"
#include "runtime/src/descriptor_poller.hpp"
#include "runtime/src/write_raising_no_signal.hpp"
#include "runtime/timed_parking.hpp"

namespace runtime {

namespace {

enum class Direction { reading, writing };

// errno is per thread, a task may go on on another thread after it parks,
// and a compiler may keep errno's address across calls within a function.
// So errno is set only here, never inlined: each call finds the address of
// the thread it runs on.
[[gnu::noinline]] void setError(int error) { errno = error; }

// Why a call that found nothing to do must fail rather than wait: 0 while it
// may wait.  Only a call that found nothing to do after a stop request or its
// deadline reports it.
int reasonNotToWait(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return ECANCELED;
  }
  return deadline != noDeadline && deadline <= now() ? ETIMEDOUT : 0;
}

// Calls `call`, with the readiness word it read, until the call neither is
// interrupted nor would block.  Where the poller knows that `fd` is empty in
// `direction` (it was, and no report came since), it waits first, which
// saves a call that would only fail with EAGAIN.  A call that moved fewer
// bytes than the `asked` on a stream left it empty: the next call waits
// first.  Once the deadline has passed or stop is requested, the call is
// made once more whatever the poller knows: a caller that polls with a
// deadline already past must get what is there, and a report may be due that
// nobody has collected, as nobody need wait in the sources while no task
// waits on a descriptor.
template <class Call>
auto retry(int fd, Direction direction, std::size_t asked, std::chrono::steady_clock::time_point deadline,
           const std::stop_token& stop, Call call) {
  using Result = decltype(call(std::uint32_t{}));
  detail::DescriptorPoller& poller = detail::DescriptorPoller::instance();
  bool writing = direction == Direction::writing;
  std::uint32_t ready = detail::DescriptorState::direction(writing);
  int waitEndedWith = 0;  // the error of a wait that ended with nothing to do
  for (;;) {
    std::uint32_t snapshot = poller.readinessForCall(fd);
    if ((snapshot & ready) == 0 && waitEndedWith == 0) {
      Readiness readiness = detail::waitAfterWouldBlock(fd, writing, deadline, stop);
      if (readiness == Readiness::closed) {
        setError(EBADF);
        return Result(-1);
      }
      waitEndedWith = readiness == Readiness::timedOut ? ETIMEDOUT : readiness == Readiness::stopped ? ECANCELED : 0;
      continue;
    }
    auto result = call(snapshot);
    if (result >= 0) {
      if (result > 0 && static_cast<std::size_t>(result) < asked && (snapshot & detail::DescriptorState::stream) != 0) {
        poller.consumed(fd, writing, snapshot, /*shortTransfer=*/true);
      }
      return result;
    }
    int error = lastError();
    if (error == EINTR) {
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return result;
    }
    poller.consumed(fd, writing, snapshot);
    if (int reason = waitEndedWith != 0 ? waitEndedWith : reasonNotToWait(deadline, stop); reason != 0) {
      setError(reason);
      return Result(-1);
    }
  }
}

}  // namespace

[[gnu::noinline]] int lastError() { return errno; }

// A write to a peer that has gone raises SIGPIPE, whose default action ends
// the process: a server would die with a client that vanished.  send() can
// be told not to raise it; around a write to any other descriptor this
// thread blocks it, and takes back the one the write raised.  Its action
// stays the program's own.
ssize_t detail::writeRaisingNoSignal(int fd, const void* buffer, std::size_t size) {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  bool blockedBefore = sigismember(&previous, SIGPIPE) == 1;
  // Only a thread that blocked it already can have one pending, raised by
  // some earlier call; it stays, as the one this write raises merges with it.
  bool pendingBefore = false;
  if (blockedBefore) {
    sigset_t pending;
    sigpending(&pending);
    pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  }
  ssize_t written = ::write(fd, buffer, size);
  int error = lastError();
  if (written < 0 && error == EPIPE && !pendingBefore) {
    const timespec noWait{};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && lastError() == EINTR) {
    }
  }
  if (!blockedBefore) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  setError(error);
  return written;
}

namespace {

ssize_t readUntil(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                  const std::stop_token& stop) {
  return retry(fd, Direction::reading, size, deadline, stop, [&](std::uint32_t snapshot) {
    return (snapshot & detail::DescriptorState::socket) != 0 ? ::recv(fd, buffer, size, 0) : ::read(fd, buffer, size);
  });
}

ssize_t writeUntil(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                   const std::stop_token& stop) {
  return retry(fd, Direction::writing, size, deadline, stop, [&](std::uint32_t snapshot) {
    return (snapshot & detail::DescriptorState::socket) != 0 ? ::send(fd, buffer, size, MSG_NOSIGNAL)
                                                             : detail::writeRaisingNoSignal(fd, buffer, size);
  });
}

ssize_t writeAllUntil(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop) {
  const char* rest = static_cast<const char*>(buffer);
  std::size_t left = size;
  while (left > 0) {
    ssize_t written = writeUntil(fd, rest, left, deadline, stop);
    if (written < 0) {
      return -1;
    }
    rest += written;
    left -= static_cast<std::size_t>(written);
  }
  return static_cast<ssize_t>(size);
}

int acceptUntil(int listener, sockaddr* address, socklen_t* addressLength,
                std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  int connection = retry(listener, Direction::reading, 0, deadline, stop, [&](std::uint32_t) {
    return ::accept4(listener, address, addressLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (connection >= 0) {
    detail::DescriptorPoller::instance().forget(connection);
  }
  return connection;
}

int connectUntil(int fd, const sockaddr* address, socklen_t addressLength,
                 std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  // A connect that a signal interrupts goes on in the background, like one
  // that would block: both finish when the socket becomes writable.
  detail::DescriptorPoller& poller = detail::DescriptorPoller::instance();
  poller.requireNonBlocking(fd);
  std::uint32_t snapshot = poller.readiness(fd);
  if (::connect(fd, address, addressLength) == 0) {
    return 0;
  }
  if (int error = lastError(); error != EINPROGRESS && error != EINTR) {
    return -1;
  }
  for (;;) {
    poller.consumed(fd, true, snapshot);
    Readiness readiness = detail::waitAfterWouldBlock(fd, true, deadline, stop);
    if (readiness == Readiness::closed) {
      setError(EBADF);
      return -1;
    }
    snapshot = poller.readiness(fd);
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) < 0) {
      return -1;
    }
    if (error != 0) {
      setError(error);
      return -1;
    }
    // A readiness report may come early: only a peer's name says the
    // connection is made.  Looked for once more after the deadline or a
    // stop, which may have come with the connection made but not yet
    // reported.
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
      return 0;
    }
    if (lastError() != ENOTCONN) {
      return -1;
    }
    if (readiness == Readiness::timedOut || readiness == Readiness::stopped) {
      setError(readiness == Readiness::timedOut ? ETIMEDOUT : ECANCELED);
      return -1;
    }
  }
}

}  // namespace

ssize_t read(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  return readUntil(fd, buffer, size, deadline, {});
}
ssize_t read(int fd, void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
             std::stop_token stop) {
  return readUntil(fd, buffer, size, deadline, stop);
}
ssize_t read(int fd, void* buffer, std::size_t size, std::stop_token stop) {
  return readUntil(fd, buffer, size, noDeadline, stop);
}

ssize_t write(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  return writeUntil(fd, buffer, size, deadline, {});
}
ssize_t write(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
              std::stop_token stop) {
  return writeUntil(fd, buffer, size, deadline, stop);
}
ssize_t write(int fd, const void* buffer, std::size_t size, std::stop_token stop) {
  return writeUntil(fd, buffer, size, noDeadline, stop);
}

ssize_t writeAll(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  return writeAllUntil(fd, buffer, size, deadline, {});
}
ssize_t writeAll(int fd, const void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 std::stop_token stop) {
  return writeAllUntil(fd, buffer, size, deadline, stop);
}
ssize_t writeAll(int fd, const void* buffer, std::size_t size, std::stop_token stop) {
  return writeAllUntil(fd, buffer, size, noDeadline, stop);
}

int accept(int listener, sockaddr* address, socklen_t* addressLength, std::chrono::steady_clock::time_point deadline) {
  return acceptUntil(listener, address, addressLength, deadline, {});
}
int accept(int listener, sockaddr* address, socklen_t* addressLength, std::chrono::steady_clock::time_point deadline,
           std::stop_token stop) {
  return acceptUntil(listener, address, addressLength, deadline, stop);
}
int accept(int listener, sockaddr* address, socklen_t* addressLength, std::stop_token stop) {
  return acceptUntil(listener, address, addressLength, noDeadline, stop);
}

int connect(int fd, const sockaddr* address, socklen_t addressLength, std::chrono::steady_clock::time_point deadline) {
  return connectUntil(fd, address, addressLength, deadline, {});
}
int connect(int fd, const sockaddr* address, socklen_t addressLength, std::chrono::steady_clock::time_point deadline,
            std::stop_token stop) {
  return connectUntil(fd, address, addressLength, deadline, stop);
}
int connect(int fd, const sockaddr* address, socklen_t addressLength, std::stop_token stop) {
  return connectUntil(fd, address, addressLength, noDeadline, stop);
}

}  // namespace runtime
