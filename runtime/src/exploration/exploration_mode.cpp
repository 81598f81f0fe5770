// Linked into test builds that explore schedules: the seed comes from the
// environment.
#include <cstdint>
#include <cstdlib>

namespace runtime {

bool explorationRequestedAtStart(std::uint64_t& seed) {
  const char* text = std::getenv("CONC_SEED");
  seed = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return true;
}

}  // namespace runtime
