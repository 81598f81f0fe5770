/*
 * Turns one run into a text of its problems, and spreads many such checks over a pool of threads.
 * An empty text means success in both functions, so the result of problemsWithRun can be handed on
 * by a callback of runMany. The threads share atomic counters and a mutex-guarded list; the report
 * is built after all of them are joined.
 */
#include "many_runs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "expected_output.hpp"

namespace program_test {

namespace {

// A failure report shows this many failures in full; the rest are only counted.
constexpr std::size_t failuresShownInFull = 10;

}  // namespace

std::string problemsWithRun(const Launch& launch) {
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
    // Kept as text because an exception leaving a runner thread would end the whole test process.
    problems += std::string("  cannot run: ") + error.what() + "\n";
  }
  if (problems.empty()) {
    return problems;
  }
  return "replay with: " + replayCommand(launch) + "\n" + problems;
}

ManyRuns runMany(int count, const std::function<std::string(int index)>& problemsWith, bool stopAtFirstFailure) {
  std::atomic<int> nextIndex = 0;
  std::atomic<bool> failed = false;
  std::atomic<int> runs = 0;
  std::mutex failuresGuard;
  std::vector<std::pair<int, std::string>> failures;
  auto runner = [&] {
    // The flag is tested before an index is claimed, so checks already under way still finish and
    // may add failures of their own. fetch_add gives each index to one thread only.
    for (int index; !(stopAtFirstFailure && failed.load()) && (index = nextIndex.fetch_add(1)) < count;) {
      std::string problems = problemsWith(index);
      runs.fetch_add(1);
      if (!problems.empty()) {
        failed.store(true);
        std::lock_guard lock(failuresGuard);
        failures.emplace_back(index, std::move(problems));
      }
    }
  };
  // hardware_concurrency may return 0; without the minimum of one, nothing would run and no
  // failure would be reported.
  std::vector<std::thread> runners(std::max(1u, std::thread::hardware_concurrency()));
  for (std::thread& thread : runners) {
    thread = std::thread(runner);
  }
  for (std::thread& thread : runners) {
    thread.join();
  }

  // Threads finish in any order; pairs sort by index first, which makes the report's order
  // repeatable.
  std::sort(failures.begin(), failures.end());
  ManyRuns result{runs.load(), static_cast<int>(failures.size()), ""};
  for (std::size_t shown = 0; shown < failures.size() && shown < failuresShownInFull; ++shown) {
    result.report += failures[shown].second;
  }
  // With 12 failures, ten appear in full and this line then lists all 12 indexes.
  if (failures.size() > failuresShownInFull) {
    result.report += "failing runs:";
    for (const auto& [index, problems] : failures) {
      result.report += ' ';
      result.report += std::to_string(index);
    }
    result.report += "\n";
  }
  return result;
}

}  // namespace program_test
