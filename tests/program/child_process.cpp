#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>  // sigabbrev_np
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

#ifndef CONC_EMULATOR_COMMAND
#error "CONC_EMULATOR_COMMAND must list the emulator's words, or be {} in a native build"
#endif

namespace program_test {

namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.descriptor_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return descriptor_; }
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

[[noreturn]] void throwSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct Pipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

// Close-on-exec, so that a child started by another thread at the same moment
// does not hold our ends open and keep us from seeing end of file.
Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throwSystemError("pipe2");
  }
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

FileDescriptor openForChild(const char* path, int flags) {
  int descriptor = ::open(path, flags | O_CLOEXEC);
  if (descriptor < 0) {
    throwSystemError(path);
  }
  return FileDescriptor(descriptor);
}

std::string_view nameOf(const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); }

std::vector<std::string> environmentFor(const Launch& launch) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string inherited(*entry);
    bool overridden = false;
    for (const std::string& replacement : launch.environmentOverrides) {
      overridden = overridden || nameOf(replacement) == nameOf(inherited);
    }
    if (!overridden) {
      environment.push_back(std::move(inherited));
    }
  }
  environment.insert(environment.end(), launch.environmentOverrides.begin(), launch.environmentOverrides.end());
  return environment;
}

std::vector<char*> nullTerminated(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// One processor out of those we may use ourselves: any fixed one would not
// exist, or be forbidden, on some machines.
cpu_set_t singleProcessorSet() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    throwSystemError("sched_getaffinity");
  }
  cpu_set_t single;
  CPU_ZERO(&single);
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &allowed)) {
      CPU_SET(processor, &single);
      break;
    }
  }
  return single;
}

// A spawned child inherits the spawning thread's processor set, so the
// thread takes on the child's for the moment of the spawn.
class ThreadAffinityOverride {
 public:
  explicit ThreadAffinityOverride(const cpu_set_t& affinity) {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      throwSystemError("sched_getaffinity");
    }
    if (::sched_setaffinity(0, sizeof affinity, &affinity) != 0) {
      throwSystemError("sched_setaffinity");
    }
  }
  ~ThreadAffinityOverride() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  ThreadAffinityOverride(const ThreadAffinityOverride&) = delete;
  ThreadAffinityOverride& operator=(const ThreadAffinityOverride&) = delete;

 private:
  cpu_set_t saved_;
};

class SpawnActions {
 public:
  SpawnActions() { check(::posix_spawn_file_actions_init(&actions_)); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void redirect(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void close(int descriptor) { check(::posix_spawn_file_actions_addclose(&actions_, descriptor)); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  static void check(int error) {
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions");
    }
  }
  posix_spawn_file_actions_t actions_;
};

// The program must cope with a broken pipe on its own, whatever signal
// dispositions and mask the test runner happened to pass down.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(::posix_spawnattr_init(&attributes_));
    sigset_t brokenPipe;
    ::sigemptyset(&brokenPipe);
    ::sigaddset(&brokenPipe, SIGPIPE);
    sigset_t none;
    ::sigemptyset(&none);
    check(::posix_spawnattr_setsigdefault(&attributes_, &brokenPipe));
    check(::posix_spawnattr_setsigmask(&attributes_, &none));
    check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  static void check(int error) {
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawnattr");
    }
  }
  posix_spawnattr_t attributes_;
};

using Clock = std::chrono::steady_clock;

// Splits the newly arrived tail of the output into lines.
void collectLines(Outcome& outcome, std::size_t& lineStart, Clock::time_point notWrittenBefore,
                  Clock::time_point writtenBy) {
  for (std::size_t newline; (newline = outcome.standardOutput.find('\n', lineStart)) != std::string::npos;) {
    outcome.lines.push_back(
        {outcome.standardOutput.substr(lineStart, newline - lineStart), notWrittenBefore, writtenBy});
    lineStart = newline + 1;
  }
}

// How often the reader looks at an empty pipe: each look moves the earliest
// time the next line can have been written closer to the real one.
constexpr int lookIntervalMilliseconds = 1;

std::string shellQuoted(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=./:,@") ==
          std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char character : word) {
    quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
  }
  return quoted + "'";
}

}  // namespace

