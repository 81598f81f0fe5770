#include "runtime/src/blocked_tasks.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runtime/fault.hpp"

namespace runtime::detail {

namespace {

constexpr std::size_t linesShown = 10;

void writeText(const char* text) { [[maybe_unused]] auto ignored = ::write(2, text, std::strlen(text)); }

void writeNumber(std::size_t number) {
  char digits[24];
  *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = '\0';
  writeText(digits);
}

}  // namespace

bool onlyTheseThreadsRun(const std::vector<pid_t>& own, std::vector<pid_t>* listed) {
  DIR* threads = ::opendir("/proc/self/task");
  if (threads == nullptr) {
    return false;
  }
  bool onlyOwn = true;
  while (const dirent* entry = ::readdir(threads)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    auto thread = static_cast<pid_t>(std::atol(entry->d_name));
    if (listed != nullptr) {
      listed->push_back(thread);
    }
    if (std::find(own.begin(), own.end(), thread) == own.end()) {
      onlyOwn = false;
    }
  }
  ::closedir(threads);
  return onlyOwn;
}

BlockedTasksReport::BlockedTasksReport(const char* detail) {
  char message[96] = "every task is blocked";
  if (detail != nullptr) {
    std::size_t length = std::strlen(message);
    message[length++] = ' ';
    message[length++] = '(';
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
  if (tasks_ > linesShown) {
    writeText("  and ");
    writeNumber(tasks_ - linesShown);
    writeText(" more blocked tasks\n");
  }
  std::abort();
}

}  // namespace runtime::detail
