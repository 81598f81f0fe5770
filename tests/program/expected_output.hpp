#pragma once
// What the program must print, and the ways a given output falls short of it.

#include <string>
#include <vector>

namespace program_test {

// The live-task count on line 4 depends on how far leftover tasks got, but
// never leaves this range: the main task alone, up to every task it started.
inline constexpr int fewestLiveTasks = 1;
inline constexpr int mostLiveTasks = 11;

// One description per fault; none when the output is right.
std::vector<std::string> outputProblems(const std::string& standardOutput);

// Indented, with visible line ends, for a failure message.
std::string showOutput(const std::string& output);

}  // namespace program_test