bool Outcome::exitedWithZero() const {
  return hungAfter == std::chrono::seconds(0) && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string Outcome::describeStatus() const {
  if (hungAfter != std::chrono::seconds(0)) {
    return "hung after " + std::to_string(hungAfter.count()) + " s and was killed";
  }
  if (WIFEXITED(waitStatus)) {
    return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    const char* name = ::sigabbrev_np(WTERMSIG(waitStatus));
    return "killed by signal " + std::to_string(WTERMSIG(waitStatus)) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
  }
  return "wait status " + std::to_string(waitStatus);
}

std::vector<std::string> commandFor(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = CONC_EMULATOR_COMMAND;
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::string replayCommand(const Launch& launch) {
  std::string line;
  for (const std::string& entry : launch.environmentOverrides) {
    line += shellQuoted(entry) + " ";
  }
  for (const std::string& word : launch.command) {
    line += shellQuoted(word) + " ";
  }
  if (!line.empty()) {
    line.pop_back();
  }
  return line;
}

Outcome run(const Launch& launch) {
  std::vector<std::string> arguments = launch.command;
  std::vector<std::string> environment = environmentFor(launch);
  std::vector<char*> argv = nullTerminated(arguments);
  std::vector<char*> envp = nullTerminated(environment);

  FileDescriptor standardInput = openForChild("/dev/null", O_RDONLY);
  Pipe standardError = makePipe();
  Pipe standardOutput;
  FileDescriptor childStandardOutput;
  switch (launch.standardOutput) {
    case StandardOutput::Captured:
      standardOutput = makePipe();
      childStandardOutput = std::move(standardOutput.writeEnd);
      break;
    case StandardOutput::Closed:
      break;
    case StandardOutput::BrokenPipe: {
      // No reader from the start: every write fails with a broken pipe.
      Pipe unread = makePipe();
      childStandardOutput = std::move(unread.writeEnd);
      break;
    }
    case StandardOutput::FullDevice:
      childStandardOutput = openForChild("/dev/full", O_WRONLY);
      break;
  }
  Clock::time_point startedAt = Clock::now();
  SpawnActions actions;
  actions.redirect(standardInput.get(), STDIN_FILENO);
  actions.redirect(standardError.writeEnd.get(), STDERR_FILENO);
  if (childStandardOutput.get() >= 0) {
    actions.redirect(childStandardOutput.get(), STDOUT_FILENO);
  } else {
    actions.close(STDOUT_FILENO);
  }
  SpawnAttributes attributes;
  std::optional<ThreadAffinityOverride> affinity;
  if (launch.singleProcessor) {
    affinity.emplace(singleProcessorSet());
  }
  pid_t child;
  // Spawning rather than forking: process creation is most of what a run of
  // the program costs, and spawning skips copying our address space.
  if (int error = ::posix_spawn(&child, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
      error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + arguments.front());
  }
  affinity.reset();
  // Only the child may hold the write ends, or we would never see end of file.
  standardInput.reset();
  childStandardOutput.reset();
  standardError.writeEnd.reset();

  Outcome outcome;
  pollfd watched[2] = {{standardOutput.readEnd.get(), POLLIN, 0}, {standardError.readEnd.get(), POLLIN, 0}};
  std::string* destinations[2] = {&outcome.standardOutput, &outcome.standardError};
  std::size_t lineStart = 0;
  // Each look at standard output that finds nothing new, and each read, which
  // empties the pipe, shows that the next line was written after the moment
  // just before it.
  Clock::time_point outputSeenEmpty = startedAt;
  Clock::time_point giveUpAt = startedAt + launch.timeLimit;
  char buffer[65536];
  for (bool reaped = false; !reaped;) {
    Clock::time_point beforeLook = Clock::now();
    // Killed rather than waited for: a hang must end as a failure that says
    // so, not as a test that never finishes.  Its output so far is still read.
    if (beforeLook >= giveUpAt && outcome.hungAfter == std::chrono::seconds(0)) {
      ::kill(child, SIGKILL);
      outcome.hungAfter = launch.timeLimit;
    }
    if (::poll(watched, 2, lookIntervalMilliseconds) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError("poll");
    }
    if (watched[0].fd >= 0 && watched[0].revents == 0) {
      outputSeenEmpty = beforeLook;
    }
    for (int stream = 0; stream < 2; ++stream) {
      if (watched[stream].fd < 0 || watched[stream].revents == 0) {
        continue;
      }
      Clock::time_point beforeRead = Clock::now();
      ssize_t count = ::read(watched[stream].fd, buffer, sizeof buffer);
      Clock::time_point afterRead = Clock::now();
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        watched[stream].fd = -1;  // poll skips negative descriptors
        continue;
      }
      destinations[stream]->append(buffer, static_cast<std::size_t>(count));
      if (stream == 0) {
        collectLines(outcome, lineStart, outputSeenEmpty, afterRead);
        outputSeenEmpty = beforeRead;
      }
    }
    // A child that closed its output may still be running: it is waited for
    // without blocking, so that the limit still holds.
    if (watched[0].fd < 0 && watched[1].fd < 0) {
      pid_t waited = ::waitpid(child, &outcome.waitStatus, WNOHANG);
      if (waited < 0 && errno != EINTR) {
        throwSystemError("waitpid");
      }
      reaped = waited == child;
    }
  }
  return outcome;
}

}  // namespace program_test
