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
#include <string>
#include <utility>
#include <vector>

#include "runtime/deadline.hpp"
#include "runtime/descriptor.hpp"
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
// closed under it, or its deadline passes.
using Call = std::function<ssize_t(std::chrono::steady_clock::time_point deadline)>;

struct Waiting {
  const char* name;
  // Sets up `call` so that it must wait on the descriptor whose slot it
  // returns, one of `pair`'s or `listener`'s; the call keeps the number, so
  // that the test may empty the slot meanwhile.
  int& (*prepare)(Ends& pair, BoundSocket& listener, Call& call);
};

const Waiting waitingCalls[] = {
    {"read",
     [](Ends& pair, BoundSocket&, Call& call) -> int& {
       call = [fd = pair.ends[0]](std::chrono::steady_clock::time_point deadline) {
         char buffer[8];
         return runtime::read(fd, buffer, sizeof buffer, deadline);
       };
       return pair.ends[0];
     }},
    {"write on a full socket",
     [](Ends& pair, BoundSocket&, Call& call) -> int& {
       pair.fill(pair.ends[1]);
       call = [fd = pair.ends[1]](std::chrono::steady_clock::time_point deadline) {
         return runtime::write(fd, "x", 1, deadline);
       };
       return pair.ends[1];
     }},
    {"accept",
     [](Ends&, BoundSocket& listener, Call& call) -> int& {
       call = [fd = listener.fd](std::chrono::steady_clock::time_point deadline) {
         return static_cast<ssize_t>(runtime::accept(fd, nullptr, nullptr, deadline));
       };
       return listener.fd;
     }},
};

TEST(Socket, ClosedWhileWaitingFailsWithEBADF) {
  // The runtime opens descriptors of its own at the first wait on one.  Open
  // before the test closes a descriptor, they cannot take its number just
  // before a waiter that has not yet parked uses it: that waiter then finds
  // it closed, and fails with EBADF all the same.
  {
    Ends pair;
    char byte;
    EXPECT_EQ(-1, runtime::read(pair.ends[0], &byte, 1, runtime::deadlineAfter(milliseconds(10))));
  }
  for (const Waiting& waiting : waitingCalls) {
    SCOPED_TRACE(waiting.name);
    facilities::forEachSchedule(
        [&] {
          Ends pair;
          BoundSocket listener(true);
          Call call;
          int& fd = waiting.prepare(pair, listener, call);
          runtime::JoinHandle<int> waiter = runtime::start([&] {
            ssize_t result = call(runtime::noDeadline);
            return result == -1 ? runtime::lastError() : 0;
          });
          facilities::giveEveryChance();
          EXPECT_FALSE(waiter.finished());
          runtime::closeDescriptor(std::exchange(fd, -1));
          EXPECT_EQ(EBADF, waiter.join());
        },
        20);
  }
}

TEST(Socket, DeadlinePassesWithETIMEDOUT) {
  for (const Waiting& waiting : waitingCalls) {
    SCOPED_TRACE(waiting.name);
    Ends pair;
    BoundSocket listener(true);
    Call call;
    waiting.prepare(pair, listener, call);
    auto deadline = runtime::deadlineAfter(milliseconds(20));
    EXPECT_EQ(-1, call(deadline));
    EXPECT_EQ(ETIMEDOUT, runtime::lastError());
    EXPECT_GE(runtime::now(), deadline);
  }
}

// A call that must not wait, a poll for what is there, made again and again
// on a descriptor that has nothing, then once more after something came: the
// calls before report that they must still wait, and the one after gets it,
// though no task ever waited on the descriptor and so nobody collected its
// readiness reports.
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

// Whether a poll got something, failing the test unless it either did or
// reported ETIMEDOUT.
bool got(ssize_t result) {
  if (result >= 0) {
    return true;
  }
  EXPECT_EQ(ETIMEDOUT, runtime::lastError()) << std::strerror(runtime::lastError());
  return false;
}

bool readSome(int fd, Clock::time_point deadline) {
  char buffer[16];
  return got(runtime::read(fd, buffer, sizeof buffer, deadline));
}

bool ready(runtime::Readiness readiness) {
  EXPECT_NE(runtime::Readiness::closed, readiness);
  return readiness == runtime::Readiness::ready;
}

struct Polling {
  const char* name;
  void (*prepare)(Polled&);
  bool (*poll)(Polled&, Clock::time_point deadline);
  void (*arrive)(Polled&);
};

void nothingToPrepare(Polled&) {}
void bytesIntoPair(Polled& polled) { EXPECT_EQ(7, ::write(polled.pair.ends[1], "7 bytes", 7)); }
void bytesIntoPipe(Polled& polled) { EXPECT_EQ(7, ::write(polled.pipe.ends[1], "7 bytes", 7)); }

const Polling pollings[] = {
    {"read on a socket pair", nothingToPrepare,
     [](Polled& polled, Clock::time_point deadline) { return readSome(polled.pair.ends[0], deadline); }, bytesIntoPair},
    {"read on a pipe", nothingToPrepare,
     [](Polled& polled, Clock::time_point deadline) { return readSome(polled.pipe.ends[0], deadline); }, bytesIntoPipe},
    {"accept", nothingToPrepare,
     [](Polled& polled, Clock::time_point deadline) {
       int connection = runtime::accept(polled.listener.fd, nullptr, nullptr, deadline);
       if (connection >= 0) {
         runtime::closeDescriptor(connection);
       }
       return got(connection);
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
     [](Polled& polled, Clock::time_point deadline) {
       return got(runtime::write(polled.pair.ends[1], "x", 1, deadline));
     },
     [](Polled& polled) {
       char buffer[1 << 16];
       while (::read(polled.pair.ends[0], buffer, sizeof buffer) > 0) {
       }
     }},
    {"waitReadable", nothingToPrepare,
     [](Polled& polled, Clock::time_point deadline) {
       return ready(runtime::waitReadable(polled.pipe.ends[0], deadline));
     },
     bytesIntoPipe},
    {"waitReadable for no time", nothingToPrepare,
     [](Polled& polled, Clock::time_point) {
       return ready(runtime::waitReadable(polled.pipe.ends[0], std::chrono::nanoseconds::zero()));
     },
     bytesIntoPipe},
    {"select of Readable beside a Deadline", nothingToPrepare,
     [](Polled& polled, Clock::time_point deadline) {
       runtime::Readable readable(polled.pipe.ends[0]);
       runtime::Deadline expiry(deadline);
       return runtime::select(readable, expiry) == 0;
     },
     bytesIntoPipe},
};

TEST(Socket, APollWithADeadlinePastGetsWhatIsThere) {
  struct Patience {
    const char* name;
    Clock::time_point (*deadline)();
  };
  const Patience patiences[] = {
      {"a deadline already past", [] { return runtime::now() - std::chrono::seconds(1); }},
      {"a zero timeout", [] { return runtime::deadlineAfter(std::chrono::nanoseconds::zero()); }},
  };
  for (const Patience& patience : patiences) {
    for (const Polling& polling : pollings) {
      SCOPED_TRACE(std::string(polling.name) + " with " + patience.name);
      Polled polled;
      polling.prepare(polled);
      for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_FALSE(polling.poll(polled, patience.deadline())) << "attempt " << attempt << " found something";
      }
      polling.arrive(polled);
      EXPECT_TRUE(polling.poll(polled, patience.deadline())) << "what came was not seen";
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
