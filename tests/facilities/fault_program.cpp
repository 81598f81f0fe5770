// Commits the misuse of the runtime named by its first argument, on a channel
// of the capacity given as the second.  The runtime must end the process with
// a fault that says what went wrong; returning from main means it did not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/condition_variable.hpp"
#include "runtime/descriptor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/print.hpp"
#include "runtime/scope_exit.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/signals.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/wait_group.hpp"
#include "runtime/workers.hpp"

namespace {

using Misuse = void (*)(int capacity);

void sendAfterClose(int capacity) {
  runtime::Channel<int> numbers(capacity);
  numbers.close();
  numbers.send(1);
}

// Needs a capacity of at least 1: nobody receives, so on a rendezvous channel the first send would
// block and the close would never be reached.
void sendAfterCloseWithValuesQueued(int capacity) {
  runtime::Channel<int> numbers(capacity);
  numbers.send(1);
  numbers.close();
  numbers.send(2);
}

void selectSendAfterClose(int capacity) {
  runtime::Channel<int> numbers(capacity);
  runtime::Channel<int> other(0);
  numbers.close();
  runtime::Send send(numbers, 1);
  runtime::Receive receive(other);
  // Nothing is ever sent on `other`, so only the closed send or the default can end this select
  // without waiting.
  runtime::select(receive, send, runtime::Default());
}

void closeTwice(int capacity) {
  runtime::Channel<int> numbers(capacity);
  numbers.close();
  numbers.close();
}

// Once a started task has set `started`, gives it time to go on to where it
// blocks, in real or in explored schedules alike, and then some.
void waitUntilItBlocks(const std::atomic<bool>& started) {
  while (!started.load()) {
    runtime::yield();
  }
  for (int i = 0; i < 100; ++i) {
    runtime::yield();
  }
  runtime::sleepFor(std::chrono::milliseconds(20));
}

// The last send blocks, plainly or in a select.
void closeWithABlockedSender(int capacity, bool selecting) {
  auto numbers = std::make_shared<runtime::Channel<int>>(capacity);
  auto sending = std::make_shared<std::atomic<bool>>(false);
  runtime::start([numbers, sending, capacity, selecting] {
    sending->store(true);
    for (int i = 0; i < capacity; ++i) {
      numbers->send(i);
    }
    if (selecting) {
      runtime::Channel<int> never(0);
      runtime::Receive receive(never);
      runtime::Send send(*numbers, capacity);
      runtime::select(receive, send);
    } else {
      numbers->send(capacity);
    }
  });
  waitUntilItBlocks(*sending);  // once the channel is full
  numbers->close();
}

void closeWithABlockedPlainSender(int capacity) { closeWithABlockedSender(capacity, false); }
void closeWithABlockedSelectSender(int capacity) { closeWithABlockedSender(capacity, true); }

// The capacity is unnamed here and below because no channel is involved; the parameter stays to
// fit `Misuse`.
void doneOnAZeroCount(int) {
  runtime::WaitGroup group;
  group.done();
}

void oneDoneTooMany(int) {
  runtime::WaitGroup group;
  group.add(2);
  group.done();
  group.done();
  // The count goes 2, 1, 0, and this call would take it to -1.
  group.done();
}

void addBelowZero(int) {
  runtime::WaitGroup group;
  group.add(1);
  // Steps from 1 to -1 in one call, never resting on zero.
  group.add(-2);
}

// Exceptions that nobody will ever see must not vanish.
void exceptionInADetachedTask(int) {
  auto ended = std::make_shared<runtime::WaitGroup>();
  ended->add(1);
  runtime::start([ended] {
    runtime::ScopeExit leaving([ended] { ended->done(); });
    throw std::runtime_error("boom");
  });
  ended->wait();
  // The count drops while the exception is still leaving the task, so the wait can end before the
  // runtime has dealt with it. Returning at once could let the process exit with 0 first.
  runtime::sleepFor(std::chrono::milliseconds(50));
}

void exceptionInATaskNobodyJoined(int) {
  auto failing = runtime::start([] { throw std::runtime_error("boom"); });
  // Joining would rethrow the exception and so deliver it. Waiting only makes sure the task has
  // ended before the handle is destroyed with the exception unclaimed.
  failing.wait();
}

void exceptionInAGroupNobodyWaitedFor(int) {
  runtime::TaskGroup group;
  // Without a call to `wait`, which would rethrow, the group's destructor is left to wait for the
  // failing task.
  group.start([] { throw std::runtime_error("boom"); });
}

// Three quarters of the address space as one task's stack, which no system
// gives (an emulator gives half of a 32-bit one): the start must not return
// as if the task would run.
void aTaskStackLargerThanMemory(int) {
  runtime::TaskOptions options;
  options.stackSize = ~std::size_t{0} / 4 * 3;
  runtime::start(options, [] {}).join();
}

void joinTwice(int) {
  auto task = runtime::start([] {});
  task.join();
  // The first join used up the handle, which is no longer joinable.
  task.join();
}

void unlockOfAnUnlockedMutex(int) {
  runtime::Mutex mutex;
  mutex.lock();
  mutex.unlock();
  mutex.unlock();
}

void waitWithoutHoldingTheMutex(int) {
  runtime::Mutex mutex;
  runtime::ConditionVariable changed;
  // `defer_lock` ties the lock to the mutex without taking it. The wait is timed because nobody
  // notifies: an unnoticed misuse then returns instead of hanging.
  std::unique_lock lock(mutex, std::defer_lock);
  changed.wait_for(lock, std::chrono::milliseconds(1));
}

void releaseOfANegativeCount(int) {
  runtime::Semaphore semaphore(1);
  // From 1 this would lead to 0, itself a valid count, so the result alone would not give the
  // misuse away.
  semaphore.release(-1);
}

void printOfANullString(int) {
  const char* nothing = nullptr;
  runtime::print("%s\n", nothing);
}

void releasePastTheLargestCount(int) {
  runtime::Semaphore semaphore(1);
  semaphore.release(PTRDIFF_MAX);
}

// Descriptors left blocking, each moved to number 100 so that the fault can
// name it.  Without the fault, the accept, read and wait would block a worker
// for ever; the connect blocks only until the connection is made, here at
// once, which the next call on it would not be so lucky with.
int asDescriptor100(int fd) {
  ::dup2(fd, 100);
  ::close(fd);
  return 100;
}

int blockingPipe() {
  int ends[2];
  ::pipe(ends);
  return asDescriptor100(ends[0]);
}

sockaddr_in loopback() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void acceptOnABlockingListener(int) {
  int listener = asDescriptor100(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback();
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  runtime::accept(listener, nullptr, nullptr);
}

void connectOfABlockingSocket(int) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address = loopback();
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int fd = asDescriptor100(::socket(AF_INET, SOCK_STREAM, 0));
  runtime::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void readOnABlockingPipe(int) {
  char byte;
  runtime::read(blockingPipe(), &byte, 1);
}

void waitOnABlockingPipe(int) { runtime::waitReadable(blockingPipe()); }

void workerCountBelow1(int) { runtime::setWorkerCount(0); }
void workerCountAboveTheLimit(int) { runtime::setWorkerCount(runtime::workerCountLimit + 1); }

void workerCountAfterTheRuntimeStarted(int) {
  runtime::start([] {}).join();
  runtime::setWorkerCount(2);
}

// A task that stays alive and runnable, so that no every-task-blocked check
// can be what ends a misuse that would otherwise wait for good.
void keepAnotherTaskAlive() {
  runtime::start([] {
    for (;;) {
      runtime::sleepFor(std::chrono::milliseconds(1));
    }
  });
}

// A case object waits once at a time: its waiter listed twice would corrupt
// its channel's list of waiters, and then the channel's next counterpart.
void theSameCaseTwiceInASelect(int capacity, bool sending) {
  keepAnotherTaskAlive();
  runtime::Channel<int> numbers(capacity);
  for (int i = 0; i < capacity; ++i) {
    numbers.send(i);
  }
  runtime::Receive receive(numbers);
  runtime::Send send(numbers, capacity);
  runtime::SelectCase& twice = sending ? static_cast<runtime::SelectCase&>(send) : receive;
  runtime::SelectCase* cases[] = {&twice, &twice};
  runtime::select(cases);
}

void theSameReceiveCaseTwiceInASelect(int) { theSameCaseTwiceInASelect(0, false); }
void theSameSendCaseTwiceInASelect(int capacity) { theSameCaseTwiceInASelect(capacity, true); }

// The same for the event cases, whose waiters go on a descriptor's list and
// on a signal object's: a pipe nobody writes to and a signal that never comes.
void theSameEventCaseTwiceInASelect(runtime::SelectCase& twice) {
  keepAnotherTaskAlive();
  runtime::SelectCase* cases[] = {&twice, &twice};
  runtime::select(cases);
}

void theSameReadableCaseTwiceInASelect(int) {
  int ends[2];
  ::pipe2(ends, O_NONBLOCK | O_CLOEXEC);
  runtime::Readable readable(ends[0]);
  theSameEventCaseTwiceInASelect(readable);
}

void theSameSignaledCaseTwiceInASelect(int) {
  runtime::Signals signals{SIGUSR1};
  runtime::Signaled signaled(signals);
  theSameEventCaseTwiceInASelect(signaled);
}

// A stop that never comes, watched through one Stopped by two selects at
// once: the second watch would take the first one's away, and the first
// select would wait for good.
void theSameStoppedCaseInTwoSelectsAtOnce(int) {
  keepAnotherTaskAlive();
  std::stop_source neverStopped;
  runtime::Stopped stopped(neverStopped.get_token());
  runtime::start([&stopped] { runtime::select(stopped); });
  runtime::select(stopped);
}

// Its own end is what it would wait for.  The gate holds it until the
// handle it waits on is in place.  The main task then waits for good, and
// another task alive keeps the every-task-blocked check from ending the
// process first: only the fault ends it.
template <class WaitForItself>
void waitForATaskFromItself(WaitForItself waitForItself) {
  keepAnotherTaskAlive();
  auto handle = std::make_shared<runtime::JoinHandle<void>>();
  runtime::Channel<int> gate(1);
  *handle = runtime::start([handle, &gate, waitForItself] {
    gate.receive();
    waitForItself(*handle);
  });
  gate.send(1);
  runtime::Channel<int> never(0);
  never.receive();
}

void joinOfATaskFromItself(int) {
  waitForATaskFromItself([](runtime::JoinHandle<void>& itself) { itself.join(); });
}

void stoppableWaitForATaskFromItself(int) {
  waitForATaskFromItself([](runtime::JoinHandle<void>& itself) {
    std::stop_source never;
    itself.wait(never.get_token());
  });
}

// Its own count is among those it waits for.  Another task alive keeps the
// every-task-blocked check from ending the process first.
void waitForAGroupFromOneOfItsOwnTasks(int) {
  keepAnotherTaskAlive();
  runtime::TaskGroup group;
  group.start([&group] { group.wait(); });
}

// Destroyed while a task waits on it: the waiter would never be woken, or
// would touch the object once gone.  Another task alive keeps the
// every-task-blocked check from ending the process first.
template <class Waitable, class Wait>
void destroyWhileATaskWaits(std::unique_ptr<Waitable> waitable, Wait wait) {
  keepAnotherTaskAlive();
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  Waitable& object = *waitable;
  runtime::start([&object, waiting, wait] {
    waiting->store(true);
    wait(object);
  });
  waitUntilItBlocks(*waiting);
  waitable.reset();
  runtime::sleepFor(std::chrono::milliseconds(50));
}

void destructionOfAChannelWithAReceiver(int capacity) {
  destroyWhileATaskWaits(std::make_unique<runtime::Channel<int>>(capacity),
                         [](runtime::Channel<int>& numbers) { numbers.receive(); });
}

void destructionOfAChannelWithASender(int capacity) {
  auto numbers = std::make_unique<runtime::Channel<int>>(capacity);
  for (int i = 0; i < capacity; ++i) {
    numbers->send(i);
  }
  destroyWhileATaskWaits(std::move(numbers), [](runtime::Channel<int>& full) { full.send(-1); });
}

void destructionOfAChannelWithASelect(int capacity) {
  destroyWhileATaskWaits(std::make_unique<runtime::Channel<int>>(capacity), [](runtime::Channel<int>& numbers) {
    std::stop_source never;
    runtime::Receive receive(numbers);
    runtime::Stopped stopped(never.get_token());
    runtime::select(receive, stopped);
  });
}

void destructionOfAWaitGroupWithAWaiter(int) {
  auto group = std::make_unique<runtime::WaitGroup>();
  group->add(1);
  destroyWhileATaskWaits(std::move(group), [](runtime::WaitGroup& waited) { waited.wait(); });
}

void destructionOfAWaitGroupWithAStoppableWaiter(int) {
  auto group = std::make_unique<runtime::WaitGroup>();
  group->add(1);
  destroyWhileATaskWaits(std::move(group), [](runtime::WaitGroup& waited) {
    std::stop_source never;
    waited.wait(never.get_token());
  });
}

void destructionOfAConditionVariableWithAWaiter(int) {
  static runtime::Mutex mutex;  // outlives the waiter
  destroyWhileATaskWaits(std::make_unique<runtime::ConditionVariable>(), [](runtime::ConditionVariable& changed) {
    std::unique_lock lock(mutex);
    changed.wait(lock);
  });
}

void destructionOfASemaphoreWithAWaiter(int) {
  destroyWhileATaskWaits(std::make_unique<runtime::Semaphore>(0),
                         [](runtime::Semaphore& permits) { permits.acquire(); });
}

void destructionOfSignalsWithAWaiter(int) {
  destroyWhileATaskWaits(std::make_unique<runtime::Signals>(std::initializer_list<int>{SIGUSR1}),
                         [](runtime::Signals& signals) { signals.wait(); });
}

void aSemaphoreWithANegativeCount(int) { runtime::Semaphore semaphore(-1); }

// A value whose copy (it has no move) throws the second time, once it is in
// the channel on its way to a waiting receiver: that receiver would be taken
// off its list and never woken.
struct CopyThrowsSecondTime {
  explicit CopyThrowsSecondTime(std::shared_ptr<int> copies) : copies(std::move(copies)) {}
  CopyThrowsSecondTime(const CopyThrowsSecondTime& other) : copies(other.copies) {
    if (++*copies == 2) {
      throw std::runtime_error("copy failed");
    }
  }
  std::shared_ptr<int> copies;
};

void aValueThatThrowsInsideTheChannel(int capacity) {
  keepAnotherTaskAlive();
  auto values = std::make_shared<runtime::Channel<CopyThrowsSecondTime>>(capacity);
  auto receiving = std::make_shared<std::atomic<bool>>(false);
  runtime::start([values, receiving] {
    receiving->store(true);
    values->receive();
  });
  waitUntilItBlocks(*receiving);
  CopyThrowsSecondTime value(std::make_shared<int>(0));
  try {
    values->send(value);
  } catch (const std::runtime_error&) {
  }
}

void unlockOfAMutexHeldByAnotherTask(int) {
  auto mutex = std::make_shared<runtime::Mutex>();
  mutex->lock();
  runtime::start([mutex] { mutex->unlock(); }).join();
}

void lockOfAMutexByItsHolder(int) {
  keepAnotherTaskAlive();
  runtime::Mutex mutex;
  mutex.lock();
  mutex.lock();
}

void timedLockOfAMutexByItsHolder(int) {
  keepAnotherTaskAlive();
  runtime::Mutex mutex;
  mutex.lock();
  if (!mutex.try_lock_until(runtime::now() + std::chrono::seconds(1))) {
    std::exit(0);  // it waited for itself and gave up: unnoticed
  }
}

// The main task holds the mutex long enough for the started task's lock to
// be handed it at the unlock, so the mutex never looks free; the main task's
// second unlock would then free the mutex under the new holder.
void unlockAfterTheMutexWasHandedOver(int) {
  auto mutex = std::make_shared<runtime::Mutex>();
  auto release = std::make_shared<runtime::Channel<int>>(0);
  auto asking = std::make_shared<std::atomic<bool>>(false);
  mutex->lock();
  runtime::start([mutex, release, asking] {
    asking->store(true);
    std::lock_guard hold(*mutex);
    release->receive();
  });
  waitUntilItBlocks(*asking);  // long enough to be handed the mutex, too
  mutex->unlock();
  mutex->unlock();
}

// A task forks while tasks wait on other workers, and the child goes on
// using the runtime, as `inTheChild` does.  The parent ends as the child did,
// so that the child's fault is the process's.
void forkThenUseTheRuntimeInTheChild(void (*inTheChild)()) {
  runtime::setWorkerCount(4);
  runtime::Channel<int> never(0);
  runtime::WaitGroup waiting;
  waiting.add(3);
  for (int i = 0; i < 3; ++i) {
    runtime::start([&] {
      waiting.done();
      never.receive();
    });
  }
  waiting.wait();
  int status = runtime::start([inTheChild] {
                 pid_t child = ::fork();
                 if (child == 0) {
                   inTheChild();
                   ::_exit(0);
                 }
                 int childStatus = 0;
                 ::waitpid(child, &childStatus, 0);
                 return childStatus;
               }).join();
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  std::exit(WEXITSTATUS(status));
}

void startInAChildAfterFork(int /*capacity*/) {
  forkThenUseTheRuntimeInTheChild([] { runtime::start([] {}).join(); });
}

void waitInAChildAfterFork(int /*capacity*/) {
  forkThenUseTheRuntimeInTheChild([] {
    runtime::Channel<int> nobodySends(0);
    nobodySends.receive();
  });
}

constexpr std::pair<std::string_view, Misuse> misuses[] = {
    {"send-after-close", sendAfterClose},
    {"send-after-close-with-values-queued", sendAfterCloseWithValuesQueued},
    {"close-twice", closeTwice},
    {"a-value-that-throws-inside-the-channel", aValueThatThrowsInsideTheChannel},
    {"destruction-of-a-channel-with-a-receiver", destructionOfAChannelWithAReceiver},
    {"destruction-of-a-channel-with-a-sender", destructionOfAChannelWithASender},
    {"destruction-of-a-channel-with-a-select", destructionOfAChannelWithASelect},
    {"destruction-of-a-wait-group-with-a-waiter", destructionOfAWaitGroupWithAWaiter},
    {"destruction-of-a-wait-group-with-a-stoppable-waiter", destructionOfAWaitGroupWithAStoppableWaiter},
    {"destruction-of-a-semaphore-with-a-waiter", destructionOfASemaphoreWithAWaiter},
    {"destruction-of-signals-with-a-waiter", destructionOfSignalsWithAWaiter},
    {"a-semaphore-with-a-negative-count", aSemaphoreWithANegativeCount},
    {"destruction-of-a-condition-variable-with-a-waiter", destructionOfAConditionVariableWithAWaiter},
    {"the-same-receive-case-twice-in-a-select", theSameReceiveCaseTwiceInASelect},
    {"the-same-send-case-twice-in-a-select", theSameSendCaseTwiceInASelect},
    {"the-same-readable-case-twice-in-a-select", theSameReadableCaseTwiceInASelect},
    {"the-same-signaled-case-twice-in-a-select", theSameSignaledCaseTwiceInASelect},
    {"the-same-stopped-case-in-two-selects-at-once", theSameStoppedCaseInTwoSelectsAtOnce},
    {"close-with-a-blocked-sender", closeWithABlockedPlainSender},
    {"close-with-a-blocked-select-sender", closeWithABlockedSelectSender},
    {"select-send-after-close", selectSendAfterClose},
    {"done-on-a-zero-count", doneOnAZeroCount},
    {"one-done-too-many", oneDoneTooMany},
    {"add-below-zero", addBelowZero},
    {"exception-in-a-detached-task", exceptionInADetachedTask},
    {"exception-in-a-task-nobody-joined", exceptionInATaskNobodyJoined},
    {"exception-in-a-group-nobody-waited-for", exceptionInAGroupNobodyWaitedFor},
    {"a-task-stack-larger-than-memory", aTaskStackLargerThanMemory},
    {"join-twice", joinTwice},
    {"wait-for-a-group-from-one-of-its-own-tasks", waitForAGroupFromOneOfItsOwnTasks},
    {"join-of-a-task-from-itself", joinOfATaskFromItself},
    {"stoppable-wait-for-a-task-from-itself", stoppableWaitForATaskFromItself},
    {"unlock-of-an-unlocked-mutex", unlockOfAnUnlockedMutex},
    {"wait-without-holding-the-mutex", waitWithoutHoldingTheMutex},
    {"release-of-a-negative-count", releaseOfANegativeCount},
    {"release-past-the-largest-count", releasePastTheLargestCount},
    {"print-of-a-null-string", printOfANullString},
    {"accept-on-a-blocking-listener", acceptOnABlockingListener},
    {"connect-of-a-blocking-socket", connectOfABlockingSocket},
    {"read-on-a-blocking-pipe", readOnABlockingPipe},
    {"wait-on-a-blocking-pipe", waitOnABlockingPipe},
    // A worker count.
    {"worker-count-below-1", workerCountBelow1},
    {"worker-count-above-the-limit", workerCountAboveTheLimit},
    {"worker-count-after-the-runtime-started", workerCountAfterTheRuntimeStarted},
    // A mutex's holder.
    {"unlock-of-a-mutex-held-by-another-task", unlockOfAMutexHeldByAnotherTask},
    {"lock-of-a-mutex-by-its-holder", lockOfAMutexByItsHolder},
    {"timed-lock-of-a-mutex-by-its-holder", timedLockOfAMutexByItsHolder},
    {"unlock-after-the-mutex-was-handed-over", unlockAfterTheMutexWasHandedOver},
    // The runtime in a child of fork().
    {"start-in-a-child-after-fork", startInAChildAfterFork},
    {"wait-in-a-child-after-fork", waitInAChildAfterFork},
};

}  // namespace

int main(int argumentCount, char** arguments) {
  std::string_view name = argumentCount > 1 ? arguments[1] : "";
  // `atoi` gives 0 for text that is no number, the same as a missing argument.
  int capacity = argumentCount > 2 ? std::atoi(arguments[2]) : 0;
  for (const auto& [misuseName, misuse] : misuses) {
    if (misuseName == name) {
      misuse(capacity);
      return 0;
    }
  }
  // Differs from the 0 of an unnoticed misuse, so a missing or mistyped name can be told apart.
  return 2;
}
