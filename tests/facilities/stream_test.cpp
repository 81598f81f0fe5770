// Buffered reading and writing over a socket pair: lines, delimited fields
// and exact reads whatever the chunks the bytes come in, the reader's bound,
// the end of the stream, and what a stop leaves in either buffer.
#include "runtime/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/join_handle.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using runtime::ReadStatus;

struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends)); }
  ~Pair() {
    for (int end : ends) {
      if (end >= 0) {
        runtime::closeDescriptor(end);
      }
    }
  }
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

// One call on the reader and what it must give.
struct Step {
  enum Kind { line, until, exactly } kind;
  std::size_t size = 0;  // of an exact read
  ReadStatus status = ReadStatus::complete;
  std::string bytes;
  int error = 0;
};

struct Script {
  const char* name;
  std::string input;
  std::size_t chunk;  // the writer's, with a pause between chunks
  std::size_t bound;
  std::vector<Step> steps;
};

Step line(std::string bytes, ReadStatus status = ReadStatus::complete) { return {Step::line, 0, status, bytes}; }
Step until(std::string bytes, ReadStatus status = ReadStatus::complete) { return {Step::until, 0, status, bytes}; }
Step exactly(std::size_t size, std::string bytes, ReadStatus status = ReadStatus::complete) {
  return {Step::exactly, size, status, bytes};
}
const Step ended{Step::line, 0, ReadStatus::ended, ""};

