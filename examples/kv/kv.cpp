// A key-value server that speaks the protocol of the common one (RESP2):
// PING, ECHO, SET, GET, DEL, INCR, EXISTS, in pipelined requests or as
// inline commands, a task per connection.
//
//   kv --port N [--idle-timeout-ms M] [--workers W]
//
// It listens on 127.0.0.1 at port N (0: one the system picks), says so on
// its first line ("listening on 127.0.0.1:6379"), and serves until SIGINT or
// SIGTERM: then it stops accepting, answers every request it has read, closes
// each connection, and exits with status 0.  A connection that sends nothing
// for the idle timeout (300 s unless said) is closed, within two if it fell
// silent within a request; a request the protocol cannot read is answered
// with the common server's error on its connection, which then closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <runtime/listener.hpp>
#include <runtime/print.hpp>
#include <runtime/signals.hpp>
#include <runtime/sleep.hpp>
#include <runtime/socket.hpp>
#include <runtime/stream.hpp>
#include <runtime/task_group.hpp>
#include <runtime/workers.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = -1;
  std::chrono::milliseconds idleTimeout{300'000};
  int workers = 0;  // one per processor
};

// The most arguments and the longest argument a request may have, as the
// common server allows; memory grows only with the bytes a peer sends.
constexpr long long argumentLimit = 1024 * 1024;
constexpr long long bulkLimit = 512LL * 1024 * 1024;
// Replies gathered beyond this go out before the next request is read.
constexpr std::size_t replyBatchLimit = 64 * 1024;
// How long a peer that does not read its replies may hold up the shutdown.
constexpr std::chrono::seconds replyPatience(10);

// The idle timeout's and the reply patience's deadlines, taken for every
// read and every batch of replies, need no precision finer than a few
// milliseconds: the coarse clock (the time of the kernel's last tick, on the
// same timeline as now()'s) costs a fifth of a precise reading.  Moved on by
// one tick, so that a deadline never comes early.
Clock::time_point coarseDeadlineAfter(std::chrono::milliseconds timeout) {
  static const std::chrono::nanoseconds tick = [] {
    timespec resolution{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
  }();
  timespec coarse{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
  Clock::time_point now{std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec) + tick};
  // Saturated at the clock's end, as runtime::deadlineAfter() does.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// What reading one request came to.
enum class Request { read, none, gone };

// A request's words.  The strings outlive each request, so that one of the
// same shape as the last (as most are) reuses their memory; but not a large
// value's, which would stay taken for as long as the connection lasts.
struct Words {
  std::vector<std::string> storage;
  std::size_t count = 0;

  static constexpr std::size_t keptCapacity = 64 * 1024;

  std::string& next() {
    if (count == storage.size()) {
      storage.emplace_back();
    }
    std::string& word = storage[count++];
    if (word.capacity() > keptCapacity) {
      word = std::string();
    }
    word.clear();
    return word;
  }
  std::span<const std::string> view() const { return {storage.data(), count}; }
};

// Blanks as the common server's inline commands know them: C's isspace(),
// whatever the locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
    return (c | 0x20) - 'a' + 10;
  }
  return -1;
}

// What a backslash and `c` stand for in double quotes.
char escapedByte(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'a':
      return '\a';
    default:
      return c;
  }
}

// An inline command's words, split as the common server splits them: apart
// by blanks, a word may end in a part in double quotes (with \n \r \t \b \a,
// \xHH, and \ before any other byte for that byte) or in single quotes
// (with \' for a quote), which a blank or the line's end must follow.  The
// line ends at a NUL, as that server reads it as a C string.  False if a
// quote is left open or is not followed so.
bool splitInline(std::string_view line, Words& words) {
  line = line.substr(0, line.find('\0'));
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && isBlank(line[at])) {
      ++at;
    }
    if (at == line.size()) {
      return true;
    }
    std::string& word = words.next();
    // Only these end a word outside quotes: a \v or \f is part of it.
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r' && line[at] != '"' &&
           line[at] != '\'') {
      word += line[at++];
    }
    if (at == line.size() || (line[at] != '"' && line[at] != '\'')) {
      continue;
    }
    const char quote = line[at++];
    for (;;) {
      if (at == line.size()) {
        return false;
      }
      char c = line[at++];
      if (c == quote) {
        break;
      }
      if (c == '\\' && at < line.size()) {
        if (quote == '"' && line[at] == 'x' && at + 2 < line.size() && hexDigitValue(line[at + 1]) >= 0 &&
            hexDigitValue(line[at + 2]) >= 0) {
          word += static_cast<char>(hexDigitValue(line[at + 1]) * 16 + hexDigitValue(line[at + 2]));
          at += 3;
          continue;
        }
        if (quote == '"') {
          word += escapedByte(line[at++]);
          continue;
        }
        if (line[at] == '\'') {
          word += line[at++];
          continue;
        }
      }
      word += c;
    }
    if (at < line.size() && !isBlank(line[at])) {
      return false;
    }
  }
}

