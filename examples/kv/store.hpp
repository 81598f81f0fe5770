#pragma once
// The key-value server's data and commands, apart from the network: a
// request is its words, and what it gets back is appended to the reply in
// the protocol's own encoding, byte for byte as the common server writes it.
//
// The keys are spread over shards, each with a lock of its own, so that
// commands on different keys from tasks on different workers seldom wait for
// each other.  A command holds the locks of its keys' shards for the few
// instructions it needs and never across a wait, so INCR from many
// connections counts every increment, and DEL and EXISTS of several keys are
// one step, as in the common server.
//
// The locks are std::mutex, not runtime::Mutex: held this briefly and never
// across a wait, as mutex.hpp allows, a contender that blocks its worker for
// a moment costs less than one that parks, which costs more than the
// command itself (with 50 clients on one key on all workers, the parking
// lock gave a third of the throughput).
//
//   Store store;
//   std::string reply;
//   store.run({"SET", "greeting", "hello"}, reply);  // "+OK\r\n"
//   store.run({"GET", "greeting"}, reply);           // "$5\r\nhello\r\n"

#include <array>
#include <cstddef>
#include <mutex>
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
  // Apart from its neighbours' cache lines, so that the locks of two shards
  // do not contend through the memory they share.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> values;
  };
  static constexpr std::size_t shardCount = 64;

  Shard& shardOf(std::string_view key);
  // DEL or EXISTS over `keys`: how many there were.
  long long removeOrCount(std::span<const std::string> keys, bool removing);

  std::array<Shard, shardCount> shards_;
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
