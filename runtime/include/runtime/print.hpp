#pragma once
// print(format, arguments...) formats one line and writes it to standard
// output in a single write, the moment it is formatted: nothing is held back
// across calls, and nothing ever goes to standard error.
//
// The format is checked against the arguments at compile time: "%d" takes an
// integer of any width (decimal, a leading '-' when negative), "%s" takes
// text (anything that converts to std::string_view), "%%" is a percent sign.
// An argument of any other type stops the compile at a call of
// printTakesIntegersAndTextNot<T>, which names the type; a format that does
// not match its arguments, at formatDoesNotMatchArguments; a literal
// nullptr stops it as such a type.  A null character pointer for "%s" is a
// fault that ends the process.
// Write errors are ignored, a closed output and a device that refuses the
// bytes (such as /dev/full) included: output is never a reason for the
// program to stop.  A closed output raises no SIGPIPE that the program could
// see, and the signal's action stays what the program set.  A blocking
// output that takes no more (a pipe nobody reads) blocks the calling thread,
// and with it its worker, until it does.
//
//   runtime::print("workers=%d  counter=%d\n", 8, counter.load());

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "fault.hpp"

namespace runtime {

namespace detail {

struct FormatArgument {
  enum class Kind : char { Signed = 'd', Unsigned = 'u', Text = 's' };
  Kind kind;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  std::string_view text;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// A literal nullptr converts too, as a null character pointer, and names
// no text at all.
template <class T>
concept Text = std::convertible_to<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <class T>
FormatArgument toFormatArgument(const T& value) {
  if constexpr (Integer<T> && std::is_signed_v<T>) {
    return {FormatArgument::Kind::Signed, value, 0, {}};
  } else if constexpr (Integer<T>) {
    return {FormatArgument::Kind::Unsigned, 0, value, {}};
  } else {
    static_assert(Text<T>, "print takes integers and text");
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) {
        fault("print of a null string");  // it names no text, not an empty one
      }
    }
    return {FormatArgument::Kind::Text, 0, 0, std::string_view(value)};
  }
}

// The conversion character each argument needs: 'd' or 's'.
template <class T>
consteval char conversionFor() {
  return Integer<T> ? 'd' : 's';
}

consteval bool formatMatches(std::string_view format, std::initializer_list<char> conversions) {
  const char* next = conversions.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    if (++i == format.size()) {
      return false;
    }
    if (format[i] == '%') {
      continue;
    }
    if (next == conversions.end() || format[i] != *next++) {
      return false;
    }
  }
  return next == conversions.end();
}

// Not constexpr, so that a call in a constant expression stops the compile;
// the compiler's message names the function, and for the second one the
// argument's type.
void formatDoesNotMatchArguments();
template <class T>
void printTakesIntegersAndTextNot();

template <class T>
consteval void requirePrintable() {
  if constexpr (!Integer<T> && !Text<T>) {
    printTakesIntegersAndTextNot<T>();
  }
}

void writeFormatted(std::string_view format, const FormatArgument* arguments, std::size_t count);

}  // namespace detail

template <class... Arguments>
class Format {
 public:
  template <class Literal>
  requires std::convertible_to<const Literal&, std::string_view>
  consteval Format(const Literal& text) : text_(text) {  // NOLINT: implicit by design, like std::format_string
    (detail::requirePrintable<Arguments>(), ...);
    if (!detail::formatMatches(text_, {detail::conversionFor<Arguments>()...})) {
      detail::formatDoesNotMatchArguments();
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Arguments>
void print(Format<std::type_identity_t<Arguments>...> format, const Arguments&... arguments) {
  if constexpr (sizeof...(Arguments) == 0) {
    detail::writeFormatted(format.text(), nullptr, 0);
  } else {
    const detail::FormatArgument converted[] = {detail::toFormatArgument(arguments)...};
    detail::writeFormatted(format.text(), converted, sizeof...(Arguments));
  }
}

}  // namespace runtime
