#pragma once
// The key-value server's data and commands, apart from the network: a
// request is its words, and what it gets back is appended to the reply in
// the protocol's own encoding, byte for byte as the common server writes it.
//
// Every command takes the store's one lock for the few instructions it needs,
// never across a wait, so a task that runs a command never parks inside it
// and INCR from many connections counts every increment.
//
//   Store store;
//   std::string reply;
//   store.run({"SET", "greeting", "hello"}, reply);  // "+OK\r\n"
//   store.run({"GET", "greeting"}, reply);           // "$5\r\nhello\r\n"

#include <cstddef>
#include <runtime/mutex.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

// What the connection does after the reply: go on, or close once it is sent.
enum class After { carryOn, close };

class Store {
 public:
  After run(std::span<const std::string> words, std::string& reply);

 private:
  runtime::Mutex mutex_;
  std::unordered_map<std::string, std::string> values_;
};

// Replies in the protocol's encoding.
void appendSimple(std::string& reply, std::string_view text);  // +text
void appendError(std::string& reply, std::string_view text);   // -text
void appendInteger(std::string& reply, long long value);       // :value
void appendBulk(std::string& reply, std::string_view bytes);   // $length bytes
void appendNull(std::string& reply);                           // $-1

// A whole decimal number that fits in 64 bits, as the protocol writes one:
// a leading minus at most, no spaces, no leading zeros but a lone 0.
bool parseInteger(std::string_view text, long long& value);

}  // namespace kv
