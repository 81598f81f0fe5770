// Signals: an arrival requests stop on the asker's stop source and is kept
// for its waits, whoever sends it (a task, a thread the runtime does not
// know) and whether or not a task waits for it; a select takes the signal
// beside a channel and loses neither; every asker sees every arrival, and
// the last one to go puts the signal's default action back.
#include "runtime/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/sleep.hpp"
#include "runtime/src/platform/sanitizers.hpp"
#include "runtime/task.hpp"
#include "schedules.hpp"

namespace {

using namespace std::chrono_literals;

// Longer than the clock reaches: waits for ever, under exploration too,
// where a mere hour of virtual time may pass at any choice.
constexpr std::chrono::hours forEver(24 * 365 * 300);

struct Sender {
  const char* how;
  void (*send)(int number);
  // Whether the kernel picks the thread that runs the handler (kill()), or
  // the sender's own thread runs it (raise()).
  bool anyThread;
};

// Each returns once the signal is sent.
const Sender senders[] = {
    {"raise() in a task", [](int number) { runtime::start([number] { ::raise(number); }).join(); }, false},
    {"kill() in a task after a sleep",
     [](int number) {
       runtime::start([number] {
         runtime::sleepFor(20ms);
         ::kill(::getpid(), number);
       }).join();
     },
     true},
    {"raise() in a thread the runtime does not know",
     [](int number) { std::thread([number] { ::raise(number); }).join(); }, false},
    {"kill() in a thread the runtime does not know, after a sleep",
     [](int number) {
       std::thread([number] {
         std::this_thread::sleep_for(20ms);
         ::kill(::getpid(), number);
       }).join();
     },
     true},
};

// ThreadSanitizer holds a signal back until the thread the kernel gave it to
// calls a function the sanitizer intercepts, which a thread parked on a
// futex or in epoll_pwait2 never does: there only a thread's own signal
// arrives for certain.
bool arrivesHere(const Sender& sender) { return !(sender.anyThread && runtime::detail::threadSanitizer); }

TEST(Signals, AnArrivalStopsAndWakesAWaitWhoeverSendsIt) {
  for (const Sender& sender : senders) {
    if (!arrivesHere(sender)) {
      continue;
    }
    for (int number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(sender.how) + ", signal " + std::to_string(number));
      runtime::Signals signals{SIGINT, SIGTERM};
      runtime::Channel<int> received(1);
      runtime::Channel<bool> sleptToTheEnd(1);
      runtime::start([&] { received.send(signals.wait()); });
      runtime::start([&] { sleptToTheEnd.send(runtime::sleepFor(forEver, signals.stopToken())); });
      sender.send(number);
      EXPECT_EQ(facilities::raceOutcome(received), number);
      EXPECT_EQ(facilities::raceOutcome(sleptToTheEnd), false);
      EXPECT_TRUE(signals.stopToken().stop_requested());
    }
  }
}

// The task stopped waits on a channel and the stop alone, and the main task
// joins it: once the sender's thread is gone, only the stop still owed keeps
// a worker collecting the signal (and the every-task-blocked check quiet).
TEST(Signals, AStopIsRequestedWithNobodyWaitingForTheSignal) {
  runtime::Signals signals{SIGTERM};
  runtime::Channel<int> never(0);
  auto stopped = runtime::start([&] {
    runtime::Receive nothing(never);
    EXPECT_EQ(runtime::select(nothing, runtime::Stopped(signals.stopToken())), 1u);
  });
  std::thread([] { ::raise(SIGTERM); }).join();
  stopped.join();
}

