#pragma once
// Runs a program as a black box: its standard output and error on pipes, each
// output line stamped with the moment it reached us, its exit status.  Built
// for running many children at once from several threads.

#include <chrono>
#include <string>
#include <vector>

namespace program_test {

// Where the child's standard output goes.  Only Captured is read; the others
// show how the program copes when its output cannot be delivered.
enum class StandardOutput { Captured, Closed, BrokenPipe, FullDevice };

struct Launch {
  // The program and its arguments, as from commandFor().
  std::vector<std::string> command;
  // "NAME=value" entries that replace any inherited NAME.
  std::vector<std::string> environmentOverrides;
  StandardOutput standardOutput = StandardOutput::Captured;
  bool singleProcessor = false;
  // A child still running after this long has hung: it is killed.  Sized to
  // the build, since emulated and sanitized children run several times slower.
  std::chrono::seconds timeLimit{CONC_CHILD_TIME_LIMIT_SECONDS};
};

// When a line was written, as far as a reader can tell: it was not yet in
// the pipe at notWrittenBefore and was there by writtenBy.  The reader may be
// scheduled late, so only the two bounds together say anything about the
// time between two writes.
struct Line {
  std::string text;  // without its newline
  std::chrono::steady_clock::time_point notWrittenBefore;
  std::chrono::steady_clock::time_point writtenBy;
};

struct Outcome {
  std::string standardOutput;
  // The complete lines of standardOutput; an unterminated tail is not a line.
  std::vector<Line> lines;
  std::string standardError;
  int waitStatus = 0;
  // Nonzero when the child outlived its time limit and was killed.
  std::chrono::seconds hungAfter{0};

  bool exitedWithZero() const;
  std::string describeStatus() const;
};

// The program run with the arguments.  In a cross build the test runs under
// an emulator, and so must everything it starts.
std::vector<std::string> commandFor(const std::string& program, const std::vector<std::string>& arguments = {});

// The command line a person can paste into a shell to run the launch again.
std::string replayCommand(const Launch& launch);

// Runs the child to its exit, or kills it once it outlives its limit.  Throws std::system_error when it cannot be
// started at all.
Outcome run(const Launch& launch);

}  // namespace program_test
