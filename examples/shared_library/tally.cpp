/*
 * Cuts 1 to last into contiguous slices, sums each in its own task and adds the joined results.
 */
#include "tally.hpp"

#include <runtime/task.hpp>
#include <vector>

namespace tally {

std::int64_t sumInTasks(std::int64_t last, int tasks) {
  std::vector<runtime::JoinHandle<std::int64_t>> slices;
  for (int slice = 0; slice < tasks; ++slice) {
    // For last 10 and 4 tasks the bounds run 1, 3, 6, 8, 11; sharing them leaves no gap or
    // overlap.
    std::int64_t first = last * slice / tasks + 1;
    std::int64_t end = last * (slice + 1) / tasks + 1;
    slices.push_back(runtime::start([first, end] {
      std::int64_t sum = 0;
      for (std::int64_t number = first; number < end; ++number) {
        sum += number;
      }
      return sum;
    }));
  }
  std::int64_t total = 0;
  for (runtime::JoinHandle<std::int64_t>& slice : slices) {
    total += slice.join();
  }
  return total;
}

}  // namespace tally
