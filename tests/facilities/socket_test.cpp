// The socket calls for tasks: exact bytes across waits, connections over
// loopback TCP, the end of a stream, and the ways a wait fails.
#include "runtime/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "full_listener.hpp"
#include "runtime/channel.hpp"
#include "runtime/deadline.hpp"
#include "runtime/descriptor.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "schedules.hpp"

namespace {

using std::chrono::milliseconds;

// Two connected non-blocking ends, a stream socket pair or a pipe: once read
// and write have waited on a stream socket they call recv and send, on a
// pipe still read and write.  Tests read from ends[0] and write to ends[1].
struct Ends {
  enum Kind { socketPair, pipe };
  static const char* name(Kind kind) { return kind == pipe ? "pipe" : "socket pair"; }
  int ends[2] = {-1, -1};
  explicit Ends(Kind kind = socketPair) {
    if (kind == socketPair) {
      EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends));
    } else {
      EXPECT_EQ(0, ::pipe2(ends, O_NONBLOCK | O_CLOEXEC));
    }
  }
  ~Ends() {
    for (int end : ends) {
      if (end >= 0) {
        runtime::closeDescriptor(end);
      }
    }
  }
  // Writes until the next write would block.
  void fill(int end) {
    std::vector<char> junk(1 << 16);
    while (::write(end, junk.data(), junk.size()) > 0) {
    }
    EXPECT_EQ(EAGAIN, errno);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// A socket bound to a loopback port the system picked, listening if asked.
struct BoundSocket {
  int fd = tcpSocket();
  std::uint16_t port = 0;
  explicit BoundSocket(bool listening) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    if (listening) {
      EXPECT_EQ(0, ::listen(fd, 1024));
    }
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    port = ntohs(address.sin_port);
  }
  ~BoundSocket() {
    if (fd >= 0) {
      runtime::closeDescriptor(fd);
    }
  }
};

int connectTo(std::uint16_t port) {
  int fd = tcpSocket();
  sockaddr_in address = loopback(port);
  if (runtime::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    ADD_FAILURE() << "connect: " << std::strerror(runtime::lastError());
  }
  return fd;
}

// Reads until `size` bytes came or the stream ended; what was read.
std::string readUpTo(int fd, std::size_t size) {
  std::string read;
  char buffer[4096];
  while (read.size() < size) {
    ssize_t count = runtime::read(fd, buffer, std::min(sizeof buffer, size - read.size()));
    if (count <= 0) {
      EXPECT_EQ(0, count) << std::strerror(runtime::lastError());
      break;
    }
    read.append(buffer, static_cast<std::size_t>(count));
  }
  return read;
}

std::string pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
  }
  return text;
}

TEST(Socket, ReadWaitsForTheBytesWrittenThenSeesTheEnd) {
  for (Ends::Kind kind : {Ends::socketPair, Ends::pipe}) {
    SCOPED_TRACE(Ends::name(kind));
    facilities::forEachSchedule([kind] {
      Ends pair(kind);
      runtime::JoinHandle<std::string> reader = runtime::start([&] { return readUpTo(pair.ends[0], 1 << 20); });
      facilities::giveEveryChance();
      EXPECT_FALSE(reader.finished());
      EXPECT_EQ(5, runtime::write(pair.ends[1], "hello", 5));
      EXPECT_EQ(6, runtime::writeAll(pair.ends[1], " world", 6));
      runtime::closeDescriptor(std::exchange(pair.ends[1], -1));
      EXPECT_EQ("hello world", reader.join());
    });
  }
}

// More than the socket holds: the writer waits for the reader, resumes
// where its last write stopped, and every byte arrives once, in order.
TEST(Socket, WriteAllWaitsForRoomAndLosesNoByte) {
  for (Ends::Kind kind : {Ends::socketPair, Ends::pipe}) {
    SCOPED_TRACE(Ends::name(kind));
    facilities::forEachSchedule(
        [kind] {
          const std::size_t size = 1 << 21;
          Ends pair(kind);
          std::string sent = pattern(size, 3);
          runtime::JoinHandle<ssize_t> writer = runtime::start([&] {
            ssize_t written = runtime::writeAll(pair.ends[1], sent.data(), sent.size());
            runtime::closeDescriptor(std::exchange(pair.ends[1], -1));
            return written;
          });
          std::string received = readUpTo(pair.ends[0], size + 1);
          EXPECT_EQ(static_cast<ssize_t>(size), writer.join());
          EXPECT_EQ(size, received.size());
          EXPECT_TRUE(received == sent) << "the bytes came changed or out of order";
        },
        20);
  }
}

