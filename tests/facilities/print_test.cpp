// print: the exact text of each conversion, one write per line, nothing on
// standard error, and output errors ignored.
#include "runtime/print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

// Sends what is written to a file descriptor into a pipe, drained by a
// thread of its own so that no amount of output can fill the pipe.
class Capture {
 public:
  explicit Capture(int descriptor) : descriptor_(descriptor) {
    std::fflush(nullptr);
    int ends[2];
    EXPECT_EQ(0, ::pipe(ends));
    saved_ = ::dup(descriptor_);
    ::dup2(ends[1], descriptor_);
    ::close(ends[1]);
    reader_ = std::thread([this, readEnd = ends[0]] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0) {
        text_.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(readEnd);
    });
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { finish(); }

  // Puts the descriptor back and returns everything written meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, descriptor_);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int descriptor_;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

std::string printed(const std::function<void()>& printing) {
  Capture standardOutput(1);
  printing();
  return standardOutput.finish();
}

struct Case {
  const char* name;
  std::function<void()> printing;
  std::string expected;
};

std::string longText(std::size_t length) { return std::string(length, 'x'); }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"Literal", [] { runtime::print("plain text\n"); }, "plain text\n"},
      {"Empty", [] { runtime::print(""); }, ""},
      {"Zero", [] { runtime::print("%d\n", 0); }, "0\n"},
      {"Positive", [] { runtime::print("%d", 12345); }, "12345"},
      {"Negative", [] { runtime::print("%d", -1); }, "-1"},
      {"NegativeWithDigits", [] { runtime::print("[%d]", -907); }, "[-907]"},
      {"Int64Max", [] { runtime::print("%d", std::numeric_limits<std::int64_t>::max()); }, "9223372036854775807"},
      {"Int64Min", [] { runtime::print("%d", std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
      {"Int32Min", [] { runtime::print("%d", std::numeric_limits<std::int32_t>::min()); }, "-2147483648"},
      {"Int8Min", [] { runtime::print("%d", std::numeric_limits<std::int8_t>::min()); }, "-128"},
      {"Uint64Max", [] { runtime::print("%d", std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {"UnsignedByte", [] { runtime::print("%d", static_cast<unsigned char>(255)); }, "255"},
      {"Short", [] { runtime::print("%d", static_cast<short>(-32768)); }, "-32768"},
      {"Percent", [] { runtime::print("%%"); }, "%"},
      {"PercentsAroundNumbers", [] { runtime::print("100%% of %d%%\n", 7); }, "100% of 7%\n"},
      {"TextFromLiteral", [] { runtime::print("%s!", "hello"); }, "hello!"},
      {"TextFromString", [] { runtime::print("<%s>", std::string("a string")); }, "<a string>"},
      {"TextFromView", [] { runtime::print("<%s>", std::string_view("a view")); }, "<a view>"},
      {"EmptyText", [] { runtime::print("<%s>", ""); }, "<>"},
      {"TextIsNotAFormat", [] { runtime::print("%s", "%d %s %%"); }, "%d %s %%"},
      {"Mixed", [] { runtime::print("workers=%d  counter=%d (%s)\n", 8, std::int64_t{-80000}, "want"); },
       "workers=8  counter=-80000 (want)\n"},
      {"LineLongerThanTheStackBuffer", [] { runtime::print("%s|%d|%s\n", longText(300), -1, longText(5000)); },
       longText(300) + "|-1|" + longText(5000) + "\n"},
  };
  return all;
}

class PrintCase : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Conversions, PrintCase, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

TEST_P(PrintCase, WritesExactlyTheFormattedText) {
  const Case& tested = cases()[GetParam()];
  EXPECT_EQ(tested.expected, printed(tested.printing));
}

TEST(Print, WritesNothingToStandardError) {
  Capture standardError(2);
  std::string output = printed([] {
    for (const Case& tested : cases()) {
      tested.printing();
    }
  });
  EXPECT_EQ("", standardError.finish());
  EXPECT_FALSE(output.empty());
}

// Lines printed by many tasks at once must each arrive whole: a line split
// over several writes could be cut by another task's line.
TEST(Print, EachLineArrivesWholeWhenTasksPrintAtOnce) {
  constexpr int tasks = 8;
  constexpr int linesPerTask = 200;
  const std::string filler = longText(150);
  std::string output = printed([&] {
    auto finished = std::make_shared<runtime::WaitGroup>();
    finished->add(tasks);
    for (int task = 0; task < tasks; ++task) {
      runtime::start([finished, task, &filler] {
        for (int line = 0; line < linesPerTask; ++line) {
          runtime::print("task=%d %s line=%d\n", task, filler, line);
          if (line % 16 == 0) {
            runtime::yield();
          }
        }
        finished->done();
      });
    }
    finished->wait();
  });
  std::set<std::string> expected;
  for (int task = 0; task < tasks; ++task) {
    for (int line = 0; line < linesPerTask; ++line) {
      expected.insert("task=" + std::to_string(task) + " " + filler + " line=" + std::to_string(line));
    }
  }
  std::istringstream lines(output);
  std::string line;
  int malformed = 0;
  while (std::getline(lines, line)) {
    malformed += expected.erase(line) == 1 ? 0 : 1;
  }
  EXPECT_EQ(0, malformed);
  EXPECT_TRUE(expected.empty()) << expected.size() << " lines missing";
}

// Standard output goes to a pipe whose reader has gone, until this is
// destroyed, whatever the test points it at meanwhile.
class OutputToNobody {
 public:
  OutputToNobody() {
    std::fflush(nullptr);
    saved_ = ::dup(1);
    int ends[2];
    EXPECT_EQ(0, ::pipe(ends));
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
  }
  OutputToNobody(const OutputToNobody&) = delete;
  OutputToNobody& operator=(const OutputToNobody&) = delete;
  ~OutputToNobody() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A reader that has gone away must not end the process (no SIGPIPE death),
// and neither must a full device.
TEST(Print, OutputErrorsAreIgnored) {
  OutputToNobody nobody;
  runtime::print("to nobody %d\n", 1);
  int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    ::dup2(full, 1);
    ::close(full);
    runtime::print("to a full device %s\n", longText(10000));
  }
  ::close(1);
  runtime::print("to a closed descriptor\n");
  SUCCEED();
}

std::atomic<int> brokenPipesHandled{0};
void countBrokenPipe(int) { brokenPipesHandled.fetch_add(1); }

// A write to a reader that has gone raises no SIGPIPE the program could see,
// and leaves the signal's action as the program set it, whatever a print
// before found there: its default kills the process, a handler would run.
TEST(Print, AClosedOutputLeavesTheActionOfSigpipeAlone) {
  struct Case {
    const char* name;
    void (*action)(int);
  };
  for (const Case& theCase : {Case{"its default", SIG_DFL}, Case{"a handler", countBrokenPipe}}) {
    SCOPED_TRACE(theCase.name);
    runtime::print("");  // a print before, which must not have set an action either
    struct sigaction before {};
    ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &before));
    struct sigaction action {};
    action.sa_handler = theCase.action;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &action, nullptr));
    brokenPipesHandled.store(0);
    {
      OutputToNobody nobody;
      runtime::print("to nobody %d\n", 1);
    }
    struct sigaction after {};
    ::sigaction(SIGPIPE, &before, &after);
    EXPECT_EQ(theCase.action, after.sa_handler);
    EXPECT_EQ(0, brokenPipesHandled.load());
  }
}

// However long, a line leaves in one write: one written in pieces could be
// cut by another task's line.  A packet socket keeps the boundaries of writes
// that a pipe would merge.
TEST(Print, ALongLineLeavesInOneWrite) {
  for (std::size_t length : {std::size_t{10000}, std::size_t{100000}}) {
    SCOPED_TRACE("a line of " + std::to_string(length) + " bytes");
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends));
    int room = 1 << 20;  // the kernel caps it, still far above the longest line
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::fflush(nullptr);
    int saved = ::dup(1);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    runtime::print("%s\n", longText(length - 1));
    ::dup2(saved, 1);
    ::close(saved);
    std::vector<char> received(length + 1);
    EXPECT_EQ(static_cast<ssize_t>(length), ::recv(ends[0], received.data(), received.size(), MSG_DONTWAIT))
        << "the first write carried only part of the line";
    EXPECT_EQ(0, ::recv(ends[0], received.data(), received.size(), MSG_DONTWAIT)) << "more than one write";
    ::close(ends[0]);
  }
}

}  // namespace
