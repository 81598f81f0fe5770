#pragma once
// Buffered reading and writing over a descriptor, for protocols made of
// lines, delimited fields and counted bytes.
//
// BufferedReader reads through socket.hpp's read(): each call parks the
// calling task (not its worker) while the descriptor has nothing, and wakes
// when bytes come, the stream ends, the descriptor is closed through
// closeDescriptor(), the call's deadline passes or its stop is requested.
// One deadline covers every read a call makes.  A call returns a ReadResult:
//   complete   `bytes` holds what was asked for;
//   ended      the stream ended before a byte of it came: `bytes` is empty;
//   truncated  the stream ended partway (a line without its end, fewer than
//              the n bytes asked): `bytes` holds what came, and the next call
//              says `ended`;
//   failed     `error` says why: ETIMEDOUT (the deadline), ECANCELED (the
//              stop), EMSGSIZE (no delimiter within the reader's bound), or
//              the errno of the read that failed (EBADF once closed).
// readUntil(delimiter) gives the bytes up to and including the delimiter;
// readLine() the bytes before the line's end, LF or CRLF, without it (a CR
// anywhere else is part of the line).  Their `bytes` point into the reader's
// buffer and stay valid until the next call on the reader.  readExactly(into,
// n) fills the caller's `into` with n bytes, however many that is, and its
// `bytes` point there.
//
// A peer cannot make the reader grow without limit: the buffer starts small
// and grows up to the bound given at construction (64 KiB unless said
// otherwise), and a line or delimited field that does not fit fails with
// EMSGSIZE (what is buffered stays so: the stream is out of step, and the
// caller had best answer and close).  An exact read of more than the bound
// reads into the caller's memory directly.
//
// A deadline or stop loses no byte: a failed readUntil or readLine keeps
// every byte it read in the buffer, for the next call, and a failed
// readExactly has moved the bytes it got into `into`, `bytes` saying how
// many.  As with the socket calls, a stop or deadline is looked at only where
// a read would wait, so bytes that are there are always taken.
//
// BufferedWriter gathers bytes and writes them through socket.hpp's write():
// append() copies bytes into the buffer, and flush() writes what is buffered,
// parking the calling task while the descriptor has no room, until every
// byte has gone, or the deadline passes (ETIMEDOUT) or stop is requested
// (ECANCELED).  Once the buffer would pass its bound (64 KiB unless said
// otherwise), append() flushes first, and bytes of more than the bound go
// straight from the caller's memory.  Both return 0, or -1 with the reason
// in lastError() (socket.hpp).  A flush that fails keeps the bytes it did not
// send in the buffer, for the next flush; so does an append that fails, which
// takes all of its bytes whatever happens: nothing appended is lost, though
// after such a failure the buffer may hold more than its bound until a flush
// succeeds.
//
// Neither closes its descriptor, and each is for one task at a time.
//
//   runtime::BufferedReader in(connection);
//   runtime::BufferedWriter out(connection);
//   for (runtime::ReadResult line; (line = in.readLine(deadline, stop)).status == runtime::ReadStatus::complete;) {
//     out.append(line.bytes.data(), line.bytes.size());
//     if (in.bufferedSize() == 0 && out.flush(deadline, stop) < 0) {  // nothing more to answer at once
//       break;
//     }
//   }

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "descriptor.hpp"

namespace runtime {

enum class ReadStatus { complete, ended, truncated, failed };

struct ReadResult {
  ReadStatus status = ReadStatus::ended;
  std::string_view bytes;
  int error = 0;  // with `failed` only
};

class BufferedReader {
 public:
  static constexpr std::size_t defaultBound = 64 * 1024;

  explicit BufferedReader(int fd, std::size_t bound = defaultBound);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  ReadResult readUntil(char delimiter, std::chrono::steady_clock::time_point deadline = noDeadline,
                       const std::stop_token& stop = {});
  ReadResult readLine(std::chrono::steady_clock::time_point deadline = noDeadline, const std::stop_token& stop = {});
  ReadResult readExactly(void* into, std::size_t size, std::chrono::steady_clock::time_point deadline = noDeadline,
                         const std::stop_token& stop = {});

  // Bytes read from the descriptor that no call has returned yet: a server
  // that answers pipelined requests flushes once this is 0.
  std::size_t bufferedSize() const { return end_ - start_; }
  // Those bytes, left in place: a server can tell whether a whole request
  // is there, or whether reading one would wait for the peer.  Valid until
  // the next call on the reader.
  std::string_view buffered() const { return {storage_.get() + start_, end_ - start_}; }

 private:
  // Reads once more into the buffer, growing or compacting it first if it is
  // full; false with `failure` filled if the read failed or the stream ended.
  bool fill(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop, ReadResult& failure);

  int fd_;
  std::size_t bound_;
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // of the bytes not yet returned
  std::size_t end_ = 0;      // of the bytes read
  std::size_t scanned_ = 0;  // from start_: holds no scannedFor_
  char scannedFor_ = '\n';   // the delimiter last looked for
  bool ended_ = false;       // the stream has ended
};

class BufferedWriter {
 public:
  static constexpr std::size_t defaultBound = 64 * 1024;

  explicit BufferedWriter(int fd, std::size_t bound = defaultBound);

  int append(const void* bytes, std::size_t size, std::chrono::steady_clock::time_point deadline = noDeadline,
             const std::stop_token& stop = {});
  int append(std::string_view bytes, std::chrono::steady_clock::time_point deadline = noDeadline,
             const std::stop_token& stop = {}) {
    return append(bytes.data(), bytes.size(), deadline, stop);
  }
  int flush(std::chrono::steady_clock::time_point deadline = noDeadline, const std::stop_token& stop = {});

  std::size_t bufferedSize() const { return buffer_.size(); }

 private:
  int fd_;
  std::size_t bound_;
  std::string buffer_;
};

}  // namespace runtime
