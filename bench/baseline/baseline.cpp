// Writes the program's five lines and sleeps as long as its timer does: what
// any program of that output costs, so the real one can be measured against it.
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

void writeLine(const char* line) {
  // Output errors are of no interest to a yardstick.
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line, std::strlen(line));
}

}  // namespace

int main() {
  writeLine("workers=8  atomic counter=80000 (want 80000)\n");
  writeLine("sum of per-worker totals=399960000\n");
  timespec timerDelay{0, 50 * 1000 * 1000};
  while (::nanosleep(&timerDelay, &timerDelay) != 0) {
  }
  writeLine("timer fired\n");
  writeLine("goroutines now: 1\n");
  writeLine("concurrency OK\n");
}
