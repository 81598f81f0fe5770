// The program under schedule exploration: every seed is a different
// interleaving of its tasks, and every one must print the same five lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "expected_output.hpp"

namespace program_test {
namespace {

constexpr int seedCount = CONC_EXPLORATION_SEEDS;
// A failure report lists this many seeds in full; the rest are only counted.
constexpr std::size_t seedsShownInFull = 10;

Launch launchWithSeed(int seed) {
  return {commandFor(CONC_EXPLORE_PROGRAM_PATH), {"CONC_SEED=" + std::to_string(seed)}};
}

// Empty when the run with this seed is right.
std::string problemsWithSeed(int seed) {
  Launch launch = launchWithSeed(seed);
  std::string problems;
  try {
    Outcome outcome = run(launch);
    if (!outcome.exitedWithZero()) {
      problems += "  " + outcome.describeStatus() + "\n";
    }
    if (!outcome.standardError.empty()) {
      problems += "  standard error:\n" + showOutput(outcome.standardError);
    }
    std::vector<std::string> outputFaults = outputProblems(outcome.standardOutput);
    for (const std::string& fault : outputFaults) {
      problems += "  " + fault + "\n";
    }
    if (!outputFaults.empty()) {
      problems += "  standard output:\n" + showOutput(outcome.standardOutput);
    }
  } catch (const std::exception& error) {
    problems += std::string("  cannot run: ") + error.what() + "\n";
  }
  if (problems.empty()) {
    return problems;
  }
  return "seed " + std::to_string(seed) + ", replay with: " + replayCommand(launch) + "\n" + problems;
}

TEST(Exploration, EverySeedPrintsTheFiveLinesAndExitsCleanly) {
  std::atomic<int> nextSeed = 0;
  std::mutex failuresGuard;
  std::vector<std::pair<int, std::string>> failures;
  auto runSeeds = [&] {
    for (int seed; (seed = nextSeed.fetch_add(1)) < seedCount;) {
      std::string problems = problemsWithSeed(seed);
      if (!problems.empty()) {
        std::lock_guard lock(failuresGuard);
        failures.emplace_back(seed, std::move(problems));
      }
    }
  };
  // Each run is mostly process start-up: one runner per processor keeps them all busy.
  std::vector<std::thread> runners(std::max(1u, std::thread::hardware_concurrency()));
  for (std::thread& runner : runners) {
    runner = std::thread(runSeeds);
  }
  for (std::thread& runner : runners) {
    runner.join();
  }

  std::sort(failures.begin(), failures.end());
  std::string report;
  for (std::size_t index = 0; index < failures.size() && index < seedsShownInFull; ++index) {
    report += failures[index].second;
  }
  if (failures.size() > seedsShownInFull) {
    report += "failing seeds:";
    for (const auto& [seed, problems] : failures) {
      report += ' ';
      report += std::to_string(seed);
    }
    report += "\n";
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << seedCount << " seeds failed\n" << report;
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
