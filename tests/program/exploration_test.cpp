// The program under schedule exploration: every seed is a different
// interleaving of its tasks, and every one must print the same five lines.
#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"
#include "many_runs.hpp"

namespace program_test {
namespace {

constexpr int seedCount = CONC_EXPLORATION_SEEDS;

Launch launchWithSeed(int seed) {
  return {commandFor(CONC_EXPLORE_PROGRAM_PATH), {"CONC_SEED=" + std::to_string(seed)}};
}

// Every seed runs, even after a failure: the list of failing seeds tells
// how rare the fault is, and each one replays exactly.
TEST(Exploration, EverySeedPrintsTheFiveLinesAndExitsCleanly) {
  ManyRuns seeds = runMany(
      seedCount,
      [](int seed) {
        std::string problems = problemsWithRun(launchWithSeed(seed));
        return problems.empty() ? problems : "seed " + std::to_string(seed) + ", " + problems;
      },
      false);
  EXPECT_EQ(0, seeds.failures) << seeds.failures << " of " << seedCount << " seeds failed\n" << seeds.report;
}

// Replaying a seed is how a failure gets debugged, so a seed must pin the
// whole run down, the live-task count included.
TEST(Exploration, TheSameSeedPrintsTheSameBytes) {
  for (int seed : {0, 1, 2, 17, 998}) {
    Launch launch = launchWithSeed(seed);
    SCOPED_TRACE("replay: " + replayCommand(launch));
    Outcome first = run(launch);
    Outcome second = run(launch);
    EXPECT_EQ(first.standardOutput, second.standardOutput);
    EXPECT_EQ(first.standardError, second.standardError);
    EXPECT_EQ(first.waitStatus, second.waitStatus);
  }
}

}  // namespace
}  // namespace program_test
