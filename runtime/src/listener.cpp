#include "runtime/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/socket.hpp"
#include "runtime/src/set_error.hpp"

namespace runtime {

namespace {

// A numeric IPv4 or IPv6 address with `port`; false if `text` is none.
bool numericAddress(const char* text, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, text, &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    length = sizeof *ipv4;
    return true;
  }
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text, &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    length = sizeof *ipv6;
    return true;
  }
  return false;
}

// Closes `fd` and fails with the error that made it useless.
int closeAndFail(int fd) {
  int error = lastError();
  closeDescriptor(fd);
  detail::setError(error);
  return -1;
}

// A connected socket to `address`, or -1 with errno.
int connectOnce(const sockaddr* address, socklen_t length, std::chrono::steady_clock::time_point deadline,
                const std::stop_token& stop) {
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, address, length, deadline, stop) != 0) {
    return closeAndFail(fd);
  }
  return fd;
}

int resolutionError(int status, int systemError) {
  // Out of descriptors, the resolver cannot read its files and reports no
  // such name: that the process, not the name, is at fault must show.
  if (systemError == EMFILE || systemError == ENFILE) {
    return systemError;
  }
  switch (status) {
    case EAI_SYSTEM:
      return systemError;
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_MEMORY:
      return ENOMEM;
    default:
      return EHOSTUNREACH;
  }
}

}  // namespace

int listen(const char* address, std::uint16_t port, int backlog) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!numericAddress(std::strcmp(address, "localhost") == 0 ? "127.0.0.1" : address, port, storage, length)) {
    detail::setError(EINVAL);
    return -1;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, backlog) != 0) {
    return closeAndFail(fd);
  }
  return fd;
}

int connectTo(const char* host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
              const std::stop_token& stop) {
  sockaddr_storage numeric;
  socklen_t numericLength = 0;
  if (numericAddress(host, port, numeric, numericLength)) {
    return connectOnce(reinterpret_cast<sockaddr*>(&numeric), numericLength, deadline, stop);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // errno as the pool's thread left it, for EAI_SYSTEM.
  auto [status, systemError] = runBlocking([&] {
    errno = 0;
    int result = ::getaddrinfo(host, service.c_str(), &hints, &found);
    return std::pair(result, errno);
  });
  if (status != 0) {
    detail::setError(resolutionError(status, systemError));
    return -1;
  }
  int fd = -1;
  int error = EHOSTUNREACH;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = connectOnce(address->ai_addr, address->ai_addrlen, deadline, stop);
    if (fd < 0) {
      error = lastError();
      if (error == ETIMEDOUT || error == ECANCELED) {
        break;
      }
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    detail::setError(error);
  }
  return fd;
}

// Built by append, not operator+, whose inlined copies GCC 12 takes for
// overlapping ones at -O3 (-Wrestrict).
std::string formatAddress(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  std::string formatted;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    formatted.append(text).append(":").append(std::to_string(ntohs(ipv4->sin_port)));
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    formatted.append("[").append(text).append("]:").append(std::to_string(ntohs(ipv6->sin6_port)));
  } else if (address->sa_family == AF_UNIX) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(address);
    // The system may say a path is longer than a sockaddr_un holds (it counts
    // the NUL after a full one): nothing past the path's room is read.
    std::size_t room = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    room = std::min(room, sizeof local->sun_path);
    formatted.append("unix:");
    if (room > 0 && local->sun_path[0] == '\0') {
      // An abstract name: its bytes to the length given, NULs and all, each
      // NUL shown as '@' as the system's own tools show them.
      formatted.append(local->sun_path, room);
      std::replace(formatted.begin() + 5, formatted.end(), '\0', '@');
    } else {
      formatted.append(local->sun_path, strnlen(local->sun_path, room));
    }
  } else {
    formatted.append("(address family ").append(std::to_string(address->sa_family)).append(")");
  }
  return formatted;
}

int localPort(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  detail::setError(EAFNOSUPPORT);
  return -1;
}

}  // namespace runtime
