// The lightweight task layer.
//
// Tasks are contexts on pooled stacks, run by one worker thread per processor
// in the affinity mask.  Each worker has a run queue of its own: a task that
// one of its tasks starts or wakes goes to the front, so that trees of tasks
// unfold depth first and a woken task runs while its data is still in cache;
// a task that yields goes to the back, behind the others.  While every other
// worker is busy, that queue is the worker's alone and costs no atomic
// operation; once another worker is idle, new work goes to the worker's
// public queue instead, where the idle one can steal it, and the worker moves
// half of its own queue there too each time it switches tasks.  Tasks started
// or woken by threads that are not workers (the main task) go to a shared
// queue, and so do sleeping tasks whose deadline has passed.  A worker with
// nothing to run takes from the shared queue, then steals the oldest public
// task of another worker, spins briefly, and then sleeps until work arrives;
// one sleeping worker waits for the earliest deadline.
//
// A task leaves its worker only through switchOut(), which records what is to
// become of it (After) and switches to the worker's loop.  The loop acts on
// the record only once the task is off its stack, so no worker can resume a
// task that is still running.  The main task, and any thread that is not a
// worker, is thread-bound: it blocks its own thread when it parks.
//
// Under schedule exploration (exploration_mode.cpp) the same code runs every
// task, the main task included, on the main thread, and a seeded random
// choice at every switch point picks which runnable task goes next: uniform
// for even seeds, by random priorities (priority_schedule.hpp) for odd ones.
// Sleeping tasks wake in virtual time, so a seed fixes the whole run.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "blocked_tasks.hpp"
#include "collect.hpp"
#include "context.hpp"
#include "exploration.hpp"
#include "fault.hpp"
#include "parking.hpp"
#include "priority_schedule.hpp"
#include "run_queue.hpp"
#include "sleep.hpp"
#include "stack_overflow.hpp"
#include "stack_pool.hpp"
#include "task.hpp"
#include "timed_parking.hpp"
#include "wake_word.hpp"

namespace runtime {

struct Task {
  detail::Context context;
  detail::WakeWord wake;
  detail::TaskEntry entry = nullptr;
  void* closure = nullptr;
  std::size_t heapClosureAlignment = 0;  // nonzero when the closure is on the heap
  detail::Stack stack;                   // where this Task lives; empty when thread-bound
  Task* previous = nullptr;              // run queue links
  Task* next = nullptr;
  bool threadBound = false;
  detail::WaitReason waitingOn;  // while parked
  detail::PrioritySchedule::Priority explorationPriority = 0;
  std::uint64_t alarmOrder = 0;  // the timer of its parkUntil(), while it waits
};

namespace detail {
bool exploring = false;
}

// Defined by the mode the build links: ordinary_mode.cpp or exploration_mode.cpp.
bool explorationRequestedAtStart(std::uint64_t& seed);

namespace {

using detail::RunQueue;
using detail::Stack;
using detail::StackPool;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stackSize = 512 * 1024;  // sanitizers grow every frame
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t stackSize = 512 * 1024;
#else
constexpr std::size_t stackSize = 64 * 1024;
#endif
#else
constexpr std::size_t stackSize = 64 * 1024;
#endif

// How often a worker serves the back of its queue and the shared queue before
// the front of its own, so that a stream of wakes cannot starve them.
constexpr unsigned fairnessInterval = 61;
// How many rounds an idle worker looks for work before it sleeps.
constexpr int spinRounds = 32;

// What becomes of a task that has switched out to its worker's loop.
enum class After { Yield, Park, ParkUntil, Sleep, End };
enum class Where { Front, Back };

struct Worker {
  detail::Context loop;
  Task* running = nullptr;
  After after = After::Yield;
  Clock::time_point wakeAt;  // with After::Sleep and After::ParkUntil
  Expiry* expiry = nullptr;  // with After::ParkUntil
  std::mutex publicMutex;
  RunQueue<Task> publicQueue;  // guarded by publicMutex; others steal from the back
  // Set with every push to the public queue, cleared when its owner finds the
  // queue empty: while set, the owner's yields go through its loop, so that
  // the fairness pick gets to serve the public queue.
  std::atomic<bool> publicMayHold{false};
  // Only the worker itself uses these.
  RunQueue<Task> ownQueue;
  Task* justYielded = nullptr;
  unsigned picks = 0;
  pid_t threadId = 0;  // set before the worker first sleeps
};

// A sleep, or the deadline of a parkUntil() (with its expiry), which the
// task withdraws when it wakes first.
struct Timer {
  Clock::time_point deadline;
  std::uint64_t order;  // equal deadlines fire in the order they were set
  Task* task;
  Expiry* expiry = nullptr;
};

struct EarlierFirst {
  bool operator()(const Timer& a, const Timer& b) const {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
  }
};

// Read through a function the compiler cannot inline, so that no thread's
// address is kept across a switch after which the task runs on another thread.
[[gnu::noinline]] Worker*& currentWorker() {
  thread_local Worker* worker = nullptr;
  return worker;
}

struct ThreadBoundTask : Task {
  ThreadBoundTask() { threadBound = true; }
};

[[gnu::noinline]] Task& threadTask() {
  thread_local ThreadBoundTask task;
  return task;
}

// The task record and its body's captures sit at the top of the task's stack.
Task* taskRecordOn(const Stack& stack) {
  auto top = reinterpret_cast<std::uintptr_t>(stack.top());
  return reinterpret_cast<Task*>((top - sizeof(Task)) & ~(std::uintptr_t{alignof(Task)} - 1));
}

bool onMainThread() {
  static const pid_t mainThread = ::getpid();
  thread_local const bool main = ::gettid() == mainThread;
  return main;
}

int processorCount() {
  cpu_set_t processors;
  if (::sched_getaffinity(0, sizeof processors, &processors) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&processors));
}

void relaxProcessor() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

class Scheduler {
 public:
  Scheduler() {
    std::uint64_t seed = 0;
    if (explorationRequestedAtStart(seed)) {
      startExploration(seed);
    }
  }

