// Linked into ordinary builds: tasks run in parallel on worker threads, and
// nothing is read from the environment.
#include <cstdint>

namespace runtime {

bool explorationRequestedAtStart(std::uint64_t& /*seed*/) { return false; }

}  // namespace runtime
