#pragma once
// The one way the lightweight scheduler reaches schedule exploration.  Each
// hook is defined twice, by the layer a build links: for real by the
// exploration layer (exploration_loop.cpp, tests only), and by ordinary builds
// (ordinary_mode.cpp, the program's and the installed library), where nothing
// explores and so nothing of the exploration loop is linked.  Only
// startExplorationIfRequested() is called in every build; the others are
// called only while detail::exploring holds, so ordinary builds never reach
// them and a call there is a fault.  explorationRandom() (parking.hpp) is one
// of them too, declared there for the switch points that user code inlines.

#include <chrono>

namespace runtime {

struct Task;

namespace detail {

class Scheduler;

// From the scheduler's constructor, once: in a build that explores, sets
// detail::exploring, makes the calling thread the one worker, its code so far
// the main task, and returns true; otherwise returns false and does nothing.
bool startExplorationIfRequested(Scheduler& scheduler);
// The task is runnable: it becomes one of the next pick's choices.
void explorationTaskRunnable(Task& task);
// A task's record has just been made; it has not run yet.
void explorationTaskCreated(Task& task);
// The running task is about to yield to the loop.
void explorationTaskYields(Task& task);
// Virtual time: it moves only when the loop picks letting time pass.
std::chrono::steady_clock::time_point explorationNow();

}  // namespace detail
}  // namespace runtime