// Each connection is a task at both ends: the client sends its own text,
// the server echoes until the end of the stream, and the client checks.
TEST(Socket, ManyConnectionsOverLoopbackEachATask) {
  constexpr int connections = facilities::threadPerTask || facilities::exploring ? 20 : 200;
  facilities::forEachSchedule(
      [] {
        BoundSocket listener(true);
        std::atomic<int> echoed{0};
        runtime::TaskGroup servers;
        runtime::JoinHandle<void> acceptor = runtime::start([&] {
          for (int i = 0; i < connections; ++i) {
            int connection = runtime::accept(listener.fd, nullptr, nullptr);
            ASSERT_GE(connection, 0) << std::strerror(runtime::lastError());
            int flags = ::fcntl(connection, F_GETFL);
            EXPECT_TRUE(flags & O_NONBLOCK);
            EXPECT_TRUE(::fcntl(connection, F_GETFD) & FD_CLOEXEC);
            servers.start([&, connection] {
              char buffer[100];
              ssize_t count;
              while ((count = runtime::read(connection, buffer, sizeof buffer)) > 0) {
                ASSERT_EQ(count, runtime::writeAll(connection, buffer, static_cast<std::size_t>(count)));
                echoed += static_cast<int>(count);
              }
              EXPECT_EQ(0, count) << std::strerror(runtime::lastError());
              runtime::closeDescriptor(connection);
            });
          }
        });
        runtime::TaskGroup clients;
        for (int index = 0; index < connections; ++index) {
          clients.start([&, index] {
            int fd = connectTo(listener.port);
            std::string text = pattern(static_cast<std::size_t>(200 + index), index);
            EXPECT_EQ(static_cast<ssize_t>(text.size()), runtime::writeAll(fd, text.data(), text.size()));
            EXPECT_TRUE(readUpTo(fd, text.size()) == text) << "connection " << index;
            ::shutdown(fd, SHUT_WR);
            EXPECT_EQ("", readUpTo(fd, 1));  // the server saw the end and closed its end
            runtime::closeDescriptor(fd);
          });
        }
        clients.wait();
        acceptor.join();
        servers.wait();
        EXPECT_EQ(connections * 200 + connections * (connections - 1) / 2, echoed.load());
      },
      10);
}

// A read that takes fewer bytes than it asked for empties a stream, but not
// a datagram socket, where each read takes one datagram: three that came
// together are read one after another, though only one report told of them.
TEST(Socket, DatagramsThatCameTogetherAreEachRead) {
  facilities::forEachSchedule([] {
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends));
    runtime::JoinHandle<std::string> reader = runtime::start([&] {
      std::string read;
      char buffer[100];
      for (int datagram = 0; datagram < 3; ++datagram) {
        ssize_t count = runtime::read(ends[0], buffer, sizeof buffer);
        EXPECT_GT(count, 0) << std::strerror(runtime::lastError());
        read.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
      }
      return read;
    });
    facilities::giveEveryChance();
    for (const char* datagram : {"one", "two", "three"}) {
      EXPECT_EQ(static_cast<ssize_t>(std::strlen(datagram)), ::write(ends[1], datagram, std::strlen(datagram)));
    }
    EXPECT_EQ("onetwothree", reader.join());
    runtime::closeDescriptor(ends[0]);
    runtime::closeDescriptor(ends[1]);
  });
}

