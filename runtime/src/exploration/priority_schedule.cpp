#include "runtime/src/exploration/priority_schedule.hpp"

#include <algorithm>

namespace runtime::detail {

namespace {

constexpr std::uint64_t deepest = 3;
// First priorities lie above every priority a change point gives.
constexpr PrioritySchedule::Priority firstPriorities = PrioritySchedule::Priority{1} << 40;

}  // namespace

void PrioritySchedule::restart(std::mt19937_64& random) {
  std::uint64_t depth = 1 + random() % deepest;
  // Change points fall within the first 64, 256, 1024 or 4096 steps.
  std::uint64_t span = std::uint64_t{64} << (2 * (random() % 4));
  changeSteps_.clear();
  for (std::uint64_t i = 1; i < depth; ++i) {
    changeSteps_.push_back(random() % span);
  }
  std::sort(changeSteps_.begin(), changeSteps_.end());
  nextChange_ = 0;
  step_ = 0;
  lowestYielded_ = 0;
}

PrioritySchedule::Priority PrioritySchedule::newPriority(std::mt19937_64& random) {
  return firstPriorities + static_cast<Priority>(random() % (std::uint64_t{1} << 60));
}

std::size_t PrioritySchedule::pick(const std::vector<Priority*>& choices) {
  auto highest = [&] {
    return static_cast<std::size_t>(
        std::max_element(choices.begin(), choices.end(), [](Priority* a, Priority* b) { return *a < *b; }) -
        choices.begin());
  };
  std::size_t chosen = highest();
  while (nextChange_ < changeSteps_.size() && changeSteps_[nextChange_] == step_) {
    // The i-th change point gives priority d - i: below every first priority.
    *choices[chosen] = static_cast<Priority>(changeSteps_.size() - nextChange_);
    ++nextChange_;
    chosen = highest();
  }
  ++step_;
  return chosen;
}

}  // namespace runtime::detail