TEST(Stream, ReadsGiveWhatTheyAskForWhateverTheChunks) {
  const std::string long1000 = pattern(1000);
  const Script scripts[] = {
      {"lines ending in CRLF and LF, the last without its end",
       "PING\r\nSET k v\n\nlast",
       3,
       64,
       {line("PING"), line("SET k v"), line(""), line("last", ReadStatus::truncated), ended}},
      {"a lone CR stays in the line", "a\rb\r\n", 1, 64, {line("a\rb"), ended}},
      {"delimiters split across reads",
       "ab;cdef;;x",
       2,
       64,
       {until("ab;"), until("cdef;"), until(";"), until("x", ReadStatus::truncated), ended}},
      {"a counted value after its header",
       "$5\r\nhello\r\n+OK\r\n",
       4,
       64,
       {line("$5"), exactly(7, "hello\r\n"), line("+OK"), ended}},
      {"an exact read larger than the bound",
       long1000 + "\ntail\n",
       7,
       16,
       {exactly(1000, long1000), line(""), line("tail"), ended}},
      {"a line that fits the bound exactly", "1234567\n", 3, 8, {line("1234567"), ended}},
      {"a line longer than the bound", "123456789\n", 3, 8, {{Step::line, 0, ReadStatus::failed, "", EMSGSIZE}}},
      {"a field too long for the bound leaves its bytes to a read for another delimiter",
       "a\nbcdefgh;",
       3,
       8,
       {{Step::until, 0, ReadStatus::failed, "", EMSGSIZE}, line("a"), until("bcdefgh;"), ended}},
      {"the stream ends in an exact read", "abc", 2, 64, {exactly(5, "abc", ReadStatus::truncated), ended}},
      {"the stream ends at once", "", 1, 64, {ended, exactly(3, "", ReadStatus::ended)}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    facilities::forEachSchedule(
        [&] {
          Pair pair;
          runtime::JoinHandle<void> writer = runtime::start([&] {
            for (std::size_t at = 0; at < script.input.size(); at += script.chunk) {
              std::size_t size = std::min(script.chunk, script.input.size() - at);
              EXPECT_EQ(static_cast<ssize_t>(size), runtime::writeAll(pair.ends[1], script.input.data() + at, size));
              runtime::yield();
            }
            runtime::closeDescriptor(std::exchange(pair.ends[1], -1));
          });
          runtime::BufferedReader reader(pair.ends[0], script.bound);
          for (const Step& step : script.steps) {
            std::string into(step.size, '\0');
            runtime::ReadResult result = step.kind == Step::line    ? reader.readLine()
                                         : step.kind == Step::until ? reader.readUntil(';')
                                                                    : reader.readExactly(into.data(), into.size());
            EXPECT_EQ(step.status, result.status) << "reading " << step.bytes;
            EXPECT_EQ(step.bytes, std::string(result.bytes));
            EXPECT_EQ(step.error, result.error);
            if (step.kind == Step::exactly && result.status == ReadStatus::complete) {
              EXPECT_EQ(into.data(), result.bytes.data());
            }
          }
          writer.join();
        },
        20);
  }
}

// An exact read of more than a small bound reads into the caller's memory
// at once, not through the reader's buffer a bound at a time: what follows
// the bytes asked for stays in the socket.
TEST(Stream, AnExactReadPastASmallBoundGoesStraightToTheCaller) {
  Pair pair;
  const std::string value = pattern(1000);
  ASSERT_EQ(1005, runtime::writeAll(pair.ends[1], (value + "tail\n").data(), 1005));
  runtime::BufferedReader reader(pair.ends[0], 16);
  std::string into(value.size(), '\0');
  EXPECT_EQ(ReadStatus::complete, reader.readExactly(into.data(), into.size()).status);
  EXPECT_EQ(value, into);
  EXPECT_EQ(0u, reader.bufferedSize());
  EXPECT_EQ("tail", std::string(reader.readLine().bytes));
}

// A stop ends a read that waits, and the bytes of the line it waited to
// finish stay in the reader for the next read.
TEST(Stream, AStopEndsAReadAndKeepsWhatCame) {
  facilities::forEachSchedule(
      [] {
        Pair pair;
        runtime::BufferedReader reader(pair.ends[0]);
        std::stop_source stopping;
        runtime::JoinHandle<runtime::ReadResult> waiting =
            runtime::start([&] { return reader.readLine(runtime::noDeadline, stopping.get_token()); });
        EXPECT_EQ(4, ::write(pair.ends[1], "part", 4));
        facilities::giveEveryChance();
        stopping.request_stop();
        runtime::ReadResult stopped = waiting.join();
        EXPECT_EQ(ReadStatus::failed, stopped.status);
        EXPECT_EQ(ECANCELED, stopped.error);
        EXPECT_EQ(5, ::write(pair.ends[1], "ial\r\n", 5));
        runtime::ReadResult line = reader.readLine(runtime::noDeadline, stopping.get_token());
        EXPECT_EQ(ReadStatus::complete, line.status);
        EXPECT_EQ("partial", line.bytes);
        // Nothing there and a deadline already past.
        runtime::ReadResult late = reader.readLine(runtime::now());
        EXPECT_EQ(ETIMEDOUT, late.error);
      },
      20);
}

// Bytes the peer has received so far, without waiting.
std::string receivedSoFar(int fd) {
  std::string received;
  char buffer[4096];
  ssize_t count;
  while ((count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

TEST(Stream, TheWriterHoldsBytesUntilFlushOrItsBound) {
  Pair pair;
  runtime::BufferedWriter writer(pair.ends[1], 8);
  EXPECT_EQ(0, writer.append("abcd"));
  EXPECT_EQ(0, writer.append("efgh"));
  EXPECT_EQ("", receivedSoFar(pair.ends[0])) << "the writer wrote before its bound";
  EXPECT_EQ(0, writer.append("ij"));  // past the bound: what was held goes first
  EXPECT_EQ("abcdefgh", receivedSoFar(pair.ends[0]));
  EXPECT_EQ(2u, writer.bufferedSize());
  const std::string large = pattern(20);  // more than the bound goes straight out, after what is held
  EXPECT_EQ(0, writer.append(large));
  EXPECT_EQ("ij" + large, receivedSoFar(pair.ends[0]));
  EXPECT_EQ(0u, writer.bufferedSize());
  EXPECT_EQ(0, writer.append("end"));
  EXPECT_EQ(0, writer.flush());
  EXPECT_EQ("end", receivedSoFar(pair.ends[0]));
}

// A flush that a stop ends on a full socket keeps what it did not send, and
// the next flush sends it: the peer gets every byte once, in order.
TEST(Stream, AStopEndsAFlushAndKeepsWhatDidNotGo) {
  facilities::forEachSchedule(
      [] {
        Pair pair;
        const std::string sent = pattern(1 << 20);  // more than the socket holds
        runtime::BufferedWriter writer(pair.ends[1], sent.size());
        EXPECT_EQ(0, writer.append(sent));
        std::stop_source stopping;
        runtime::JoinHandle<int> flushing = runtime::start(
            [&] { return writer.flush(runtime::noDeadline, stopping.get_token()) == 0 ? 0 : runtime::lastError(); });
        facilities::giveEveryChance();
        stopping.request_stop();
        EXPECT_EQ(ECANCELED, flushing.join());
        EXPECT_GT(writer.bufferedSize(), 0u);
        std::string received = receivedSoFar(pair.ends[0]);
        EXPECT_EQ(sent.size(), received.size() + writer.bufferedSize());
        runtime::JoinHandle<int> rest = runtime::start([&] { return writer.flush(); });
        runtime::BufferedReader reader(pair.ends[0]);
        std::string tail(sent.size() - received.size(), '\0');
        EXPECT_EQ(ReadStatus::complete, reader.readExactly(tail.data(), tail.size()).status);
        EXPECT_EQ(0, rest.join());
        EXPECT_TRUE(received + tail == sent) << "the bytes came changed or out of order";
      },
      10);
}

}  // namespace