// A datagram socket's error (here the refusal a datagram to a port nobody
// listens on brings back) is over once a call has returned it: the next read
// that finds nothing parks until its deadline, rather than taking the error's
// report for an end that lasts and trying again and again, and then gets the
// datagram that comes.
TEST(Socket, ADatagramSocketWaitsAgainOnceItsErrorIsTaken) {
  auto datagramSocket = [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); };
  auto addressOf = [](int fd) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    return address;
  };
  int peer = datagramSocket();
  sockaddr_in peerAddress = loopback(0);
  ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress));
  peerAddress = addressOf(peer);
  ::close(peer);  // the port is free: what goes there is refused
  int client = datagramSocket();
  ASSERT_EQ(0, runtime::connect(client, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress));
  // Reported to a task that waits, so that the runtime hears of the error.
  runtime::JoinHandle<runtime::Readiness> errorReported = runtime::start([&] { return runtime::waitReadable(client); });
  facilities::giveEveryChance();
  char byte = 'q';
  ASSERT_EQ(1, runtime::write(client, &byte, 1));
  EXPECT_EQ(runtime::Readiness::ready, errorReported.join());
  EXPECT_EQ(-1, runtime::read(client, &byte, 1));
  ASSERT_EQ(ECONNREFUSED, runtime::lastError());

  auto processorTime = [] {
    timespec time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  auto before = processorTime();
  EXPECT_EQ(-1, runtime::read(client, &byte, 1, runtime::deadlineAfter(milliseconds(200))));
  EXPECT_EQ(ETIMEDOUT, runtime::lastError());
  EXPECT_LT(processorTime() - before, milliseconds(100)) << "the read did not park";

  runtime::JoinHandle<ssize_t> reader = runtime::start([&] {
    char received = 0;
    ssize_t count = runtime::read(client, &received, 1);
    return count == 1 && received == 'r' ? count : -1;
  });
  facilities::giveEveryChance();
  peer = datagramSocket();
  ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress));
  sockaddr_in clientAddress = addressOf(client);
  byte = 'r';
  EXPECT_EQ(1, ::sendto(peer, &byte, 1, 0, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress));
  EXPECT_EQ(1, reader.join());
  ::close(peer);
  runtime::closeDescriptor(client);
}

// What the runtime knows of a descriptor is its own: a connection that gets
// the number of one closed through the runtime, or of one closed behind its
// back and then accepted, waits and wakes as a new one does.
TEST(Socket, ANewConnectionOnAnOldNumberWaitsAndWakes) {
  facilities::forEachSchedule([] {
    BoundSocket listener(true);
    int oldNumber = -1;
    for (bool throughTheRuntime : {false, true}) {
      SCOPED_TRACE(throughTheRuntime ? "closed through the runtime" : "closed behind its back");
      int client = connectTo(listener.port);
      int server = runtime::accept(listener.fd, nullptr, nullptr);
      ASSERT_GE(server, 0) << std::strerror(runtime::lastError());
      if (oldNumber >= 0) {
        EXPECT_EQ(oldNumber, server) << "the system gave another number: the test shows nothing";
      }
      runtime::JoinHandle<ssize_t> reader = runtime::start([server] {
        char byte;
        return runtime::read(server, &byte, 1);
      });
      facilities::giveEveryChance();
      EXPECT_EQ(1, runtime::write(client, "x", 1));
      EXPECT_EQ(1, reader.join());
      // Leave the runtime sure that the connection is empty, then close it.
      char byte;
      EXPECT_EQ(-1, runtime::read(server, &byte, 1, runtime::deadlineAfter(milliseconds(1))));
      if (throughTheRuntime) {
        runtime::closeDescriptor(server);
      } else {
        ::close(server);
      }
      runtime::closeDescriptor(client);
      oldNumber = server;
    }
  });
}

