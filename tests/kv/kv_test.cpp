// The key-value example as its clients see it: a server process on a
// loopback port, driven over plain blocking sockets.  Replies are checked
// byte for byte against what the protocol's common server sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A bound on every wait, so that a server that stops answering fails the
// test by name.
constexpr auto patience = std::chrono::seconds(10 * CONC_TEST_SLOWNESS);

// The server, started with `arguments` on a port the system picks, which it
// prints on its first line; killed at the end unless it has exited.
class Server {
 public:
  explicit Server(std::vector<std::string> arguments = {}) {
    int output[2];
    if (::pipe(output) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], 1);
      ::close(output[0]);
      ::close(output[1]);
      std::vector<std::string> words{KV_SERVER, "--port", "0"};
      if (std::strlen(KV_EMULATOR) > 0) {
        words.insert(words.begin(), KV_EMULATOR);
      }
      words.insert(words.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& word : words) {
        argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output[1]);
    output_ = output[0];
    std::string line = readLine();
    // "listening on 127.0.0.1:PORT"
    std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      ADD_FAILURE() << "the server's first line: '" << line << "'";
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~Server() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
      ::close(output_);
    }
  }

  std::uint16_t port() const { return port_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status, or -1 if it has not exited within the bound.
  int waitForExit() {
    auto giveUp = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    return status;
  }

 private:
  std::string readLine() {
    std::string line;
    char c;
    while (waitReadable(output_) && ::read(output_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  static bool waitReadable(int fd) {
    pollfd descriptor{fd, POLLIN, 0};
    return ::poll(&descriptor, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::uint16_t port_ = 0;
  bool exited_ = false;
};

// One client connection, blocking, with every read bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Client() { ::close(fd_); }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Exactly `size` bytes, or fewer if the server closed or fell silent.
  std::string receive(std::size_t size) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size) {
      ssize_t count = readWithin(buffer, std::min(sizeof buffer, size - bytes.size()));
      if (count <= 0) {
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
  }
  // Up to and including the next line feed.
  std::string receiveLine() {
    std::string line;
    char byte;
    while (readWithin(&byte, 1) == 1) {
      line += byte;
      if (byte == '\n') {
        break;
      }
    }
    return line;
  }
  // Whether the server closed the connection (end of stream) within the bound.
  bool closedByServer() {
    char byte;
    return readWithin(&byte, 1) == 0;
  }

 private:
  ssize_t readWithin(char* buffer, std::size_t size) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
      return -1;
    }
    return ::read(fd_, buffer, size);
  }

  int fd_;
};

// A text and a count, then CRLF: "*3\r\n".  Appended piece by piece, as
// GCC 12 at -O3 takes a literal added to a std::string for an overlapping copy.
std::string counted(char kind, std::size_t count) {
  std::string bytes(1, kind);
  bytes.append(std::to_string(count)).append("\r\n");
  return bytes;
}

std::string command(std::initializer_list<std::string> words) {
  std::string bytes = counted('*', words.size());
  for (const std::string& word : words) {
    bytes.append(counted('$', word.size())).append(word).append("\r\n");
  }
  return bytes;
}

// Every command, in both encodings, sent as one write: the replies come in
// order, each as the common server words it.
TEST(KeyValue, APipelinedBatchGetsEveryReplyByteForByte) {
  Server server;
  Client client(server.port());
  const std::string requests =
      command({"PING"}) + command({"PING", "hi"}) + command({"ECHO", "a\r\nb"}) + command({"SET", "k", "v1"}) +
      command({"GET", "k"}) + command({"GET", "missing"}) + "EXISTS k missing k\r\n" + command({"INCR", "n"}) +
      "incr n\r\n" + command({"INCR", "k"}) + command({"DEL", "k", "n", "missing"}) + command({"GET", "k"}) +
      command({"get"}) + command({"NOSUCH", "x", "y"}) + command({"SET", "empty", ""}) + command({"GET", "empty"}) +
      "PING\r\n" + "SET q \"a b\\x41\\n\"\r\n" + command({"GET", "q"}) + "ECHO 'it\\'s'\r\n" + "PING\rhi\r\n" +
      command({"NOSUCH", "a\r\n+OK", std::string(200, 'b')});
  const std::string replies =
      "+PONG\r\n"
      "$2\r\nhi\r\n"
      "$4\r\na\r\nb\r\n"
      "+OK\r\n"
      "$2\r\nv1\r\n"
      "$-1\r\n"
      ":2\r\n"
      ":1\r\n"
      ":2\r\n"
      "-ERR value is not an integer or out of range\r\n"
      ":2\r\n"
      "$-1\r\n"
      "-ERR wrong number of arguments for 'get' command\r\n"
      "-ERR unknown command 'NOSUCH', with args beginning with: 'x' 'y' \r\n"
      "+OK\r\n"
      "$0\r\n\r\n"
      "+PONG\r\n"
      "+OK\r\n"
      "$5\r\na bA\n\r\n"
      "$4\r\nit's\r\n"
      "$2\r\nhi\r\n" +
      std::string("-ERR unknown command 'NOSUCH', with args beginning with: 'a  +OK' '")
          .append(119, 'b')
          .append("' \r\n");
  client.send(requests);
  EXPECT_EQ(client.receive(replies.size()), replies);
}

// The replies to whole requests go out while the next request is still
// coming: a client may wait for them before it sends the rest.
TEST(KeyValue, RepliesDoNotWaitForTheRestOfAPartRequest) {
  const std::string parts[] = {"PING\r\nPI", "PING\r\n*1\r\n", "PING\r\n*1\r\n$4\r\nPI"};
  Server server;
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    Client client(server.port());
    client.send(part);
    EXPECT_EQ(client.receive(7), "+PONG\r\n");
  }
}

// A request the protocol cannot read is answered on its connection, which
// then closes; other connections go on.
TEST(KeyValue, AProtocolErrorIsAnsweredAndClosesItsConnection) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"*x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*1\r\n+PING\r\n", "-ERR Protocol error: expected '$', got '+'\r\n"},
      {"*1\r\n\r\n", "-ERR Protocol error: expected '$', got ' '\r\n"},
      {"*1\r\n$-5\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"ECHO \"open\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
      {"ECHO \"shut\"x\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
      // As much as the server reads of a line, without its end.
      {std::string("*").append(64 * 1024 - 1, '1'), "-ERR Protocol error: too big mbulk count string\r\n"},
  };
  Server server;
  Client bystander(server.port());
  for (const Case& each : cases) {
    SCOPED_TRACE(each.request.substr(0, 32));
    Client client(server.port());
    client.send(each.request);
    EXPECT_EQ(client.receive(each.reply.size()), each.reply);
    EXPECT_TRUE(client.closedByServer());
  }
  bystander.send(command({"PING"}));
  EXPECT_EQ(bystander.receive(7), "+PONG\r\n");
}

