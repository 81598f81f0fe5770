#include "runtime/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/socket.hpp"
#include "runtime/src/set_error.hpp"

namespace runtime {

namespace {

// Small enough for a connection that sends short requests, which is most.
constexpr std::size_t firstCapacity = 4096;

ReadResult failedWith(int error) { return {ReadStatus::failed, {}, error}; }

}  // namespace

BufferedReader::BufferedReader(int fd, std::size_t bound) : fd_(fd), bound_(std::max<std::size_t>(bound, 1)) {}

bool BufferedReader::fill(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                          ReadResult& failure) {
  if (ended_) {
    failure = {};
    return false;
  }
  // Once everything read has been returned, the whole buffer is room again,
  // with no byte to move: left where it was, a pipelined peer's batches
  // crept to the buffer's end, and every few batches one was read in two.
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  }
  if (end_ == capacity_) {
    std::size_t held = end_ - start_;
    if (held == bound_) {
      failure = failedWith(EMSGSIZE);
      return false;
    }
    // Grown while what is held takes half of it or more, so that a long line
    // is not read a few bytes at a time into the room a compaction left.
    if (held * 2 >= capacity_ && capacity_ < bound_) {
      std::size_t capacity = std::min(bound_, std::max(firstCapacity, capacity_ * 2));
      auto storage = std::make_unique_for_overwrite<char[]>(capacity);
      std::copy_n(storage_.get() + start_, held, storage.get());
      storage_ = std::move(storage);
      capacity_ = capacity;
    } else {
      std::memmove(storage_.get(), storage_.get() + start_, held);
    }
    start_ = 0;
    end_ = held;
  }
  ssize_t count = read(fd_, storage_.get() + end_, capacity_ - end_, deadline, stop);
  if (count > 0) {
    end_ += static_cast<std::size_t>(count);
    return true;
  }
  if (count == 0) {
    ended_ = true;
    failure = {};
  } else {
    failure = failedWith(lastError());
  }
  return false;
}

ReadResult BufferedReader::readUntil(char delimiter, std::chrono::steady_clock::time_point deadline,
                                     const std::stop_token& stop) {
  // A call that failed left what it scanned for its own delimiter, which
  // may not be this one.
  if (delimiter != scannedFor_) {
    scannedFor_ = delimiter;
    scanned_ = 0;
  }
  for (;;) {
    const char* begin = storage_.get() + start_;
    std::size_t held = end_ - start_;
    if (held > scanned_) {
      if (const void* found = std::memchr(begin + scanned_, delimiter, held - scanned_)) {
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - begin) + 1;
        start_ += length;
        scanned_ = 0;
        return {ReadStatus::complete, {begin, length}};
      }
      scanned_ = held;
    }
    ReadResult failure;
    if (!fill(deadline, stop, failure)) {
      if (failure.status == ReadStatus::ended && held > 0) {
        start_ = end_;
        scanned_ = 0;
        return {ReadStatus::truncated, {storage_.get() + end_ - held, held}};
      }
      return failure;
    }
  }
}

ReadResult BufferedReader::readLine(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  ReadResult line = readUntil('\n', deadline, stop);
  if (line.status == ReadStatus::complete) {
    line.bytes.remove_suffix(line.bytes.size() >= 2 && line.bytes[line.bytes.size() - 2] == '\r' ? 2 : 1);
  }
  return line;
}

ReadResult BufferedReader::readExactly(void* into, std::size_t size, std::chrono::steady_clock::time_point deadline,
                                       const std::stop_token& stop) {
  char* out = static_cast<char*>(into);
  std::size_t got = 0;
  for (;;) {
    std::size_t taken = std::min(size - got, end_ - start_);
    std::copy_n(storage_.get() + start_, taken, out + got);
    start_ += taken;
    scanned_ = 0;
    got += taken;
    if (got == size) {
      return {ReadStatus::complete, {out, size}};
    }
    ReadResult failure;
    // What the buffer could not hold goes straight to the caller; the rest
    // is read into the buffer, with whatever comes after it.  A buffer not
    // yet grown will hold firstCapacity, or the bound if that is less.
    if (std::size_t left = size - got; !ended_ && left >= std::max(capacity_, std::min(firstCapacity, bound_))) {
      ssize_t count = read(fd_, out + got, left, deadline, stop);
      if (count > 0) {
        got += static_cast<std::size_t>(count);
        continue;
      }
      ended_ = count == 0;
      failure = ended_ ? ReadResult{} : failedWith(lastError());
    } else if (fill(deadline, stop, failure)) {
      continue;
    }
    if (failure.status == ReadStatus::ended && got > 0) {
      failure.status = ReadStatus::truncated;
    }
    failure.bytes = {out, got};
    return failure;
  }
}

BufferedWriter::BufferedWriter(int fd, std::size_t bound) : fd_(fd), bound_(bound) {}

namespace {

// How many of the bytes went before a write failed, if one did.
std::size_t send(int fd, const char* bytes, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 const std::stop_token& stop) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t count = write(fd, bytes + sent, size - sent, deadline, stop);
    if (count < 0) {
      break;
    }
    sent += static_cast<std::size_t>(count);
  }
  return sent;
}

}  // namespace

int BufferedWriter::flush(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::size_t sent = send(fd_, buffer_.data(), buffer_.size(), deadline, stop);
  if (sent == buffer_.size()) {
    buffer_.clear();
    return 0;
  }
  int error = lastError();
  buffer_.erase(0, sent);
  detail::setError(error);
  return -1;
}

int BufferedWriter::append(const void* bytes, std::size_t size, std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& stop) {
  const char* data = static_cast<const char*>(bytes);
  if (buffer_.size() + size <= bound_) {
    buffer_.append(data, size);
    return 0;
  }
  std::size_t sent = 0;
  if (buffer_.empty() || flush(deadline, stop) == 0) {
    if (size <= bound_) {
      buffer_.append(data, size);
      return 0;
    }
    sent = send(fd_, data, size, deadline, stop);
    if (sent == size) {
      return 0;
    }
  }
  int error = lastError();
  buffer_.append(data + sent, size - sent);
  detail::setError(error);
  return -1;
}

}  // namespace runtime
