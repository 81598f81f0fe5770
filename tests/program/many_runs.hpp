#pragma once
// Runs the program many times at once and gathers what went wrong, for the
// tests that look for faults too rare to show in a single run.

#include <functional>
#include <string>

#include "child_process.hpp"

namespace program_test {

// Empty when the run printed the five lines, wrote nothing to standard error
// and exited with status 0 within its time limit; otherwise each problem on a
// line of its own, after the command that replays the run.
std::string problemsWithRun(const Launch& launch);

struct ManyRuns {
  int runs = 0;
  int failures = 0;
  // The first few failures in full, in the order of their index.
  std::string report;
};

// Calls problemsWith(index) for the indexes 0 to count - 1, as many at a time
// as there are processors, since a run is mostly process start-up and
// waiting.  With stopAtFirstFailure, no index is started after a failure.
ManyRuns runMany(int count, const std::function<std::string(int index)>& problemsWith, bool stopAtFirstFailure);

}  // namespace program_test
