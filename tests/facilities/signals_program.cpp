// A program that asks for SIGTERM and then receives it from another process:
// it must end through its own code, with status 0 and "finished" on
// standard output, not through the signal's default action, and the
// every-task-blocked check must stay silent while it waits.  The sender is a
// child forked before the runtime's first use, which sends once told to, a
// moment later, so that the program's tasks are parked by then.  Misuses of
// the request end the process with a fault instead.
//   signals_program <scenario>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stop_token>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "runtime/task_group.hpp"

namespace {

// Returns the descriptor that tells the sender to go.
int forkSender() {
  int ends[2];
  if (::pipe(ends) != 0) {
    std::perror("pipe");
    std::_Exit(3);
  }
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::_Exit(3);
  }
  if (child == 0) {
    ::close(ends[1]);
    char go;
    if (::read(ends[0], &go, 1) == 1) {
      timespec moment{0, 50'000'000};
      ::nanosleep(&moment, nullptr);
      ::kill(::getppid(), SIGTERM);
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  return ends[1];
}

void tellSender(int sender) {
  char go = 'g';
  if (::write(sender, &go, 1) != 1) {
    std::perror("write");
    std::_Exit(3);
  }
}

// Asked before the runtime's first use; the main task alone waits.
int waitForTheSignal() {
  int sender = forkSender();
  runtime::Signals shutdown{SIGTERM};
  tellSender(sender);
  int number = shutdown.wait();
  std::printf("finished on signal %d\n", number);
  return number == SIGTERM ? 0 : 1;
}

// Asked after tasks have started, which wait on a channel and their group's
// stop alone: nobody waits for the signal itself.
int stopAGroup() {
  int sender = forkSender();
  runtime::Channel<int> never(0);
  runtime::TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    group.start([&](std::stop_token stop) {
      runtime::Receive nothing(never);
      runtime::select(nothing, runtime::Stopped(stop));
    });
  }
  runtime::Signals shutdown{SIGINT, SIGTERM};
  std::stop_callback stopGroup(shutdown.stopToken(), [&] { group.requestStop(); });
  tellSender(sender);
  group.wait();
  std::printf("finished\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario = argc > 1 ? argv[1] : "";
  if (std::strcmp(scenario, "main-waits-for-a-signal-from-another-process") == 0) {
    return waitForTheSignal();
  }
  if (std::strcmp(scenario, "a-signal-from-another-process-stops-a-group") == 0) {
    return stopAGroup();
  }
  if (std::strcmp(scenario, "ask-for-sigkill") == 0) {
    runtime::Signals cannot{SIGINT, SIGKILL};
  } else if (std::strcmp(scenario, "ask-for-signal-0") == 0) {
    runtime::Signals cannot{0};
  } else if (std::strcmp(scenario, "ask-for-no-signal") == 0) {
    runtime::Signals cannot{};
  } else {
    std::fprintf(stderr, "unknown scenario '%s'\n", scenario);
    return 2;
  }
  return 0;
}
