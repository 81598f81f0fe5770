/*
 * Splits a captured standard output at its newlines, compares it with the five expected lines and
 * words each difference; a second function renders output for a failure message. The lines are
 * views into the caller's string, so text is copied only once a fault is worded. Four lines must
 * match exactly, while the one at taskCountLine is judged by its prefix and range.
 */
#include "expected_output.hpp"

#include <array>
#include <string_view>

namespace program_test {

namespace {

constexpr std::array<std::string_view, 5> expectedLines = {
    "workers=8  atomic counter=80000 (want 80000)",
    "sum of per-worker totals=399960000",
    "timer fired",
    "",  // the live-task count, checked on its own
    "concurrency OK",
};
// Zero-based index into expectedLines. The entry there is never compared, but it counts towards
// the expected number of lines.
constexpr std::size_t taskCountLine = 3;
constexpr std::string_view taskCountPrefix = "goroutines now: ";

bool isTaskCountLine(std::string_view line) {
  if (!line.starts_with(taskCountPrefix)) {
    return false;
  }
  std::string_view digits = line.substr(taskCountPrefix.size());
  // At most two digits keeps the arithmetic small; a leading zero is not how
  // a count is printed.
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits.front() == '0') {
    return false;
  }
  int count = 0;
  for (char digit : digits) {
    count = count * 10 + (digit - '0');
  }
  // "11" builds up as 1, then 11, and passes; "12" gets this far and fails on the range.
  return count >= fewestLiveTasks && count <= mostLiveTasks;
}

// Built by appending: GCC 12 wrongly warns of overlapping copies in
// "literal" + std::string at -O2.
std::string quoted(std::string_view text) {
  std::string result = "\"";
  result.append(text);
  result += '"';
  return result;
}

}  // namespace

std::vector<std::string> outputProblems(const std::string& standardOutput) {
  std::vector<std::string> problems;
  std::vector<std::string_view> lines;
  std::string_view rest = standardOutput;
  for (std::size_t newline; (newline = rest.find('\n')) != std::string_view::npos;) {
    lines.push_back(rest.substr(0, newline));
    rest.remove_prefix(newline + 1);
  }
  // What is left follows the last newline and is not in lines. Five right lines without the final
  // newline therefore give two problems: this one and "4 complete lines, want 5".
  if (!rest.empty()) {
    problems.push_back("output ends without a newline, in " + quoted(rest));
  }
  if (lines.size() != expectedLines.size()) {
    problems.push_back(std::to_string(lines.size()) + " complete lines, want " + std::to_string(expectedLines.size()));
  }
  // Bounded by both sizes, so missing or surplus lines are reported only through the count above.
  for (std::size_t index = 0; index < lines.size() && index < expectedLines.size(); ++index) {
    std::string where = "line " + std::to_string(index + 1) + " is " + quoted(lines[index]) + ", want ";
    if (index == taskCountLine) {
      if (!isTaskCountLine(lines[index])) {
        problems.push_back(where + quoted(std::string(taskCountPrefix) + "N") + " with " +
                           std::to_string(fewestLiveTasks) + " <= N <= " + std::to_string(mostLiveTasks));
      }
    } else if (lines[index] != expectedLines[index]) {
      problems.push_back(where + quoted(expectedLines[index]));
    }
  }
  return problems;
}

std::string showOutput(const std::string& output) {
  if (output.empty()) {
    return "    (nothing)\n";
  }
  std::string shown = "    ";
  for (char character : output) {
    shown += character == '\n' ? std::string("$\n    ") : std::string(1, character);
  }
  if (output.back() != '\n') {
    shown += "(no newline)\n";
  } else {
    // The final newline has already added the indent of a line that never comes, so those four
    // spaces go: "a\n" is shown as "    a$\n".
    shown.resize(shown.size() - 4);
  }
  return shown;
}

}  // namespace program_test
