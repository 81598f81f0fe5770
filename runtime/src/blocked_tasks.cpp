#include "runtime/src/blocked_tasks.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runtime/fault.hpp"

namespace runtime::detail {

namespace {

constexpr std::size_t linesShown = 10;

// Unbuffered, so nothing written is lost when finish() aborts.
void writeText(const char* text) { [[maybe_unused]] auto ignored = ::write(2, text, std::strlen(text)); }

void writeNumber(std::size_t number) {
  // Room for the 20 digits of the largest 64-bit value; to_chars writes no terminator, so the last
  // byte is kept for it.
  char digits[24];
  *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = '\0';
  writeText(digits);
}

// The process's threads, in ascending order; false if they cannot be listed.
bool listThreads(std::vector<pid_t>& threads) {
  DIR* directory = ::opendir("/proc/self/task");
  if (directory == nullptr) {
    return false;
  }
  threads.clear();
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') {
      threads.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  ::closedir(directory);
  std::sort(threads.begin(), threads.end());
  return true;
}

// How many threads the process has, as the kernel counts them: the task
// directory links to itself, its parent and each thread.  -1 if unknown.
long threadCount() {
  struct stat status {};
  return ::stat("/proc/self/task", &status) == 0 ? static_cast<long>(status.st_nlink) - 2 : -1;
}

// How many listings may each lose a thread before the threads count as
// unlistable.
constexpr int listingAttempts = 16;

}  // namespace

bool onlyTheseThreadsRun(const std::vector<pid_t>& own, std::vector<pid_t>* listed) {
  // The kernel ends a listing early, or skips a thread in it, when a thread
  // it has listed exits before it is done, so threads that run go unseen.
  // Such a listing holds fewer threads than the process had as it began, or
  // a thread that no later listing holds: a listing with as many threads as
  // there were, every one of them in the next listing, is whole, and the
  // next one holds all it does.
  std::vector<pid_t> earlier;
  std::vector<pid_t> later;
  long earlierCount = -1;
  long laterCount = -1;
  std::vector<pid_t> seen;  // in any listing, should none be whole
  for (int attempt = 0; attempt < listingAttempts; ++attempt) {
    std::swap(earlier, later);
    earlierCount = laterCount;
    laterCount = threadCount();
    if (laterCount < 0 || !listThreads(later)) {
      return false;
    }
    if (attempt > 0 && static_cast<long>(earlier.size()) >= earlierCount &&
        std::includes(later.begin(), later.end(), earlier.begin(), earlier.end())) {
      if (listed != nullptr) {
        listed->insert(listed->end(), later.begin(), later.end());
      }
      return std::all_of(later.begin(), later.end(),
                         [&](pid_t thread) { return std::find(own.begin(), own.end(), thread) != own.end(); });
    }
    seen.insert(seen.end(), later.begin(), later.end());
  }
  if (listed != nullptr) {
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    listed->insert(listed->end(), seen.begin(), seen.end());
  }
  return false;
}

BlockedTasksReport::BlockedTasksReport(const char* detail) {
  char message[96] = "every task is blocked";
  if (detail != nullptr) {
    std::size_t length = std::strlen(message);
    message[length++] = ' ';
    message[length++] = '(';
    // Two bytes stay free for the parenthesis and the terminator: 96 - 23 - 2 leaves 71, and
    // longer details are cut there.
    std::size_t room = sizeof message - length - 2;
    std::size_t detailLength = std::min(std::strlen(detail), room);
    std::memcpy(message + length, detail, detailLength);
    length += detailLength;
    message[length++] = ')';
    message[length] = '\0';
  }
  reportFault(message);
}

void BlockedTasksReport::add(bool mainTask, WaitReason reason) {
  if (++tasks_ > linesShown) {
    return;
  }
  writeText(mainTask ? "  main task: " : "  task: ");
  switch (reason.kind) {
    case WaitReason::Send:
    case WaitReason::Receive:
      writeText(reason.kind == WaitReason::Send ? "send on a channel of capacity "
                                                : "receive on a channel of capacity ");
      writeNumber(reason.capacity);
      break;
    case WaitReason::WaitGroup:
      writeText("wait on a wait group");
      break;
    case WaitReason::Select:
      // Every case it waits on, channel and event cases alike.
      writeText("select over ");
      writeNumber(reason.capacity);
      writeText(reason.capacity == 1 ? " case" : " cases");
      break;
    case WaitReason::Join:
      writeText("join of a task");
      break;
    case WaitReason::TaskGroup:
      writeText("wait on a task group");
      break;
    case WaitReason::Mutex:
      writeText("lock of a mutex");
      break;
    case WaitReason::ConditionVariable:
      writeText("wait on a condition variable");
      break;
    case WaitReason::Semaphore:
      writeText("acquire of a semaphore");
      break;
    case WaitReason::Blocking:
      writeText("run of blocking work");
      break;
    case WaitReason::Unknown:
      writeText("parked");
      break;
  }
  writeText("\n");
}

void BlockedTasksReport::finish() {
  // With 13 tasks, ten have lines and this adds "and 3 more".
  if (tasks_ > linesShown) {
    writeText("  and ");
    writeNumber(tasks_ - linesShown);
    writeText(" more blocked tasks\n");
  }
  std::abort();
}

}  // namespace runtime::detail