// The request in `words`; or none (an empty one, to skip); or gone: the
// connection ended, fell idle, failed, or shutdown came while it waited, with
// a protocol error's reply appended to `reply` if that was why.
//
// The idle timeout counts from the last bytes that came, not from the start
// of the request: a peer that sends a long request slowly is not idle.  So a
// read whose deadline passes after bytes came is made again, with a deadline
// one timeout from then: a peer that falls silent is closed within two
// timeouts.  One deadline serves the whole request until then, as a clock
// reading for each of its lines would cost a request more than its parsing.
Request readRequest(runtime::BufferedReader& in, Words& words, std::chrono::milliseconds idleTimeout,
                    const std::stop_token& stop, std::string& reply) {
  words.count = 0;
  auto protocolError = [&](std::string_view what) {
    kv::appendError(reply, std::string("ERR Protocol error: ") + std::string(what));
    return Request::gone;
  };
  auto timedOut = [](const runtime::ReadResult& result) {
    return result.status == runtime::ReadStatus::failed && result.error == ETIMEDOUT;
  };
  Clock::time_point deadline = coarseDeadlineAfter(idleTimeout);
  auto readLine = [&] {
    for (;;) {
      std::size_t had = in.bufferedSize();
      runtime::ReadResult line = in.readLine(deadline, stop);
      if (!timedOut(line) || in.bufferedSize() == had) {
        return line;
      }
      deadline = coarseDeadlineAfter(idleTimeout);
    }
  };
  auto readExactly = [&](char* into, std::size_t size) {
    for (;;) {
      runtime::ReadResult part = in.readExactly(into, size, deadline, stop);
      if (!timedOut(part) || part.bytes.empty()) {
        return part.status == runtime::ReadStatus::complete;
      }
      into += part.bytes.size();
      size -= part.bytes.size();
      deadline = coarseDeadlineAfter(idleTimeout);
    }
  };
  runtime::ReadResult line = readLine();
  if (line.status == runtime::ReadStatus::failed && line.error == EMSGSIZE) {
    // What did not fit is still buffered, and says which of the two it was.
    return protocolError(in.buffered()[0] == '*' ? "too big mbulk count string" : "too big inline request");
  }
  if (line.status != runtime::ReadStatus::complete) {
    return Request::gone;
  }
  if (line.bytes.empty() || line.bytes[0] != '*') {
    if (!splitInline(line.bytes, words)) {
      return protocolError("unbalanced quotes in request");
    }
    return words.count == 0 ? Request::none : Request::read;
  }
  long long count = 0;
  if (!kv::parseInteger(line.bytes.substr(1), count) || count > argumentLimit) {
    return protocolError("invalid multibulk length");
  }
  for (long long i = 0; i < count; ++i) {
    runtime::ReadResult header = readLine();
    if (header.status != runtime::ReadStatus::complete) {
      return header.status == runtime::ReadStatus::failed && header.error == EMSGSIZE
                 ? protocolError("too big bulk count string")
                 : Request::gone;
    }
    if (header.bytes.empty() || header.bytes[0] != '$') {
      // An empty line's first byte is its end, which the error shows as a space.
      return protocolError("expected '$', got '" + std::string(1, header.bytes.empty() ? '\r' : header.bytes[0]) + "'");
    }
    long long size = 0;
    if (!kv::parseInteger(header.bytes.substr(1), size) || size < 0 || size > bulkLimit) {
      return protocolError("invalid bulk length");
    }
    // In pieces, so that a length announced is not memory taken before its
    // bytes come.
    std::string& word = words.next();
    while (word.size() < static_cast<std::size_t>(size) + 2) {
      std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(size) + 2 - word.size(), 64 * 1024);
      std::size_t had = word.size();
      word.resize(had + piece);
      if (!readExactly(word.data() + had, piece)) {
        return Request::gone;
      }
    }
    word.resize(static_cast<std::size_t>(size));  // the CRLF after the bytes, skipped as the common server does
  }
  return words.count == 0 ? Request::none : Request::read;
}

