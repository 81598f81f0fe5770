// Listening and connecting by address and port: a listener on a port the
// system picks, a connection to it by name, the address of each end as a log
// line shows it, and how a connection fails or stops.
#include "runtime/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "full_listener.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

std::string peerOf(int fd, bool local) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  EXPECT_EQ(0, local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                     : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length));
  return runtime::formatAddress(reinterpret_cast<sockaddr*>(&address), length);
}

TEST(Listener, ListensConnectsByNameAndAccepts) {
  struct Family {
    const char* listenOn;
    const char* connectTo;
    const char* shownAs;
  };
  for (Family family : {Family{"localhost", "localhost", "127.0.0.1"}, Family{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                        Family{"::1", "::1", "[::1]"}}) {
    SCOPED_TRACE(family.listenOn);
    int listener = runtime::listen(family.listenOn, 0);
    if (listener < 0 && std::strchr(family.listenOn, ':') != nullptr) {
      continue;  // no IPv6 on this machine
    }
    ASSERT_GE(listener, 0) << std::strerror(runtime::lastError());
    EXPECT_TRUE(::fcntl(listener, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
    int port = runtime::localPort(listener);
    ASSERT_GT(port, 0);
    runtime::JoinHandle<int> accepted = runtime::start([&] {
      sockaddr_storage peer;
      socklen_t peerLength = sizeof peer;
      int connection = runtime::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      EXPECT_GE(connection, 0) << std::strerror(runtime::lastError());
      EXPECT_EQ(std::string(family.shownAs) + ":",
                runtime::formatAddress(reinterpret_cast<sockaddr*>(&peer), peerLength)
                    .substr(0, std::strlen(family.shownAs) + 1));
      return connection;
    });
    int client = runtime::connectTo(family.connectTo, static_cast<std::uint16_t>(port));
    ASSERT_GE(client, 0) << std::strerror(runtime::lastError());
    EXPECT_TRUE(::fcntl(client, F_GETFL) & O_NONBLOCK);
    int connection = accepted.join();
    EXPECT_EQ(std::string(family.shownAs) + ":" + std::to_string(port), peerOf(client, false));
    EXPECT_EQ(peerOf(client, true), peerOf(connection, false));
    EXPECT_EQ(2, runtime::writeAll(client, "hi", 2));
    char received[2];
    EXPECT_EQ(2, runtime::read(connection, received, 2));
    for (int fd : {client, connection, listener}) {
      runtime::closeDescriptor(fd);
    }
  }
}

TEST(Listener, FailuresSayWhy) {
  // A port nobody listens on: bound, and so taken, but not listening.
  int bound = runtime::listen("127.0.0.1", 0, 1);
  int port = runtime::localPort(bound);
  runtime::closeDescriptor(bound);
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address));
  EXPECT_EQ(-1, runtime::connectTo("localhost", static_cast<std::uint16_t>(port)));
  EXPECT_EQ(ECONNREFUSED, runtime::lastError());
  EXPECT_EQ(-1, runtime::listen("127.0.0.1", static_cast<std::uint16_t>(port)));
  EXPECT_EQ(EADDRINUSE, runtime::lastError());
  runtime::closeDescriptor(squatter);
  EXPECT_EQ(-1, runtime::listen("not an address", 0));
  EXPECT_EQ(EINVAL, runtime::lastError());
}

// Out of descriptors, the resolver cannot read what names resolve to, and
// says the name is unknown: the caller must learn that the process is short
// of descriptors instead, or it would give up on a good name.
TEST(Listener, AResolutionOutOfDescriptorsSaysSo) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  int highest = ::dup(STDERR_FILENO);
  ASSERT_GE(highest, 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  std::vector<int> fillers{highest};
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) {
    fillers.push_back(fd);
  }
  int connected = runtime::connectTo("localhost", 9);
  int error = runtime::lastError();
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(-1, connected);
  EXPECT_TRUE(error == EMFILE || error == ENFILE) << std::strerror(error);
}

TEST(Listener, AStopEndsAConnectionThatWaits) {
  facilities::forEachSchedule(
      [] {
        facilities::FullListener full;
        std::stop_source stopping;
        runtime::JoinHandle<int> connecting = runtime::start([&] {
          int fd = runtime::connectTo("127.0.0.1", full.port(), runtime::noDeadline, stopping.get_token());
          return fd < 0 ? runtime::lastError() : (runtime::closeDescriptor(fd), 0);
        });
        facilities::giveEveryChance();
        stopping.request_stop();
        EXPECT_EQ(ECANCELED, connecting.join());
      },
      10);
}

TEST(Listener, FormatsAddressesForALogLine) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(6379);
  ::inet_pton(AF_INET, "10.1.2.3", &ipv4.sin_addr);
  EXPECT_EQ("10.1.2.3:6379", runtime::formatAddress(reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4));
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(80);
  ::inet_pton(AF_INET6, "2001:db8::1", &ipv6.sin6_addr);
  EXPECT_EQ("[2001:db8::1]:80", runtime::formatAddress(reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6));
  // Local sockets: a path, a path that fills its room (the system counts the
  // NUL past it, which a sockaddr_un has no room for: on the heap, so that
  // the address sanitizer sees a read past it), an abstract name, none.
  auto local = std::make_unique<sockaddr_un>();
  local->sun_family = AF_UNIX;
  auto format = [&](std::size_t pathLength) {
    return runtime::formatAddress(reinterpret_cast<sockaddr*>(local.get()),
                                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength));
  };
  std::strcpy(local->sun_path, "/run/kv.sock");
  EXPECT_EQ("unix:/run/kv.sock", format(sizeof "/run/kv.sock"));
  std::string full(sizeof local->sun_path, 'p');
  std::memcpy(local->sun_path, full.data(), full.size());
  EXPECT_EQ("unix:" + full, format(full.size() + 1));
  std::memcpy(local->sun_path, "\0kv\0a", 5);
  EXPECT_EQ("unix:@kv@a", format(5));
  EXPECT_EQ("unix:", format(0));
}

}  // namespace