// Many clients increment one key at once, each waiting for every reply:
// no increment is lost or counted twice.
TEST(KeyValue, RacingIncrementsCountEveryOne) {
  constexpr int clients = 20;
  const int increments = 500 / CONC_TEST_SLOWNESS;
  Server server;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client client(server.port());
      for (int n = 0; n < increments; ++n) {
        client.send(command({"INCR", "counter"}));
        std::string reply = client.receiveLine();
        if (reply.size() < 4 || reply[0] != ':') {
          ADD_FAILURE() << "reply to INCR: '" << reply << "'";
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  Client client(server.port());
  client.send(command({"GET", "counter"}));
  const std::string total = std::to_string(clients * increments);
  const std::string expected = counted('$', total.size()).append(total).append("\r\n");
  EXPECT_EQ(client.receive(expected.size()), expected);
}

// A connection that sends nothing for the idle timeout is closed; one that
// keeps talking is not, even one whose request takes longer than that.
TEST(KeyValue, AnIdleConnectionIsClosed) {
  Server server({"--idle-timeout-ms", "300"});
  Client idle(server.port());
  Client busy(server.port());
  Client slow(server.port());
  const std::string trickled = "PING\r\n";
  for (char byte : trickled) {
    std::this_thread::sleep_for(100ms);
    busy.send(command({"PING"}));
    ASSERT_EQ(busy.receive(7), "+PONG\r\n");
    slow.send(std::string(1, byte));
  }
  EXPECT_EQ(slow.receive(7), "+PONG\r\n");
  EXPECT_TRUE(idle.closedByServer());
  busy.send(command({"PING"}));
  EXPECT_EQ(busy.receive(7), "+PONG\r\n");
}

// SIGTERM or SIGINT: every request the server has received is answered, the
// connections close, and the server exits with status 0.
TEST(KeyValue, ShutdownAnswersWhatItReadAndExitsCleanly) {
  if (!KV_SIGNALS_FROM_OUTSIDE) {
    GTEST_SKIP() << "this build cannot take a signal from another process (tests/kv/CMakeLists.txt)";
  }
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    Server server;
    Client quiet(server.port());
    Client talking(server.port());
    std::string requests;
    std::string replies;
    for (int i = 0; i < 100; ++i) {
      requests += command({"INCR", "n"});
      replies += counted(':', static_cast<std::size_t>(i) + 1);
    }
    talking.send(requests);
    // Once the first reply is back the server has read at least that far;
    // what it received but not yet read is answered too.
    std::string first = talking.receive(4);
    server.signal(number);
    EXPECT_EQ(first + talking.receive(replies.size() - first.size()), replies);
    EXPECT_TRUE(talking.closedByServer());
    EXPECT_TRUE(quiet.closedByServer());
    int status = server.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