// Whether `bytes` begin with a whole request, so that reading it waits for
// nothing; one the protocol refuses counts, as its error is answered at once.
bool holdsWholeRequest(std::string_view bytes) {
  auto line = [&](std::size_t at, std::string_view& text) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) {
      return std::string_view::npos;
    }
    text = bytes.substr(at, end - at);
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    return end + 1;
  };
  std::string_view text;
  std::size_t at = line(0, text);
  if (at == std::string_view::npos) {
    return false;
  }
  long long count = 0;
  if (text.empty() || text[0] != '*' || !kv::parseInteger(text.substr(1), count) || count > argumentLimit) {
    return true;
  }
  for (long long i = 0; i < count; ++i) {
    at = line(at, text);
    long long size = 0;
    if (at == std::string_view::npos) {
      return false;
    }
    if (text.empty() || text[0] != '$' || !kv::parseInteger(text.substr(1), size) || size < 0 || size > bulkLimit) {
      return true;
    }
    at += static_cast<std::size_t>(size) + 2;
    if (at > bytes.size()) {
      return false;
    }
  }
  return true;
}

void serve(int connection, kv::Store& store, const Options& options, const std::stop_token& stop) {
  // A client waits for each batch of replies before it sends more, so
  // Nagle's algorithm would only hold the second part of a batch back.
  int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  runtime::BufferedReader in(connection);
  runtime::BufferedWriter out(connection);
  Words words;
  std::string reply;
  for (;;) {
    Request request = readRequest(in, words, options.idleTimeout, stop, reply);
    kv::After after = request == Request::read ? store.run(words.view(), reply) : kv::After::carryOn;
    bool last = request == Request::gone || after == kv::After::close;
    // Replies go out together once no whole request that came with them is
    // left to answer: reading on would wait for the peer, which may be
    // waiting for them.  So many go out at once that a peer that never reads
    // holds up only so much; the shutdown waits for them only so long.
    if (last || in.bufferedSize() == 0 || reply.size() >= replyBatchLimit || !holdsWholeRequest(in.buffered())) {
      if (out.append(reply) < 0 || out.flush(coarseDeadlineAfter(replyPatience)) < 0) {
        break;
      }
      reply.clear();
    }
    if (last) {
      break;
    }
  }
  runtime::closeDescriptor(connection);
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    char* end = nullptr;
    long value = std::strtol(argv[i + 1], &end, 10);
    if (*end != '\0' || value < 0) {
      return false;
    }
    if (name == "--port" && value <= 65535) {
      options.port = static_cast<int>(value);
    } else if (name == "--idle-timeout-ms") {
      options.idleTimeout = std::chrono::milliseconds(value);
    } else if (name == "--workers" && value >= 1) {
      options.workers = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.port >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: kv --port N [--idle-timeout-ms M] [--workers W]\n");
    return 2;
  }
  if (options.workers > 0) {
    runtime::setWorkerCount(options.workers);
  }
  runtime::Signals shutdown{SIGINT, SIGTERM};
  const std::stop_token stop = shutdown.stopToken();
  int listener = runtime::listen("127.0.0.1", static_cast<std::uint16_t>(options.port));
  if (listener < 0) {
    std::fprintf(stderr, "kv: listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(runtime::lastError()));
    return 1;
  }
  runtime::print("listening on 127.0.0.1:%d\n", runtime::localPort(listener));
  kv::Store store;
  runtime::TaskGroup connections;
  for (;;) {
    int connection = runtime::accept(listener, nullptr, nullptr, stop);
    if (connection >= 0) {
      connections.start([&store, &options, &stop, connection] { serve(connection, store, options, stop); });
    } else if (runtime::lastError() == ECANCELED) {
      break;
    } else if (runtime::lastError() == EMFILE || runtime::lastError() == ENFILE) {
      // Out of descriptors: connections that end free some.
      runtime::sleepFor(std::chrono::milliseconds(10), stop);
    }
  }
  runtime::closeDescriptor(listener);
  connections.wait();
  return 0;
}