TEST(Socket, ConnectReportsWhyItFailed) {
  BoundSocket notListening(false);
  int fd = tcpSocket();
  sockaddr_in address = loopback(notListening.port);
  EXPECT_EQ(-1, runtime::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  EXPECT_EQ(ECONNREFUSED, runtime::lastError());
  runtime::closeDescriptor(fd);
}

// A call that must wait, for each way the wait can fail: the descriptor is
// closed under it, its deadline passes, or stop is requested.
using Call = std::function<ssize_t(std::chrono::steady_clock::time_point deadline, std::stop_token stop)>;

// What the calls wait on.
struct Waited {
  Ends pair;
  BoundSocket listener{true};
  std::optional<facilities::FullListener> fullListener;
  int connecting = -1;
  ~Waited() {
    if (connecting >= 0) {
      runtime::closeDescriptor(connecting);
    }
  }
};

struct Waiting {
  const char* name;
  // Sets up `call` so that it must wait on the descriptor whose slot it
  // returns; the call keeps the number, so that the test may empty the slot
  // meanwhile.
  int& (*prepare)(Waited& waited, Call& call);
};

int& writeOnAFullSocket(Waited& waited, Call& call, bool writingAll) {
  waited.pair.fill(waited.pair.ends[1]);
  call = [fd = waited.pair.ends[1], writingAll](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    return writingAll ? runtime::writeAll(fd, "xyz", 3, deadline, stop) : runtime::write(fd, "x", 1, deadline, stop);
  };
  return waited.pair.ends[1];
}

const Waiting waitingCalls[] = {
    {"read",
     [](Waited& waited, Call& call) -> int& {
       call = [fd = waited.pair.ends[0]](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
         char buffer[8];
         return runtime::read(fd, buffer, sizeof buffer, deadline, stop);
       };
       return waited.pair.ends[0];
     }},
    {"write on a full socket",
     [](Waited& waited, Call& call) -> int& { return writeOnAFullSocket(waited, call, false); }},
    {"writeAll on a full socket",
     [](Waited& waited, Call& call) -> int& { return writeOnAFullSocket(waited, call, true); }},
    {"accept",
     [](Waited& waited, Call& call) -> int& {
       call = [fd = waited.listener.fd](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
         return static_cast<ssize_t>(runtime::accept(fd, nullptr, nullptr, deadline, stop));
       };
       return waited.listener.fd;
     }},
    {"connect to a full listener",
     [](Waited& waited, Call& call) -> int& {
       waited.fullListener.emplace();
       waited.connecting = tcpSocket();
       call = [fd = waited.connecting, port = waited.fullListener->port()](
                  std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
         sockaddr_in address = loopback(port);
         return static_cast<ssize_t>(
             runtime::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, deadline, stop));
       };
       return waited.connecting;
     }},
};

// Runs `call` as a task that must wait until `end` ends its wait, and
// returns the call's errno (0 if it succeeded), or nothing if the wait did
// not end within a generous bound; then closes the slot's descriptor, which
// frees the task if it still waits.
std::optional<int> errorOnceEnded(Call& call, std::stop_token stop, int& fd, const std::function<void()>& end) {
  runtime::Channel<int> outcome(1);
  runtime::JoinHandle<void> waiter = runtime::start([&] {
    ssize_t result = call(runtime::noDeadline, stop);
    outcome.send(result == -1 ? runtime::lastError() : 0);
  });
  facilities::giveEveryChance();
  EXPECT_FALSE(waiter.finished()) << "the call did not wait";
  end();
  std::optional<int> error = facilities::raceOutcome(outcome);
  if (!error) {
    runtime::closeDescriptor(std::exchange(fd, -1));
  }
  waiter.join();
  return error;
}

// A close through the runtime fails the waiting call with EBADF, a stop
// request with ECANCELED.
TEST(Socket, ClosedOrStoppedWhileWaitingFailsWithEBADFOrECANCELED) {
  // The runtime opens descriptors of its own at the first wait on one.  Open
  // before the test closes a descriptor, they cannot take its number just
  // before a waiter that has not yet parked uses it: that waiter then finds
  // it closed, and fails with EBADF all the same.
  {
    Ends pair;
    char byte;
    EXPECT_EQ(-1, runtime::read(pair.ends[0], &byte, 1, runtime::deadlineAfter(milliseconds(10))));
  }
  for (bool closing : {true, false}) {
    for (const Waiting& waiting : waitingCalls) {
      SCOPED_TRACE(std::string(waiting.name) + (closing ? ", closed" : ", stopped"));
      facilities::forEachSchedule(
          [&] {
            Waited waited;
            Call call;
            int& fd = waiting.prepare(waited, call);
            std::stop_source stopping;
            std::stop_token stop = closing ? std::stop_token() : stopping.get_token();
            std::optional<int> error = errorOnceEnded(call, stop, fd, [&] {
              if (closing) {
                runtime::closeDescriptor(std::exchange(fd, -1));
              } else {
                stopping.request_stop();
              }
            });
            EXPECT_EQ(closing ? EBADF : ECANCELED, error.value_or(0)) << (error ? "" : "the wait did not end");
          },
          20);
    }
  }
}

