/*
 * Expands a format string into one buffer and writes it to file descriptor 1. writeFormatted()
 * gathers literal stretches and rendered arguments in a LineBuffer, and writeAll() sends them only
 * once the whole text is ready. An argument's kind, not the character after the percent sign,
 * decides how it is rendered.
 */
#include "runtime/print.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/src/write_raising_no_signal.hpp"

namespace runtime::detail {

namespace {

// Most lines fit on the stack; a longer one moves to the heap.
class LineBuffer {
 public:
  void append(std::string_view text) {
    if (heap_.empty() && used_ + text.size() <= sizeof stack_) {
      text.copy(stack_ + used_, text.size());
      used_ += text.size();
      return;
    }
    // An empty heap_ means the stack is still in use, so the first overflow carries the earlier
    // bytes over: 250 used plus 10 more puts all 260 on the heap.
    if (heap_.empty()) {
      heap_.assign(stack_, used_);
    }
    heap_.append(text);
  }
  std::string_view contents() const { return heap_.empty() ? std::string_view(stack_, used_) : heap_; }

 private:
  char stack_[256];
  std::size_t used_ = 0;
  std::string heap_;
};

std::string_view decimal(std::uint64_t magnitude, bool negative, char (&digits)[24]) {
  char* end = digits + sizeof digits;
  char* first = end;
  // Filled from the end backwards; testing last gives zero its one digit. Twenty digits and a sign
  // fit in 24.
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    *--first = '-';
  }
  return {first, static_cast<std::size_t>(end - first)};
}

std::string_view render(const FormatArgument& argument, char (&digits)[24]) {
  switch (argument.kind) {
    case FormatArgument::Kind::Signed: {
      bool negative = argument.signedValue < 0;
      // Negate in unsigned arithmetic so that the most negative value works.
      std::uint64_t magnitude = static_cast<std::uint64_t>(argument.signedValue);
      // For -5 the magnitude starts as 2^64 - 5, and complement plus one gives 5.
      return decimal(negative ? ~magnitude + 1 : magnitude, negative, digits);
    }
    case FormatArgument::Kind::Unsigned:
      return decimal(argument.unsignedValue, false, digits);
    case FormatArgument::Kind::Text:
      break;
  }
  return argument.text;
}

void writeAll(std::string_view bytes) {
  // A closed pipe must not kill the process: its write just fails.
  while (!bytes.empty()) {
    ssize_t written = writeRaisingNoSignal(1, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // Stopping on zero too keeps a write without progress from looping for ever.
    if (written <= 0) {
      return;
    }
    // A short write leaves a rest, which the next round sends.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeFormatted(std::string_view format, const FormatArgument* arguments, std::size_t count) {
  LineBuffer line;
  std::size_t next = 0;
  std::size_t literalStart = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    line.append(format.substr(literalStart, i - literalStart));
    ++i;
    if (format[i] == '%') {
      line.append("%");
    } else if (next < count) {
      // The rendered view may point into this array, so append() must copy it before the block
      // ends.
      char digits[24];
      line.append(render(arguments[next++], digits));
    }
    literalStart = i + 1;
  }
  line.append(format.substr(literalStart));
  writeAll(line.contents());
}

}  // namespace runtime::detail