TEST(Signals, ASelectTakesTheSignalBesideAChannelAndLosesNeither) {
  runtime::Signals signals{SIGINT};
  runtime::Channel<int> values(1);
  {
    SCOPED_TRACE("the signal comes while the select waits");
    runtime::Receive value(values);
    runtime::Signaled signaled(signals);
    std::thread sender([] {
      std::this_thread::sleep_for(20ms);
      ::raise(SIGINT);
    });
    EXPECT_EQ(runtime::select(value, signaled), 1u);
    EXPECT_EQ(signaled.number(), SIGINT);
    EXPECT_EQ(value.value, std::nullopt);
    sender.join();
  }
  // Both ready: whichever the select takes, the other is still there after.
  std::set<std::size_t> taken;
  for (int round = 0; round < 40; ++round) {
    ::raise(SIGINT);
    values.send(round);
    runtime::Receive value(values);
    std::optional<runtime::Signaled> signaled(signals);
    std::size_t winner = runtime::select(value, *signaled);
    taken.insert(winner);
    if (winner == 0) {
      EXPECT_EQ(value.value, round);
      EXPECT_EQ(signaled->number(), 0);
      signaled.reset();  // gives the signal back
      runtime::Signaled again(signals);
      EXPECT_EQ(runtime::select(again, runtime::Default()), 0u) << "the signal the select did not take was lost";
      EXPECT_EQ(again.number(), SIGINT);
    } else {
      EXPECT_EQ(signaled->number(), SIGINT);
      EXPECT_EQ(values.receive(), round);
    }
  }
  if constexpr (!facilities::exploring) {
    EXPECT_EQ(taken.size(), 2u) << "one case never taken in 40 rounds";
  }
}

// Kept as a set: a number that arrives again before a wait takes it is taken
// once, and a select with a default sees what is there without waiting.
TEST(Signals, ArrivalsNobodyTookAreKeptOncePerNumber) {
  runtime::Signals signals{SIGINT, SIGTERM};
  for (int number : {SIGINT, SIGTERM, SIGINT, SIGINT}) {
    ::raise(number);
  }
  std::set<int> numbers;
  for (int i = 0; i < 2; ++i) {
    runtime::Signaled signaled(signals);
    EXPECT_EQ(runtime::select(signaled, runtime::Default()), 0u);
    numbers.insert(signaled.number());
  }
  EXPECT_EQ(numbers, (std::set<int>{SIGINT, SIGTERM}));
  runtime::Signaled signaled(signals);
  EXPECT_EQ(runtime::select(signaled, runtime::Default()), 1u);
}

// An arrival that nobody collected while its only asker lived, or that came
// before an object asked, is not the later object's: it must neither stop
// that object nor be taken by its waits.
TEST(Signals, AnArrivalBeforeAnObjectAskedIsNotItsOwn) {
  for (bool askerStillAlive : {false, true}) {
    SCOPED_TRACE(askerStillAlive ? "the earlier asker lives on" : "the earlier asker has gone");
    std::optional<runtime::Signals> earlier(std::in_place, std::initializer_list<int>{SIGUSR1});
    ::raise(SIGUSR1);
    if (!askerStillAlive) {
      earlier.reset();
    }
    runtime::Signals later{SIGUSR1};
    runtime::Signaled signaled(later);
    EXPECT_EQ(runtime::select(signaled, runtime::Default()), 1u);
    EXPECT_FALSE(later.stopToken().stop_requested());
    if (earlier) {
      EXPECT_EQ(earlier->wait(), SIGUSR1);
    }
  }
}

void (*handlerOf(int number))(int) {
  struct sigaction current {};
  ::sigaction(number, nullptr, &current);
  return current.sa_handler;
}

// Two objects ask for the same signal, one for another signal too: each
// sees the arrivals of its own signals, and a signal stays caught until the
// last object that asked for it goes, which puts back what was there before
// (the default action, or ignoring it where the test was started so).
TEST(Signals, EveryAskerSeesEveryArrivalOfItsSignals) {
  void (*interruptBefore)(int) = handlerOf(SIGINT);
  void (*terminateBefore)(int) = handlerOf(SIGTERM);
  {
    runtime::Signals terminate{SIGTERM};
    {
      runtime::Signals both{SIGINT, SIGTERM};
      ::raise(SIGINT);
      EXPECT_EQ(both.wait(), SIGINT);
      EXPECT_TRUE(both.stopToken().stop_requested());
      EXPECT_FALSE(terminate.stopToken().stop_requested());
      ::raise(SIGTERM);
      EXPECT_EQ(both.wait(), SIGTERM);
      EXPECT_EQ(terminate.wait(), SIGTERM);
      EXPECT_TRUE(terminate.stopToken().stop_requested());
    }
    EXPECT_EQ(handlerOf(SIGINT), interruptBefore);
    EXPECT_NE(handlerOf(SIGTERM), terminateBefore);
    ::raise(SIGTERM);
    EXPECT_EQ(terminate.wait(), SIGTERM);
  }
  EXPECT_EQ(handlerOf(SIGTERM), terminateBefore);
}

}  // namespace