TEST(Socket, DeadlinePassesWithETIMEDOUT) {
  for (const Waiting& waiting : waitingCalls) {
    SCOPED_TRACE(waiting.name);
    Waited waited;
    Call call;
    waiting.prepare(waited, call);
    auto deadline = runtime::deadlineAfter(milliseconds(20));
    EXPECT_EQ(-1, call(deadline, {}));
    EXPECT_EQ(ETIMEDOUT, runtime::lastError());
    EXPECT_GE(runtime::now(), deadline);
  }
}

// A stop at any moment of a transfer loses no byte.  A read returns what its
// system call moved, and a writeAll that fails with ECANCELED has sent the
// first bytes of its buffer and nothing after them; so the reader, its reads
// cut short by the stop and then drained to the end, gets in order every
// byte of the writeAlls that returned in full, then at most some first bytes
// of the one that failed, and nothing else.
TEST(Socket, AStopLosesNoByte) {
  for (Ends::Kind kind : {Ends::socketPair, Ends::pipe}) {
    SCOPED_TRACE(Ends::name(kind));
    facilities::forEachSchedule(
        [kind] {
          const std::string sent = pattern(facilities::exploring ? 1 << 19 : 1 << 21, 5);
          // More than the socket or pipe holds, so that each writeAll waits.
          const std::size_t chunk = sent.size() / 4;
          Ends pair(kind);
          std::stop_source stopping;
          std::atomic<std::size_t> receivedSoFar{0};
          runtime::JoinHandle<std::size_t> writer = runtime::start([&] {
            std::size_t reported = 0;
            while (reported < sent.size() && runtime::writeAll(pair.ends[1], sent.data() + reported, chunk,
                                                               stopping.get_token()) == static_cast<ssize_t>(chunk)) {
              reported += chunk;
            }
            if (reported < sent.size()) {
              EXPECT_EQ(ECANCELED, runtime::lastError());
            }
            runtime::closeDescriptor(std::exchange(pair.ends[1], -1));
            return reported;
          });
          runtime::JoinHandle<std::string> reader = runtime::start([&] {
            std::string received;
            char buffer[1000];
            ssize_t count;
            while ((count = runtime::read(pair.ends[0], buffer, sizeof buffer, stopping.get_token())) > 0) {
              received.append(buffer, static_cast<std::size_t>(count));
              receivedSoFar.store(received.size(), std::memory_order_relaxed);
            }
            if (count < 0) {
              EXPECT_EQ(ECANCELED, runtime::lastError());
            }
            return received;
          });
          EXPECT_TRUE(facilities::eventually([&] { return receivedSoFar.load() >= sent.size() / 4; }));
          stopping.request_stop();
          std::size_t reported = writer.join();
          std::string received = reader.join();
          received += readUpTo(pair.ends[0], sent.size() + 1);
          EXPECT_GE(received.size(), reported) << "bytes that writeAll reported sent never came";
          EXPECT_LE(received.size(), std::min(sent.size(), reported + chunk));
          EXPECT_TRUE(sent.compare(0, received.size(), received) == 0) << "the bytes came changed or out of order";
        },
        20);
  }
}

// A call that must not wait, a poll for what is there, made again and again
// on a descriptor that has nothing, then once more after something came: the
// calls before report that they must still wait, and the one after gets it,
// though no task ever waited on the descriptor and so nobody collected its
// readiness reports.  A stop already requested makes the same poll.
struct Polled {
  Ends pair;
  Ends pipe{Ends::pipe};
  BoundSocket listener{true};
  int client = -1;
  ~Polled() {
    if (client >= 0) {
      runtime::closeDescriptor(client);
    }
  }
};

using Clock = std::chrono::steady_clock;

// What keeps a poll from waiting.
struct Ending {
  Clock::time_point deadline;
  std::stop_token stop;
  bool stopped() const { return stop.stop_requested(); }
};

// Whether a poll got something, failing the test unless it either did or
// reported what kept it from waiting.
bool got(ssize_t result, const Ending& ending) {
  if (result >= 0) {
    return true;
  }
  EXPECT_EQ(ending.stopped() ? ECANCELED : ETIMEDOUT, runtime::lastError()) << std::strerror(runtime::lastError());
  return false;
}

bool readSome(int fd, const Ending& ending) {
  char buffer[16];
  return got(runtime::read(fd, buffer, sizeof buffer, ending.deadline, ending.stop), ending);
}

