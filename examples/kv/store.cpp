#include "store.hpp"

#include <algorithm>
#include <bitset>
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
  // An error is one line: a line end in its text (from a peer's words) would
  // end it early and send the rest as replies of their own.  The common
  // server writes spaces in their place.
  std::size_t start = reply.size();
  reply += text;
  std::replace_if(
      reply.begin() + static_cast<std::ptrdiff_t>(start), reply.end(), [](char c) { return c == '\r' || c == '\n'; },
      ' ');
  reply += "\r\n";
}

namespace {

// The decimal digits of `value` into `digits`, which has room for any; where they end.
char* formatDecimal(long long value, char (&digits)[24]) {
  return std::to_chars(digits, digits + sizeof digits, value).ptr;
}

void appendDecimal(std::string& reply, long long value) {
  char digits[24];
  reply.append(digits, formatDecimal(value, digits));
}

}  // namespace

void appendInteger(std::string& reply, long long value) {
  reply += ':';
  appendDecimal(reply, value);
  reply += "\r\n";
}

void appendBulk(std::string& reply, std::string_view bytes) {
  reply += '$';
  appendDecimal(reply, static_cast<long long>(bytes.size()));
  reply += "\r\n";
  reply += bytes;
  reply += "\r\n";
}

void appendNull(std::string& reply) { reply += "$-1\r\n"; }

namespace {

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), lowerCase);
  return lower;
}

// Whether `word` is the command `name` (lower case), in any case; as it is
// asked once per command, without making a lowered copy.
bool named(std::string_view word, std::string_view name) {
  return word.size() == name.size() &&
         std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) { return lowerCase(a) == b; });
}

// The common server's wording, with the command's name as it knows it.
void wrongArity(std::string& reply, std::string_view name) {
  appendError(reply, "ERR wrong number of arguments for '" + lowered(name) + "' command");
}

// The words quoted as the common server quotes them: the name and the
// arguments together each cut to 128 bytes, so that the error stays short
// whatever a peer sends, and each word only up to a NUL, as that server
// prints them as C strings.
void unknownCommand(std::string& reply, std::span<const std::string> words) {
  constexpr std::size_t quotedLimit = 128;
  auto quoted = [](const std::string& word, std::size_t limit) {
    return std::string_view(word.c_str()).substr(0, limit);
  };
  std::string arguments;
  for (std::size_t i = 1; i < words.size() && arguments.size() < quotedLimit; ++i) {
    std::string_view argument = quoted(words[i], quotedLimit - arguments.size());
    arguments.append("'").append(argument).append("' ");
  }
  std::string text = "ERR unknown command '";
  text.append(quoted(words[0], quotedLimit)).append("', with args beginning with: ").append(arguments);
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

Store::Shard& Store::shardOf(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % shardCount]; }

long long Store::removeOrCount(std::span<const std::string> keys, bool removing) {
  // Every shard involved at once, locked in the one order, so that two such
  // commands never wait for each other.
  std::bitset<shardCount> involved;
  for (const std::string& key : keys) {
    involved.set(static_cast<std::size_t>(&shardOf(key) - shards_.data()));
  }
  auto forInvolved = [&](auto act) {
    for (std::size_t i = 0; i < shardCount; ++i) {
      if (involved.test(i)) {
        act(shards_[i].mutex);
      }
    }
  };
  forInvolved([](std::mutex& mutex) { mutex.lock(); });
  long long count = 0;
  for (const std::string& key : keys) {
    auto& values = shardOf(key).values;
    count += removing ? static_cast<long long>(values.erase(key)) : values.count(key) > 0;
  }
  forInvolved([](std::mutex& mutex) { mutex.unlock(); });
  return count;
}

After Store::run(std::span<const std::string> words, std::string& reply) {
  if (words.empty()) {
    return After::carryOn;  // an empty inline line: the common server ignores it
  }
  const std::string_view name = words[0];
  const std::size_t arguments = words.size() - 1;
  auto arity = [&](bool fits) {
    if (!fits) {
      wrongArity(reply, name);
    }
    return fits;
  };
  if (named(name, "ping")) {
    if (arity(arguments <= 1)) {
      arguments == 0 ? appendSimple(reply, "PONG") : appendBulk(reply, words[1]);
    }
  } else if (named(name, "echo")) {
    if (arity(arguments == 1)) {
      appendBulk(reply, words[1]);
    }
  } else if (named(name, "set")) {
    if (arity(arguments >= 2)) {
      if (arguments > 2) {
        appendError(reply, "ERR syntax error");  // no options: a plain SET only
      } else {
        Shard& shard = shardOf(words[1]);
        std::lock_guard lock(shard.mutex);
        shard.values.insert_or_assign(words[1], words[2]);
        appendSimple(reply, "OK");
      }
    }
  } else if (named(name, "get")) {
    if (arity(arguments == 1)) {
      Shard& shard = shardOf(words[1]);
      std::lock_guard lock(shard.mutex);
      auto found = shard.values.find(words[1]);
      found == shard.values.end() ? appendNull(reply) : appendBulk(reply, found->second);
    }
  } else if (bool removing = named(name, "del"); removing || named(name, "exists")) {
    if (arity(arguments >= 1)) {
      appendInteger(reply, removeOrCount(words.subspan(1), removing));
    }
  } else if (named(name, "incr")) {
    if (arity(arguments == 1)) {
      Shard& shard = shardOf(words[1]);
      std::lock_guard lock(shard.mutex);
      std::string& value = shard.values.try_emplace(words[1], "0").first->second;
      long long number = 0;
      if (!parseInteger(value, number)) {
        appendError(reply, "ERR value is not an integer or out of range");
      } else if (number == std::numeric_limits<long long>::max()) {
        appendError(reply, "ERR increment or decrement would overflow");
      } else {
        char digits[24];
        value.assign(digits, formatDecimal(++number, digits));
        appendInteger(reply, number);
      }
    }
  } else if (named(name, "config") && arguments >= 1 && named(words[1], "get")) {
    reply += "*0\r\n";  // no settings to show: load generators ask, and go on
  } else if (named(name, "quit")) {
    appendSimple(reply, "OK");
    return After::close;
  } else {
    unknownCommand(reply, words);
  }
  return After::carryOn;
}

}  // namespace kv
