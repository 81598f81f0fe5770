#pragma once
// sumInTasks(last, tasks): 1 + 2 + ... + `last`, summed in `tasks` tasks of
// the runtime that lives inside this library, each taking a slice.

#include <cstdint>

namespace tally {

std::int64_t sumInTasks(std::int64_t last, int tasks);

}  // namespace tally