bool ready(runtime::Readiness readiness, const Ending& ending) {
  if (readiness != runtime::Readiness::ready) {
    EXPECT_EQ(ending.stopped() ? runtime::Readiness::stopped : runtime::Readiness::timedOut, readiness);
  }
  return readiness == runtime::Readiness::ready;
}

struct Polling {
  const char* name;
  void (*prepare)(Polled&);
  bool (*poll)(Polled&, const Ending&);
  void (*arrive)(Polled&);
  // A select picks either of a ready Stopped case and a ready descriptor,
  // and a zero timeout has no stop.
  bool deadlineOnly = false;
};

void nothingToPrepare(Polled&) {}
void bytesIntoPair(Polled& polled) { EXPECT_EQ(7, ::write(polled.pair.ends[1], "7 bytes", 7)); }
void bytesIntoPipe(Polled& polled) { EXPECT_EQ(7, ::write(polled.pipe.ends[1], "7 bytes", 7)); }

const Polling pollings[] = {
    {"read on a socket pair", nothingToPrepare,
     [](Polled& polled, const Ending& ending) { return readSome(polled.pair.ends[0], ending); }, bytesIntoPair},
    {"read on a pipe", nothingToPrepare,
     [](Polled& polled, const Ending& ending) { return readSome(polled.pipe.ends[0], ending); }, bytesIntoPipe},
    {"accept", nothingToPrepare,
     [](Polled& polled, const Ending& ending) {
       int connection = runtime::accept(polled.listener.fd, nullptr, nullptr, ending.deadline, ending.stop);
       if (connection >= 0) {
         runtime::closeDescriptor(connection);
       }
       return got(connection, ending);
     },
     [](Polled& polled) {
       polled.client = tcpSocket();
       sockaddr_in address = loopback(polled.listener.port);
       ::connect(polled.client, reinterpret_cast<sockaddr*>(&address), sizeof address);
       // Until the connection waits to be accepted, without the runtime.
       pollfd listening{polled.listener.fd, POLLIN, 0};
       EXPECT_EQ(1, ::poll(&listening, 1, 10'000)) << "no connection came";
     }},
    {"write on a full socket that is then drained", [](Polled& polled) { polled.pair.fill(polled.pair.ends[1]); },
     [](Polled& polled, const Ending& ending) {
       return got(runtime::write(polled.pair.ends[1], "x", 1, ending.deadline, ending.stop), ending);
     },
     [](Polled& polled) {
       char buffer[1 << 16];
       while (::read(polled.pair.ends[0], buffer, sizeof buffer) > 0) {
       }
     }},
    {"waitReadable", nothingToPrepare,
     [](Polled& polled, const Ending& ending) {
       return ready(runtime::waitReadable(polled.pipe.ends[0], ending.deadline, ending.stop), ending);
     },
     bytesIntoPipe},
    {"waitReadable for no time", nothingToPrepare,
     [](Polled& polled, const Ending& ending) {
       return ready(runtime::waitReadable(polled.pipe.ends[0], std::chrono::nanoseconds::zero()), ending);
     },
     bytesIntoPipe, true},
    {"select of Readable beside a Deadline", nothingToPrepare,
     [](Polled& polled, const Ending& ending) {
       runtime::Readable readable(polled.pipe.ends[0]);
       runtime::Deadline expiry(ending.deadline);
       return runtime::select(readable, expiry) == 0;
     },
     bytesIntoPipe, true},
};

TEST(Socket, APollWithADeadlinePastOrAStopGetsWhatIsThere) {
  enum class Stop { none, neverRequested, requested };
  struct Patience {
    const char* name;
    Clock::time_point (*deadline)();
    Stop stop = Stop::none;
  };
  auto past = [] { return runtime::now() - std::chrono::seconds(1); };
  const Patience patiences[] = {
      {"a deadline already past", past},
      {"a zero timeout", [] { return runtime::deadlineAfter(std::chrono::nanoseconds::zero()); }},
      {"a deadline already past and a stop never requested", past, Stop::neverRequested},
      {"a stop already requested", [] { return runtime::noDeadline; }, Stop::requested},
      {"a stop and a deadline already past", past, Stop::requested},
  };
  for (const Patience& patience : patiences) {
    for (const Polling& polling : pollings) {
      if (patience.stop != Stop::none && polling.deadlineOnly) {
        continue;
      }
      SCOPED_TRACE(std::string(polling.name) + " with " + patience.name);
      std::stop_source stopping;
      if (patience.stop == Stop::requested) {
        stopping.request_stop();
      }
      std::stop_token stop = patience.stop == Stop::none ? std::stop_token() : stopping.get_token();
      Polled polled;
      polling.prepare(polled);
      for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_FALSE(polling.poll(polled, {patience.deadline(), stop})) << "attempt " << attempt << " found something";
      }
      polling.arrive(polled);
      EXPECT_TRUE(polling.poll(polled, {patience.deadline(), stop})) << "what came was not seen";
    }
  }
}

// A write to a peer that has gone, in a process where SIGPIPE has its
// default action, which ends the process, and nothing has printed (print
// ignores SIGPIPE): the write fails with EPIPE, and leaves the signal's
// action, the thread's signal mask and its pending signals as they were.
struct VanishedPeer {
  Ends::Kind kind;
  bool writingAll;
  // The thread blocks SIGPIPE and has one pending already, which is not the
  // write's to take.
  bool signalPendingBefore;
};

// What the child found wrong, as its exit status, and what that says.
enum class BrokenPipe { none, noEPIPE, maskChanged, signalLeftPending, pendingSignalTaken, actionChanged, noSetup };
constexpr const char* brokenPipeFaults[] = {
    "",
    "the write did not fail with EPIPE",
    "the write changed the thread's signal mask",
    "the write left a SIGPIPE pending",
    "the write took the SIGPIPE that was pending before it",
    "the write changed SIGPIPE's action",
    "the child could not set up",
};

// In a child process, whose only thread is this one.
BrokenPipe writeToAVanishedPeer(const VanishedPeer& peer) {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(peer.signalPendingBefore ? SIG_BLOCK : SIG_UNBLOCK, &brokenPipe, nullptr);
  if (peer.signalPendingBefore) {
    pthread_kill(pthread_self(), SIGPIPE);
  }
  int ends[2];
  int made = peer.kind == Ends::socketPair ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends)
                                           : ::pipe2(ends, O_NONBLOCK);
  if (made != 0) {
    return BrokenPipe::noSetup;
  }
  ::close(ends[0]);
  ssize_t result = peer.writingAll ? runtime::writeAll(ends[1], "lost", 4) : runtime::write(ends[1], "lost", 4);
  if (result != -1 || runtime::lastError() != EPIPE) {
    return BrokenPipe::noEPIPE;
  }
  sigset_t mask;
  sigset_t pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  if ((sigismember(&mask, SIGPIPE) == 1) != peer.signalPendingBefore) {
    return BrokenPipe::maskChanged;
  }
  if ((sigismember(&pending, SIGPIPE) == 1) != peer.signalPendingBefore) {
    return peer.signalPendingBefore ? BrokenPipe::pendingSignalTaken : BrokenPipe::signalLeftPending;
  }
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  return action.sa_handler == SIG_DFL ? BrokenPipe::none : BrokenPipe::actionChanged;
}

TEST(Socket, AWriteToAVanishedPeerFailsWithEPIPEAndRaisesNoSignal) {
  for (Ends::Kind kind : {Ends::socketPair, Ends::pipe}) {
    for (bool writingAll : {false, true}) {
      for (bool signalPendingBefore : {false, true}) {
        SCOPED_TRACE(std::string(writingAll ? "writeAll" : "write") + " on a " + Ends::name(kind) +
                     (signalPendingBefore ? ", SIGPIPE blocked and pending before" : ""));
        pid_t child = ::fork();
        if (child == 0) {
          ::alarm(10);  // a child that hangs fails by name
          ::_exit(static_cast<int>(writeToAVanishedPeer({kind, writingAll, signalPendingBefore})));
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        if (WIFSIGNALED(status)) {
          ADD_FAILURE() << "the child was killed by signal " << WTERMSIG(status) << " (SIGPIPE is " << SIGPIPE
                        << ", SIGALRM " << SIGALRM << ")";
        } else {
          int found = WEXITSTATUS(status);
          EXPECT_EQ(0, found) << (found < static_cast<int>(std::size(brokenPipeFaults)) ? brokenPipeFaults[found]
                                                                                        : "an unknown status");
        }
      }
    }
  }
}

}  // namespace
