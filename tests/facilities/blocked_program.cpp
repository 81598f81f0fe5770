// Runs the scenario named by its first argument.  In some, every task ends
// up blocked for good, and the runtime must end the process with a fault
// that names what each one waits on; in the others, tasks are all parked
// only for a moment (a wake in flight, a task asleep, a task ending) and the
// program must finish normally, saying "finished".
#include <sys/timerfd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/condition_variable.hpp"
#include "runtime/descriptor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "runtime/workers.hpp"

namespace {

void mainReceivesAlone() {
  runtime::Channel<int> nobodySends(0);
  nobodySends.receive();
}

// The main task waits for a task that is stuck sending on a full channel.
void mainWaitsForAStuckSender() {
  auto values = std::make_shared<runtime::Channel<int>>(2);
  auto done = std::make_shared<runtime::WaitGroup>();
  done->add(1);
  runtime::start([values, done] {
    for (int i = 0; i < 3; ++i) {
      values->send(i);
    }
    done->done();
  });
  done->wait();
}

// As above, after many tasks have ended on every worker: their stacks,
// kept for the next tasks, must not pass for blocked tasks.
void mainWaitsForAStuckSenderAfterOthersEnded() {
  for (int round = 0; round < 10; ++round) {
    auto ended = std::make_shared<runtime::WaitGroup>();
    ended->add(20);
    for (int i = 0; i < 20; ++i) {
      runtime::start([ended] { ended->done(); });
    }
    ended->wait();
  }
  mainWaitsForAStuckSender();
}

// The last task to go ends instead of sending: the main task is left alone.
void lastTaskEndsWithoutSending() {
  auto nobodySends = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([nobodySends] { runtime::sleepFor(std::chrono::milliseconds(20)); });
  nobodySends->receive();
}

// A token goes round a ring of tasks and the main task, each parked until
// the one before it hands the token on: every handover is a wake in flight
// while all the others are parked.
void tokenRing() {
  constexpr int tasks = 8;
  constexpr int rounds = 2'000;
  std::shared_ptr<runtime::Channel<int>> links[tasks + 1];
  for (auto& link : links) {
    link = std::make_shared<runtime::Channel<int>>(0);
  }
  for (int i = 0; i < tasks; ++i) {
    runtime::start([from = links[i], to = links[i + 1]] {
      for (int round = 0; round < rounds; ++round) {
        to->send(from->receive().value() + 1);
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    links[0]->send(round);
    links[tasks]->receive();
  }
}

// Each task sends its one value and ends at once; the main task is parked
// on the receive until the value comes, while the task may be running its
// last instructions or already gone.
void tasksThatEndRightAfterWaking() {
  for (int i = 0; i < 2'000; ++i) {
    auto value = std::make_shared<runtime::Channel<int>>(0);
    auto group = std::make_shared<runtime::WaitGroup>();
    group->add(1);
    runtime::start([value, group] {
      value->send(1);
      group->done();
    });
    value->receive();
    group->wait();
  }
}

// Every task is parked but one sleeps, and the sleeper frees them all.
void aSleeperFreesEveryone() {
  for (int i = 0; i < 20; ++i) {
    auto value = std::make_shared<runtime::Channel<int>>(0);
    auto group = std::make_shared<runtime::WaitGroup>();
    group->add(1);
    runtime::start([value] {
      runtime::sleepFor(std::chrono::milliseconds(2));
      value->send(1);
    });
    runtime::start([value, group] {
      value->receive();
      group->done();
    });
    group->wait();
  }
}

// The main task waits with a deadline on a channel nobody sends on, while
// the workers run out of work: the deadline frees it, so nothing is blocked
// for good.  Then a started task does the same while the main task waits.
void deadlinesFreeEveryone() {
  auto nobodySends = std::make_shared<runtime::Channel<int>>(0);
  auto group = std::make_shared<runtime::WaitGroup>();
  group->add(1);
  runtime::start([group] {
    runtime::sleepFor(std::chrono::milliseconds(10));
    group->done();
  });
  group->wait();
  nobodySends->receiveFor(std::chrono::milliseconds(100));
  group->add(1);
  runtime::start([nobodySends, group] {
    nobodySends->receiveFor(std::chrono::milliseconds(50));
    group->done();
  });
  group->wait();
}

// A select with no deadline over two channels that nobody will use.
void mainSelectsAlone() {
  runtime::Channel<int> first(0);
  runtime::Channel<int> second(1);
  runtime::Receive fromFirst(first);
  runtime::Receive fromSecond(second);
  runtime::select(fromFirst, fromSecond);
}

// The main task holds a mutex and waits for a task that is stuck locking it.
void mainWaitsForATaskStuckOnItsMutex() {
  auto mutex = std::make_shared<runtime::Mutex>();
  auto done = std::make_shared<runtime::WaitGroup>();
  std::lock_guard hold(*mutex);
  done->add(1);
  runtime::start([mutex, done] {
    std::lock_guard hold(*mutex);
    done->done();
  });
  done->wait();
}

void mainWaitsForANotifyThatNeverComes() {
  runtime::Mutex mutex;
  runtime::ConditionVariable changed;
  std::unique_lock lock(mutex);
  changed.wait(lock);
}

void mainAcquiresFromAnEmptySemaphore() {
  runtime::Semaphore none(0);
  none.acquire();
}

// Blocking work has run, so the pool has threads, which wait for more work
// for ever; then every task blocks on a channel.
void blockingWorkThenEveryTaskBlocks() {
  runtime::runBlocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  auto nobodySends = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([nobodySends] {
    runtime::runBlocking([] { return 1; });
    nobodySends->receive();
  });
  nobodySends->receive();
}

// While the main task waits for blocking work, every other task waits on a
// channel that only the main task sends on: short calls, each a wake in
// flight from a pool thread, then one long one.
void mainWaitsForBlockingWorkWhileOthersWait() {
  auto go = std::make_shared<runtime::Channel<int>>(0);
  auto done = std::make_shared<runtime::WaitGroup>();
  done->add(2);
  for (int i = 0; i < 2; ++i) {
    runtime::start([go, done] {
      go->receive();
      done->done();
    });
  }
  for (int i = 0; i < 1'000; ++i) {
    runtime::runBlocking([] {});
  }
  runtime::runBlocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  go->close();
  done->wait();
}

// A timer descriptor that becomes readable after `delay`, with no thread
// behind it: only the kernel can wake a task waiting on it.
int timerDescriptor(std::chrono::milliseconds delay) {
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec due{};
  due.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(delay).count());
  ::timerfd_settime(timer, 0, &due, nullptr);
  return timer;
}

// While the main task waits on a descriptor, every other task waits on a
// channel that only the main task closes.
void mainWaitsOnADescriptorWhileOthersWait() {
  auto go = std::make_shared<runtime::Channel<int>>(0);
  auto done = std::make_shared<runtime::WaitGroup>();
  done->add(1);
  runtime::start([go, done] {
    go->receive();
    done->done();
  });
  int timer = timerDescriptor(std::chrono::milliseconds(200));
  runtime::waitReadable(timer);
  runtime::closeDescriptor(timer);
  go->close();
  done->wait();
}

// A descriptor has been waited on, so the poller exists; then every task
// blocks on a channel.
void descriptorWaitThenEveryTaskBlocks() {
  int timer = timerDescriptor(std::chrono::milliseconds(1));
  runtime::waitReadable(timer);
  runtime::closeDescriptor(timer);
  auto nobodySends = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([nobodySends] { nobodySends->receive(); });
  nobodySends->receive();
}

// A timed receive that a value ends long before its deadline withdraws its
// timer; then every task blocks.  The withdrawn timer must not pass for one
// still set, which would leave the report unmade, and the process hung until
// the hour is up.  The value comes after a sleep, so that with more than one
// worker a sleeping worker watches for the hour meanwhile.  On a set count
// of workers, as which of them looks last depends on it.
void timedWaitAnsweredThenEveryTaskBlocks(int workers) {
  runtime::setWorkerCount(workers);
  auto values = std::make_shared<runtime::Channel<int>>(0);
  runtime::start([values] {
    runtime::sleepFor(std::chrono::milliseconds(20));
    values->send(1);
  });
  values->receiveFor(std::chrono::hours(1));
  runtime::start([values] { values->receive(); });
  values->receive();
}

constexpr std::pair<std::string_view, void (*)()> scenarios[] = {
    {"main-receives-alone", mainReceivesAlone},
    {"main-waits-for-a-stuck-sender", mainWaitsForAStuckSender},
    {"main-waits-for-a-stuck-sender-after-others-ended", mainWaitsForAStuckSenderAfterOthersEnded},
    {"last-task-ends-without-sending", lastTaskEndsWithoutSending},
    {"token-ring", tokenRing},
    {"tasks-that-end-right-after-waking", tasksThatEndRightAfterWaking},
    {"a-sleeper-frees-everyone", aSleeperFreesEveryone},
    {"deadlines-free-everyone", deadlinesFreeEveryone},
    {"main-selects-alone", mainSelectsAlone},
    {"main-waits-for-a-task-stuck-on-its-mutex", mainWaitsForATaskStuckOnItsMutex},
    {"main-waits-for-a-notify-that-never-comes", mainWaitsForANotifyThatNeverComes},
    {"main-acquires-from-an-empty-semaphore", mainAcquiresFromAnEmptySemaphore},
    {"blocking-work-then-every-task-blocks", blockingWorkThenEveryTaskBlocks},
    {"main-waits-for-blocking-work-while-others-wait", mainWaitsForBlockingWorkWhileOthersWait},
    {"main-waits-on-a-descriptor-while-others-wait", mainWaitsOnADescriptorWhileOthersWait},
    {"descriptor-wait-then-every-task-blocks", descriptorWaitThenEveryTaskBlocks},
    {"timed-wait-answered-then-every-task-blocks-on-one-worker", [] { timedWaitAnsweredThenEveryTaskBlocks(1); }},
    {"timed-wait-answered-then-every-task-blocks-on-three-workers", [] { timedWaitAnsweredThenEveryTaskBlocks(3); }},
};

}  // namespace

int main(int argumentCount, char** arguments) {
  std::string_view name = argumentCount > 1 ? arguments[1] : "";
  for (const auto& [scenarioName, scenario] : scenarios) {
    if (scenarioName == name) {
      scenario();
      std::puts("finished");
      return 0;
    }
  }
  return 2;
}