  StackPool stacks{stackSize};
  std::atomic<int> live{1};

  void startWorkersOnce() {
    if (detail::exploring) {
      return;
    }
    std::call_once(workersStarted_, [this] {
      // The list is complete before any worker runs, and never changes.
      {
        std::lock_guard lock(mutex_);  // the main task may be checking it
        for (int i = processorCount(); i > 0; --i) {
          workers_.push_back(std::make_unique<Worker>());
        }
      }
      for (auto& worker : workers_) {
        std::thread([this, &worker = *worker] { runWorker(worker); }).detach();
      }
    });
  }

  void makeRunnable(Task& task, Where where) {
    if (detail::exploring) {
      runnable_.push_back(&task);
      return;
    }
    Worker* worker = currentWorker();
    if (worker != nullptr && !someWorkerIdle()) {
      push(worker->ownQueue, task, where);
      return;
    }
    if (worker != nullptr) {
      std::lock_guard lock(worker->publicMutex);
      push(worker->publicQueue, task, where);
      worker->publicMayHold.store(true, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(mutex_);
      shared_.pushBack(task);
      sharedHint_.store(true, std::memory_order_relaxed);
    }
    wakeWorkerIfNeeded();
  }

  Clock::time_point now() const { return detail::exploring ? virtualNow_ : Clock::now(); }

  void reseed(std::uint64_t seed) {
    seed_ = seed;
    random_.seed(seed);
    byPriority_ = seed % 2 == 1;
    if (byPriority_) {
      prioritySchedule_.restart(random_);
      clockPriority_ = prioritySchedule_.newPriority(random_);
      mainTask_->explorationPriority = prioritySchedule_.newPriority(random_);
    }
  }

  // Under exploration by priority: a new task's, and a yielding task's.
  void prioritiseNew(Task& task) {
    if (byPriority_) {
      task.explorationPriority = prioritySchedule_.newPriority(random_);
    }
  }
  void prioritiseYielding(Task& task) {
    if (byPriority_) {
      task.explorationPriority = prioritySchedule_.yieldedPriority();
    }
  }

  // Acts on what the task that just switched out asked for.
  void settle(Worker& worker, Task& task) {
    switch (worker.after) {
      case After::Yield:
        makeRunnable(task, Where::Back);
        worker.justYielded = &task;
        break;
      case After::Park:
        if (task.wake.settleParked()) {
          makeRunnable(task, Where::Front);
        }
        break;
      case After::ParkUntil:
        addTimer(worker.wakeAt, task, worker.expiry);
        if (task.wake.settleParked()) {
          makeRunnable(task, Where::Front);
        }
        break;
      case After::Sleep:
        addTimer(worker.wakeAt, task);
        break;
      case After::End:
        detail::destroyContext(task.context);
        stacks.release(task.stack);
        break;
    }
  }

  void run(Worker& worker, Task& task) {
    worker.running = &task;
    detail::switchContext(worker.loop, task.context);
    // Tasks may have yielded straight to one another meanwhile: the one that
    // switched back is the one running now.
    Task& last = *worker.running;
    worker.running = nullptr;
    settle(worker, last);
  }

  // Switches from the yielding task straight to the next in the worker's own
  // queue, without a detour through the worker's loop.  Safe only because
  // that queue is the worker's alone: no other worker can resume the task
  // before its switch has saved it.  Declines when the loop has more to do:
  // serve the shared queue and timers, or share work with an idle worker.
  bool yieldDirectly(Worker& worker) {
    if (detail::exploring) {
      return false;
    }
    // The pick that is due to serve the neglected queues is the loop's, and
    // so is every pick while the public queue may hold tasks.
    if ((worker.picks + 1) % fairnessInterval == 0 || someWorkerIdle() ||
        worker.publicMayHold.load(std::memory_order_relaxed)) {
      return false;
    }
    ++worker.picks;
    Task* next = worker.ownQueue.popFront();
    if (next == nullptr) {
      return false;
    }
    Task& yielding = *worker.running;
    detail::checkGuardWords(yielding.stack);
    worker.ownQueue.pushBack(yielding);
    worker.justYielded = &yielding;
    worker.running = next;
    detail::switchContext(yielding.context, next->context);
    return true;
  }

  std::uint64_t nextRandom() { return random_(); }

  // Withdraws the deadline of a task's parkUntil() unless it has fired: once
  // this returns, nothing fires it any more.
  void withdrawTimer(Task& task, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    timers_.erase(Timer{deadline, task.alarmOrder, &task});
  }

 private:
  static void push(RunQueue<Task>& queue, Task& task, Where where) {
    if (where == Where::Front) {
      queue.pushFront(task);
    } else {
      queue.pushBack(task);
    }
  }

  // A hint: a worker that turns idle just after this said no is not told of
  // work in a busy worker's own queue until that worker next switches tasks.
  bool someWorkerIdle() const {
    return spinningWorkers_.load(std::memory_order_relaxed) + sleepingWorkers_.load(std::memory_order_relaxed) > 0;
  }

  // Lets idle workers share the work that this one holds alone.
  void shareOwnQueue(Worker& worker) {
    if (worker.ownQueue.empty() || !someWorkerIdle()) {
      return;
    }
    {
      std::lock_guard lock(worker.publicMutex);
      // Every other task, oldest first, so that the worker keeps its newest.
      bool share = true;
      RunQueue<Task> kept;
      while (Task* task = worker.ownQueue.popFront()) {
        if (share) {
          worker.publicQueue.pushBack(*task);
          worker.publicMayHold.store(true, std::memory_order_relaxed);
        } else {
          kept.pushBack(*task);
        }
        share = !share;
      }
      worker.ownQueue = kept;
    }
    wakeWorkerIfNeeded();
  }

  // A sleeping worker must learn of work that it cannot see.  The pusher
  // checks after its push and the sleeper checks every queue after it
  // announced itself, both in sequentially consistent order, so one of the
  // two always sees the other.  A spinning worker will look again anyway.
  void wakeWorkerIfNeeded() {
    if (spinningWorkers_.load() == 0 && sleepingWorkers_.load() > 0) {
      std::lock_guard lock(mutex_);
      idle_.notify_one();
    }
  }

  void addTimer(Clock::time_point deadline, Task& task, Expiry* expiry = nullptr) {
    std::unique_lock lock(mutex_);
    task.alarmOrder = timerOrder_++;
    bool earliest = timers_.insert({deadline, task.alarmOrder, &task, expiry}).first == timers_.begin();
    sharedHint_.store(true, std::memory_order_relaxed);
    lock.unlock();
    // The worker that waits for the earliest deadline must look again.
    if (earliest && sleepingWorkers_.load() > 0) {
      idle_.notify_all();
    }
  }

  // Moves the tasks whose deadline has come to the shared queue; mutex_ held.
  // A parked task wakes only if its expiry wins the wake, and only once
  // parked: if it has not settled yet, settling will find the wake.
  void fireDueTimers(Clock::time_point until) {
    while (!timers_.empty() && timers_.begin()->deadline <= until) {
      Timer timer = *timers_.begin();
      timers_.erase(timers_.begin());
      if (timer.expiry != nullptr && !(timer.expiry->expire() && timer.task->wake.notify())) {
        continue;
      }
      if (detail::exploring) {
        runnable_.push_back(timer.task);
      } else {
        shared_.pushBack(*timer.task);
      }
    }
  }

  // mutex_ held.
  Task* takeSharedLocked() {
    if (!timers_.empty()) {
      fireDueTimers(Clock::now());
    }
    Task* task = shared_.popFront();
    sharedHint_.store(!shared_.empty() || !timers_.empty(), std::memory_order_relaxed);
    return task;
  }

  Task* takeShared() {
    // A stale hint only delays the look: sleeping workers look under the lock.
    if (!sharedHint_.load(std::memory_order_relaxed)) {
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    return takeSharedLocked();
  }

  // Tasks went public for a worker that was idle then; once none is, they
  // wait there for the fairness pick (taking them back into the own queue
  // would cost a walk of the queue each time a worker turns idle or busy).
  Task* takePublic(Worker& worker) {
    std::lock_guard lock(worker.publicMutex);
    Task* task = worker.publicQueue.popFront();
    if (worker.publicQueue.empty()) {
      worker.publicMayHold.store(false, std::memory_order_relaxed);
    }
    return task;
  }

  Task* takeOwn(Worker& worker) {
    if (Task* task = worker.ownQueue.popFront()) {
      return task;
    }
    return takePublic(worker);
  }

  // The front of the own queue could starve three places: the shared queue,
  // the worker's public queue (which no thief empties while every worker is
  // busy) and the back of the own queue.  Each gets its turn in rotation, the
  // back unless its task has only just yielded.
  Task* takeNeglected(Worker& worker, unsigned turn) {
    for (unsigned place = 0; place < 3; ++place) {
      Task* task = nullptr;
      switch ((turn + place) % 3) {
        case 0:
          task = takeShared();
          break;
        case 1:
          task = takePublic(worker);
          break;
        default:
          if (worker.ownQueue.back() != worker.justYielded) {
            task = worker.ownQueue.popBack();
          }
          break;
      }
      if (task != nullptr) {
        return task;
      }
    }
    return nullptr;
  }

  Task* steal(Worker& thief) {
    for (auto& victim : workers_) {
      if (victim.get() == &thief) {
        continue;
      }
      std::lock_guard lock(victim->publicMutex);
      if (Task* task = victim->publicQueue.popBack()) {
        return task;
      }
    }
    return nullptr;
  }

  // Serves the own queue's front first, except on every fairnessInterval-th
  // pick, so that nothing waits for ever.
  Task* findWork(Worker& worker) {
    ++worker.picks;
    Task* task = nullptr;
    if (worker.picks % fairnessInterval == 0) {
      task = takeNeglected(worker, worker.picks / fairnessInterval);
    }
    if (task == nullptr) {
      task = takeOwn(worker);
    }
    if (task == nullptr) {
      task = takeShared();
    }
    if (task == nullptr) {
      task = steal(worker);
    }
    worker.justYielded = nullptr;
    return task;
  }

  Task* waitForWork(Worker& worker) {
    spinningWorkers_.fetch_add(1);
    for (int round = 0; round < spinRounds; ++round) {
      if (Task* task = findWork(worker)) {
        spinningWorkers_.fetch_sub(1);
        return task;
      }
      relaxProcessor();
    }
    spinningWorkers_.fetch_sub(1);

    std::unique_lock lock(mutex_);
    sleepingWorkers_.fetch_add(1);
    for (;;) {
      Task* task = takeSharedLocked();
      if (task == nullptr) {
        task = takeOwn(worker);
      }
      if (task == nullptr) {
        task = steal(worker);
      }
      if (task != nullptr) {
        sleepingWorkers_.fetch_sub(1);
        return task;
      }
      // One sleeping worker waits for the earliest deadline; the others wait
      // only for work.
      if (!timers_.empty() && !timerWatcher_) {
        timerWatcher_ = true;
        // A copy: the heap may move while the lock is released.
        Clock::time_point deadline = timers_.begin()->deadline;
        idle_.wait_until(lock, deadline);
        timerWatcher_ = false;
        // If it leaves with work, another sleeper must take over the watch.
        if (!timers_.empty()) {
          idle_.notify_one();
        }
      } else {
        reportIfEveryTaskBlocked();
        idle_.wait(lock);
      }
    }
  }

  void runWorker(Worker& worker) {
    detail::catchStackOverflowsOnThisThread();
    {
      std::lock_guard lock(mutex_);
      worker.threadId = ::gettid();
    }
    detail::adoptCurrentContext(worker.loop);
    currentWorker() = &worker;
    for (;;) {
      Task* task = findWork(worker);
      if (task == nullptr) {
        task = waitForWork(worker);
      }
      run(worker, *task);
      shareOwnQueue(worker);
    }
  }

  void startExploration(std::uint64_t seed) {
    detail::exploring = true;
    detail::catchStackOverflowsOnThisThread();  // every task runs on this thread
    auto* worker = new Worker;
    auto* mainTask = new Task;
    mainTask_ = mainTask;
    reseed(seed);
    detail::adoptCurrentContext(mainTask->context);
    worker->running = mainTask;
    currentWorker() = worker;
    Stack loopStack = stacks.acquire();
    explorationLoopStack_ = loopStack.bottom;
    detail::makeContext(worker->loop, loopStack.bottom, loopStack.top(), &Scheduler::explorationEntry, worker);
  }

  static void explorationEntry(void* argument);

  [[noreturn]] void explore(Worker& worker) {
    for (;;) {
      // A deadline at the end of time never comes, however slow the tasks.
      bool timeCanPass = !timers_.empty() && timers_.begin()->deadline != Clock::time_point::max();
      std::size_t choices = runnable_.size() + (timeCanPass ? 1 : 0);
      if (choices == 0) {
        char detail[48] = "exploration seed ";
        std::size_t length = std::char_traits<char>::length(detail);
        *std::to_chars(detail + length, detail + sizeof detail - 1, seed_).ptr = '\0';
        reportBlockedTasks(detail);
      }
      std::size_t choice = byPriority_ ? pickByPriority(timeCanPass) : random_() % choices;
      if (choice == runnable_.size()) {
        // Time passes: as if the runnable tasks had been slow.  Then the
        // clock goes below every task, as a yielding task does, or a clock
        // that outranks a task could starve it for ever.
        virtualNow_ = std::max(virtualNow_, timers_.begin()->deadline);
        fireDueTimers(virtualNow_);
        if (byPriority_) {
          clockPriority_ = prioritySchedule_.yieldedPriority();
        }
        continue;
      }
      Task* task = runnable_[choice];
      runnable_[choice] = runnable_.back();
      runnable_.pop_back();
      run(worker, *task);
    }
  }

  // mutex_ held.  Ends the process if every task is blocked: the main task
  // is parked, every worker sleeps with nothing to run and no timer is set.
  // A worker that was just told of work still counts as sleeping, but its
  // work is then in a queue; a task being woken, ending or settled off its
  // stack keeps its worker awake.  See DESIGN.md.
  void reportIfEveryTaskBlocked() {
    if (mainTask_ == nullptr || !mainTask_->wake.blockedNow() || mainTaskAwaitsDeadline_ || !timers_.empty() ||
        !shared_.empty() || static_cast<std::size_t>(sleepingWorkers_.load()) != workers_.size()) {
      return;
    }
    std::vector<pid_t> own{::getpid()};
    for (auto& worker : workers_) {
      std::lock_guard lock(worker->publicMutex);
      if (!worker->publicQueue.empty()) {
        return;
      }
      own.push_back(worker->threadId);
    }
    if (detail::onlyTheseThreadsRun(own)) {
      reportBlockedTasks();
    }
  }

  // Every task is parked: each one's record is on a stack in use.
  [[noreturn]] void reportBlockedTasks(const char* detail = nullptr) {
    detail::BlockedTasksReport report(detail);
    report.add(true, mainTask_->waitingOn);
    stacks.forEachInUse([&](const Stack& stack) {
      if (stack.bottom != explorationLoopStack_) {
        report.add(false, taskRecordOn(stack)->waitingOn);
      }
    });
    report.finish();
  }

 public:
  // Called by the main task when it is about to block its thread.
  void mainTaskBlocks(Task& task) {
    std::lock_guard lock(mutex_);
    mainTask_ = &task;
    reportIfEveryTaskBlocked();
  }

  // The main task's timed park waits on its own thread, not in the timers,
  // and its deadline frees it as a timer would.
  void mainTaskAwaitsDeadline(bool awaits) {
    std::lock_guard lock(mutex_);
    mainTaskAwaitsDeadline_ = awaits;
  }

 private:
  // Letting time pass competes as one more choice, with a priority of its own.
  std::size_t pickByPriority(bool timeCanPass) {
    priorities_.clear();
    for (Task* task : runnable_) {
      priorities_.push_back(&task->explorationPriority);
    }
    if (timeCanPass) {
      priorities_.push_back(&clockPriority_);
    }
    return prioritySchedule_.pick(priorities_);
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::once_flag workersStarted_;

  std::mutex mutex_;  // guards the shared queue, the timers and the watch
  std::condition_variable idle_;
  RunQueue<Task> shared_;
  std::atomic<bool> sharedHint_{false};  // the shared queue or the timers may hold something
  std::set<Timer, EarlierFirst> timers_;
  std::uint64_t timerOrder_ = 0;
  bool timerWatcher_ = false;
  std::atomic<int> spinningWorkers_{0};
  std::atomic<int> sleepingWorkers_{0};

  Task* mainTask_ = nullptr;             // guarded by mutex_ outside exploration
  bool mainTaskAwaitsDeadline_ = false;  // guarded by mutex_
  char* explorationLoopStack_ = nullptr;

  std::vector<Task*> runnable_;
  bool byPriority_ = false;
  detail::PrioritySchedule prioritySchedule_;
  detail::PrioritySchedule::Priority clockPriority_ = 0;
  std::vector<detail::PrioritySchedule::Priority*> priorities_;
  std::mt19937_64 random_;
  std::uint64_t seed_ = 0;
  Clock::time_point virtualNow_{};
};

// Never destroyed: workers may still run while the process exits.
Scheduler& scheduler() {
  static Scheduler* const instance = new Scheduler;
  return *instance;
}

void Scheduler::explorationEntry(void* argument) {
  detail::enterContext();
  auto& worker = *static_cast<Worker*>(argument);
  // The main task switched here first; settle it as if it came back.
  Task& first = *worker.running;
  worker.running = nullptr;
  scheduler().settle(worker, first);
  scheduler().explore(worker);
}

// Switches from the running lightweight task to its worker's loop.
void switchOut(After after, Clock::time_point wakeAt = {}, Expiry* expiry = nullptr) {
  Worker& worker = *currentWorker();
  detail::checkGuardWords(worker.running->stack);
  worker.after = after;
  worker.wakeAt = wakeAt;
  worker.expiry = expiry;
  detail::switchContext(worker.running->context, worker.loop, after == After::End);
}

void taskEntry(void* argument) {
  detail::enterContext();
  Task& task = *static_cast<Task*>(argument);
  task.entry(task.closure);
  if (task.heapClosureAlignment != 0) {
    ::operator delete (task.closure, std::align_val_t{task.heapClosureAlignment});
  }
  scheduler().live.fetch_sub(1, std::memory_order_relaxed);
  switchOut(After::End);
}

}  // namespace

namespace detail {

const Stack* runningTaskStack() noexcept {
  Worker* worker = currentWorker();
  if (worker == nullptr || worker->running == nullptr || worker->running->stack.bottom == nullptr) {
    return nullptr;
  }
  return &worker->running->stack;
}

Task* createTask(std::size_t closureSize, std::size_t closureAlignment, TaskEntry entry, void** closure) {
  Scheduler& tasks = scheduler();
  // A large closure would take the stack that the body needs to run.
  void* heapClosure = nullptr;
  if (closureSize > stackSize / 16) {
    heapClosure = ::operator new (closureSize, std::align_val_t{closureAlignment});
  }
  Stack stack = tasks.stacks.acquire();
  // The task, and a small closure, sit at the top of its own stack.
  auto taskAddress = reinterpret_cast<std::uintptr_t>(taskRecordOn(stack));
  std::uintptr_t closureAddress = taskAddress;
  if (heapClosure == nullptr) {
    closureAddress = (taskAddress - closureSize) & ~(std::uintptr_t{closureAlignment} - 1);
  }
  Task* task = new (reinterpret_cast<void*>(taskAddress)) Task;
  if (exploring) {
    tasks.prioritiseNew(*task);
  }
  task->entry = entry;
  task->closure = heapClosure != nullptr ? heapClosure : reinterpret_cast<void*>(closureAddress);
  task->heapClosureAlignment = heapClosure != nullptr ? closureAlignment : 0;
  task->stack = stack;
  makeContext(task->context, stack.bottom, reinterpret_cast<void*>(closureAddress), &taskEntry, task);
  *closure = task->closure;
  return task;
}

void launch(Task* task) {
  Scheduler& tasks = scheduler();
  tasks.live.fetch_add(1, std::memory_order_relaxed);
  tasks.startWorkersOnce();
  tasks.makeRunnable(*task, Where::Front);
  switchPoint();
}

void explorationSwitch() {
  if (!currentTask().threadBound) {
    switchOut(After::Yield);
  }
}

std::uint64_t explorationRandom() { return scheduler().nextRandom(); }

}  // namespace detail

Task& currentTask() {
  scheduler();  // under exploration, this makes the calling thread a worker
  Worker* worker = currentWorker();
  return worker != nullptr ? *worker->running : threadTask();
}

void park(detail::WaitReason reason) {
  Task& task = currentTask();
  task.waitingOn = reason;
  if (task.threadBound) {
    if (task.wake.announceBlock()) {
      // Only the main thread is the runtime's own; any other keeps it silent.
      if (onMainThread()) {
        scheduler().mainTaskBlocks(task);
      }
      task.wake.blockThread();
    }
    return;
  }
  if (task.wake.consumeWake()) {
    return;
  }
  switchOut(After::Park);
  task.wake.resumed();
}

void parkUntil(Clock::time_point deadline, Expiry& expiry) {
  Task& task = currentTask();
  if (task.threadBound) {
    bool mainThread = onMainThread();
    if (mainThread) {
      scheduler().mainTaskAwaitsDeadline(true);
    }
    task.wake.blockThreadUntil(deadline, expiry);
    if (mainThread) {
      scheduler().mainTaskAwaitsDeadline(false);
    }
    return;
  }
  if (task.wake.consumeWake()) {
    return;
  }
  switchOut(After::ParkUntil, deadline, &expiry);
  task.wake.resumed();
  scheduler().withdrawTimer(task, deadline);
}

Clock::time_point now() { return scheduler().now(); }

void unpark(Task& task) {
  // A waker that overran its stack may hold a corrupted task: report that first.
  detail::checkGuardWords(currentTask().stack);
  if (task.threadBound) {
    task.wake.wakeThread();
  } else if (task.wake.notify()) {
    scheduler().makeRunnable(task, Where::Front);
  }
}

void yield() {
  Worker* worker = currentWorker();
  if (worker == nullptr && currentTask().threadBound) {
    std::this_thread::yield();
  } else if (worker == nullptr || !scheduler().yieldDirectly(*worker)) {
    if (detail::exploring) {
      scheduler().prioritiseYielding(*worker->running);
    }
    switchOut(After::Yield);
  }
}

namespace {

// The longest durations saturate at the end of time instead of overflowing
// into the past.
Clock::time_point deadlineAfter(std::chrono::nanoseconds duration) {
  Clock::time_point now = scheduler().now();
  duration = std::max(duration, std::chrono::nanoseconds::zero());
  if (duration >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace

void sleepFor(std::chrono::nanoseconds duration) {
  if (currentTask().threadBound) {
    std::this_thread::sleep_for(duration);
  } else {
    switchOut(After::Sleep, deadlineAfter(duration));
  }
}

int liveTasks() {
  switchPoint();
  return scheduler().live.load(std::memory_order_relaxed);
}

void collect() {
  switchPoint();
  scheduler().stacks.releaseAll();
  ::malloc_trim(0);
}

namespace exploration {

void reseed(std::uint64_t seed) { scheduler().reseed(seed); }

}  // namespace exploration

}  // namespace runtime
