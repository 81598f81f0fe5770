// A TCP echo server with a task per connection, and a client that drives
// it: each of its connections is a task that sends 64-byte messages one at
// a time and waits for each to come back intact.
//
//   echo                                 both in one process, on loopback; prints one line
//   echo serve [WORKERS]                 serves on a loopback port the system picks, printed
//                                        on a line of its own, until killed
//   echo drive PORT CONNECTIONS ROUNDS [WORKERS]
//                                        drives a server on that loopback port and prints
//                                        round trips per second, timed from the moment
//                                        every connection is made to the last echo
//
// The socket calls are the runtime's (runtime/socket.hpp): each parks its
// task until the socket is ready, so every connection reads as a plain loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <runtime/channel.hpp>
#include <runtime/descriptor.hpp>
#include <runtime/print.hpp>
#include <runtime/scope_exit.hpp>
#include <runtime/sleep.hpp>
#include <runtime/socket.hpp>
#include <runtime/task.hpp>
#include <runtime/task_group.hpp>
#include <runtime/wait_group.hpp>
#include <runtime/workers.hpp>
#include <stdexcept>
#include <string>

namespace {

constexpr std::size_t messageSize = 64;

// errno through lastError(): a task may go on on another thread after any call that parks.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(runtime::lastError()));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int newSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw failure("socket");
  }
  return fd;
}

// Every message waits for its echo, so Nagle's algorithm would only hold
// each one back.
void sendAtOnce(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on a loopback port the system picks; the port goes to `port`.
int listenOnLoopback(std::uint16_t& port) {
  int listener = newSocket();
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(listener, 4096) < 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    throw failure("listening on loopback");
  }
  port = ntohs(address.sin_port);
  return listener;
}

void echoUntilEnd(int connection) {
  char buffer[1024];
  ssize_t count;
  while ((count = runtime::read(connection, buffer, sizeof buffer)) > 0 &&
         runtime::writeAll(connection, buffer, count) == count) {
  }
  runtime::closeDescriptor(connection);
}

// Accepts connections, each echoed by a task of `connections`, until the
// listener is closed under it.
void serve(int listener, runtime::TaskGroup& connections) {
  for (;;) {
    int connection = runtime::accept(listener, nullptr, nullptr);
    int error = connection < 0 ? runtime::lastError() : 0;
    if (connection >= 0) {
      sendAtOnce(connection);
      connections.start([connection] { echoUntilEnd(connection); });
    } else if (error == EBADF) {
      return;
    } else if (error != ECONNABORTED && error != EPROTO && error != EPERM) {
      // Out of descriptors or memory: the listener stays readable, so pause
      // while the connections already open go on and may free some.
      runtime::print("echo: accept: %s\n", std::strerror(error));
      runtime::sleepFor(std::chrono::milliseconds(100));
    }
  }
}

void readExactly(int fd, unsigned char* into, std::size_t size) {
  while (size > 0) {
    ssize_t count = runtime::read(fd, into, size);
    if (count < 0) {
      throw failure("read");
    }
    if (count == 0) {
      throw std::runtime_error("the server closed a connection before its echo came");
    }
    into += count;
    size -= static_cast<std::size_t>(count);
  }
}

struct Outcome {
  std::int64_t roundTrips = 0;
  std::chrono::microseconds elapsed{0};
};

// Each connection is a task that connects, waits until all are connected,
// then sends `rounds` messages, each only once the previous one came back,
// and checks every byte of every echo.
Outcome drive(std::uint16_t port, int connectionCount, int rounds) {
  runtime::WaitGroup connecting;
  runtime::Channel<int> go(0);  // closed to start every connection at once
  runtime::TaskGroup clients;
  connecting.add(connectionCount);
  for (int index = 0; index < connectionCount; ++index) {
    clients.start([&, index] {
      int fd = -1;
      runtime::ScopeExit closing([&] {
        if (fd >= 0) {
          runtime::closeDescriptor(fd);
        }
      });
      {
        runtime::ScopeExit connected([&] { connecting.done(); });
        fd = newSocket();
        sendAtOnce(fd);
        sockaddr_in server = loopback(port);
        if (runtime::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) {
          throw failure("connect");
        }
      }
      go.receive();
      unsigned char sent[messageSize];
      unsigned char echoed[messageSize];
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < messageSize; ++i) {
          sent[i] = static_cast<unsigned char>(index * 31 + round * 7 + i);
        }
        if (runtime::writeAll(fd, sent, messageSize) < 0) {
          throw failure("write");
        }
        readExactly(fd, echoed, messageSize);
        if (std::memcmp(sent, echoed, messageSize) != 0) {
          throw std::runtime_error("an echo came back changed");
        }
      }
    });
  }
  connecting.wait();
  auto begin = std::chrono::steady_clock::now();
  go.close();
  clients.wait();
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  return {std::int64_t{connectionCount} * rounds, elapsed};
}

int number(const char* text, int least) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < least || value > 1'000'000'000) {
    throw std::invalid_argument(std::string("not a number here: ") + text);
  }
  return static_cast<int>(value);
}

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc <= 3) {
    if (argc == 3) {
      runtime::setWorkerCount(number(argv[2], 1));
    }
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    runtime::print("%d\n", port);
    runtime::TaskGroup connections;
    serve(listener, connections);
    return 0;
  }
  if (mode == "drive" && (argc == 5 || argc == 6)) {
    if (argc == 6) {
      runtime::setWorkerCount(number(argv[5], 1));
    }
    int connections = number(argv[3], 1);
    Outcome outcome = drive(static_cast<std::uint16_t>(number(argv[2], 1)), connections, number(argv[4], 1));
    std::int64_t microseconds = std::max<std::int64_t>(outcome.elapsed.count(), 1);
    runtime::print("%d round trips of %d bytes over %d connections in %d ms: %d round trips per second\n",
                   outcome.roundTrips, messageSize, connections, microseconds / 1000,
                   outcome.roundTrips * 1'000'000 / microseconds);
    return 0;
  }
  if (argc == 1) {
    constexpr int connectionCount = 100;
    constexpr int rounds = 100;
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    runtime::TaskGroup connections;
    runtime::JoinHandle<void> server = runtime::start([&] { serve(listener, connections); });
    Outcome outcome = drive(port, connectionCount, rounds);
    runtime::closeDescriptor(listener);
    server.join();
    connections.wait();
    runtime::print("echoed %d messages of %d bytes over %d connections\n", outcome.roundTrips, messageSize,
                   connectionCount);
    return 0;
  }
  runtime::print("usage: echo | echo serve [WORKERS] | echo drive PORT CONNECTIONS ROUNDS [WORKERS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    runtime::print("echo: %s\n", error.what());
    return 1;
  }
}
