#include "store.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

namespace kv {

void appendSimple(std::string& reply, std::string_view text) {
  reply += '+';
  reply += text;
  reply += "\r\n";
}

void appendError(std::string& reply, std::string_view text) {
  reply += '-';
  reply += text;
  reply += "\r\n";
}

void appendInteger(std::string& reply, long long value) {
  reply += ':';
  reply += std::to_string(value);
  reply += "\r\n";
}

void appendBulk(std::string& reply, std::string_view bytes) {
  reply += '$';
  reply += std::to_string(bytes.size());
  reply += "\r\n";
  reply += bytes;
  reply += "\r\n";
}

void appendNull(std::string& reply) { reply += "$-1\r\n"; }

namespace {

std::string lowered(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The common server's wording, with the command's name as it knows it.
void wrongArity(std::string& reply, std::string_view name) {
  appendError(reply, "ERR wrong number of arguments for '" + lowered(name) + "' command");
}

void unknownCommand(std::string& reply, std::span<const std::string> words) {
  std::string text = "ERR unknown command '" + words[0] + "', with args beginning with: ";
  for (std::size_t i = 1; i < words.size(); ++i) {
    text += "'" + words[i] + "' ";
  }
  appendError(reply, text);
}

}  // namespace

// A whole decimal number that fits in 64 bits, as INCR accepts it: no sign
// but a leading minus, no spaces, no leading zeros but a lone 0.
bool parseInteger(std::string_view text, long long& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0') ||
      (text.size() > 1 && text[0] == '-' && text[1] == '0') || text == "-") {
    return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

After Store::run(std::span<const std::string> words, std::string& reply) {
  if (words.empty()) {
    return After::carryOn;  // an empty inline line: the common server ignores it
  }
  const std::string name = lowered(words[0]);
  const std::size_t arguments = words.size() - 1;
  auto arity = [&](bool fits) {
    if (!fits) {
      wrongArity(reply, name);
    }
    return fits;
  };
  if (name == "ping") {
    if (arity(arguments <= 1)) {
      arguments == 0 ? appendSimple(reply, "PONG") : appendBulk(reply, words[1]);
    }
  } else if (name == "echo") {
    if (arity(arguments == 1)) {
      appendBulk(reply, words[1]);
    }
  } else if (name == "set") {
    if (arity(arguments >= 2)) {
      if (arguments > 2) {
        appendError(reply, "ERR syntax error");  // no options: a plain SET only
      } else {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(words[1], words[2]);
        appendSimple(reply, "OK");
      }
    }
  } else if (name == "get") {
    if (arity(arguments == 1)) {
      std::lock_guard lock(mutex_);
      auto found = values_.find(words[1]);
      found == values_.end() ? appendNull(reply) : appendBulk(reply, found->second);
    }
  } else if (name == "del" || name == "exists") {
    if (arity(arguments >= 1)) {
      long long count = 0;
      std::lock_guard lock(mutex_);
      for (std::size_t i = 1; i < words.size(); ++i) {
        count += name == "del" ? static_cast<long long>(values_.erase(words[i])) : values_.count(words[i]) > 0;
      }
      appendInteger(reply, count);
    }
  } else if (name == "incr") {
    if (arity(arguments == 1)) {
      std::lock_guard lock(mutex_);
      std::string& value = values_.try_emplace(words[1], "0").first->second;
      long long number = 0;
      if (!parseInteger(value, number)) {
        appendError(reply, "ERR value is not an integer or out of range");
      } else if (number == std::numeric_limits<long long>::max()) {
        appendError(reply, "ERR increment or decrement would overflow");
      } else {
        value = std::to_string(++number);
        appendInteger(reply, number);
      }
    }
  } else if (name == "config" && arguments >= 1 && lowered(words[1]) == "get") {
    reply += "*0\r\n";  // no settings to show: load generators ask, and go on
  } else if (name == "quit") {
    appendSimple(reply, "OK");
    return After::close;
  } else {
    unknownCommand(reply, words);
  }
  return After::carryOn;
}

}  // namespace kv
