#pragma once
// Schedule exploration, for tests only.  A test build linked with the
// exploration layer (runtime-exploration, whose loop the scheduler reaches
// through exploration_hooks.hpp) runs every task on the main thread and, at
// every point where a task could be switched, lets a seeded random choice
// pick which runnable task goes next: uniformly for even seeds, by random
// task priorities with a few random priority changes for odd ones
// (priority_schedule.hpp), so any run of many seeds tries both.  Sleeps pass
// in virtual time.  The seed comes from the CONC_SEED environment variable at
// start (0 when unset) and can be changed with reseed(); the same seed
// replays the same run.  When every task
// is blocked, the run ends with a fault that names the seed.
//
//   runtime::exploration::reseed(seed);
//   runScenario();  // a failure here replays with the same seed

#include <cstdint>

namespace runtime::exploration {

void reseed(std::uint64_t seed);

}  // namespace runtime::exploration
