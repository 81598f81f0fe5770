#pragma once
// The lightweight task layer's scheduler, shared by the files that implement
// it, one concern each:
//   worker_loop.cpp       the worker loop and its queues, fairness, the main
//                         worker, and starting the scheduler
//   task_operations.cpp   what tasks call: start, switch, park and unpark,
//                         yield, sleep, the live count and collection
//   task_memory.cpp       task records and stacks
//   idle_workers.cpp      workers without work: spinning, sleeping, waking,
//                         and starting worker threads on demand
//   timer_and_source_watch.cpp  the one sleeper that waits for the earliest
//                         deadline and the outside sources of wake-ups
//   shared_queue_and_timers.cpp  the shared queue, and the timers that fire
//                         into it
//   backlog_watch.cpp     the watchdog that lets idle workers take tasks
//                         stuck in a busy worker's own queue
// over work_stealing_deque.hpp, each worker's own queue, run_queue.hpp, and
// main_task_slot.hpp, where the runnable main task waits for the main worker.
// Schedule exploration reaches in only through exploration_hooks.hpp.
//
// Invariants they keep together:
// - A task is in at most one place at a time: running on one worker, in one
//   queue, in the timers, or parked (owned by whoever will unpark it).
// - A task leaves its worker only through switchOut(), which records what is
//   to become of it (After); the loop acts on the record only once the task
//   is off its stack, so no worker can resume a task that is still running.
// - The main task runs only on the main thread, the main worker; it is never
//   in a queue, only in its slot (main_task_slot.hpp).
// - Worker threads besides the main thread: at most the worker count less
//   one, started only when work waits and no worker is idle; a worker's
//   record is made when its thread first starts.
// - A worker that goes to sleep and one that makes work visible to it (in
//   the shared queue, in a backlogged deque) each check for the other after
//   announcing themselves, in sequentially consistent order, so a wake is
//   never lost; a task pushed into a worker's own deque owes a look of the
//   backlog watch instead (backlog_watch.hpp), which makes it visible once
//   it is stuck.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "runtime/parking.hpp"
#include "runtime/src/backlog_watch.hpp"
#include "runtime/src/brief_lock.hpp"
#include "runtime/src/exploration/exploration_hooks.hpp"
#include "runtime/src/live_count.hpp"
#include "runtime/src/main_task_slot.hpp"
#include "runtime/src/platform/context.hpp"
#include "runtime/src/platform/sanitizers.hpp"
#include "runtime/src/platform/stack_pool.hpp"
#include "runtime/src/run_queue.hpp"
#include "runtime/src/spare_blocks.hpp"
#include "runtime/src/timer_and_source_watch.hpp"
#include "runtime/src/wake_word.hpp"
#include "runtime/src/work_stealing_deque.hpp"
#include "runtime/task.hpp"
#include "runtime/timed_parking.hpp"

namespace runtime {

class TaskGroup;

// A task's record.  It lives apart from any stack, with its body's closure
// if that is small, so that a task started but not yet run holds no stack:
// it takes one when it first runs, and gives it back when it ends.
// Every parked task keeps one, so its small fields share a word: a word
// less takes the record and its closure room to a smaller allocator block.
struct Task {
  detail::Context context;
  detail::WakeWord wake;
  bool threadBound = false;
  bool closureOnHeap = false;
  bool endCounted = false;                     // by countEndOfRunningTask()
  std::uint8_t heapClosureAlignmentShift = 0;  // with closureOnHeap: it is aligned to 1 << this
  detail::TaskEntry entry = nullptr;
  void* closure = nullptr;
  // From its first run to its end; before, only the size it asked for (0
  // for the default).  Empty for the main task and thread-bound ones.
  detail::Stack stack;
  Task* next = nullptr;          // links run queues
  detail::WaitReason waitingOn;  // while parked
  // Schedule exploration's (exploration_loop.cpp), here though only tests
  // explore: a task keeps it while parked, so anywhere else it would take a
  // table by task, looked up for every runnable task at every pick.
  std::int64_t explorationPriority = 0;
  // Name its timer (a sleep's or a parkUntil()'s) while it waits, and the
  // shard of the timers that holds it.
  std::uint64_t alarmOrder = 0;
  std::uint32_t alarmShard = 0;
  const TaskGroup* group = nullptr;  // that started it, if one did

  bool waitsForItsFirstRun() const { return stack.bottom == nullptr && entry != nullptr; }
  // Once the closure has run, or never will.
  void releaseHeapClosure() {
    if (closureOnHeap) {
      ::operator delete (closure, std::align_val_t{std::size_t{1} << heapClosureAlignmentShift});
    }
  }
};

namespace detail {

using Clock = std::chrono::steady_clock;

// Sanitizers grow every frame.
constexpr std::size_t stackSize = sanitizing ? 512 * 1024 : 64 * 1024;

// How often a worker serves the shared queue, its yielded tasks and the
// oldest of its deque before its newest, so that a stream of wakes cannot
// starve them.
constexpr unsigned fairnessInterval = 61;
// Worker threads run only the loop: a small stack fits a tight address-space
// limit.
constexpr std::size_t workerThreadStackSize = sanitizing ? 1024 * 1024 : 64 * 1024;
// After a refused thread, how many demands for one pass before the next try.
constexpr unsigned refusalPatience = 256;
// How many rounds an idle worker looks for work before it sleeps: work that
// comes within them costs no sleep and wake, and rounds past them only burn
// a processor that other programs could use.
constexpr int spinRounds = 32;
// How many fairness turns the oldest task of a worker's own queue waits
// before it is taken: waiting behind newer tasks is what keeps trees of tasks
// depth first, so it is served late, yet a stream of new tasks cannot starve it.
constexpr unsigned oldestPatience = 256;
// How long a task started while its starter runs on may wait for an idle
// worker to take it (timer_and_source_watch.hpp).
constexpr std::chrono::microseconds startWakePatience(250);
// How many woken tasks in a row a worker runs straight after their wakers.
constexpr unsigned handOffLimit = 16;
// Stacks a worker keeps from tasks that ended on it, for the next tasks it
// runs: the pool's lock is shared by every worker.
constexpr std::size_t keptStackLimit = 16;
// Records a worker keeps from tasks that ended on it, for the next tasks it
// starts, each with room for a closure this large.
constexpr std::size_t spareRecordLimit = 256;
// Full lists of spare records left between workers (spare_blocks.hpp).
constexpr std::size_t spareRecordBatchLimit = 32;
constexpr std::size_t closureRoom = 64;
// Room in each worker's own queue; beyond it, tasks go to the shared queue.
constexpr std::size_t readyCapacity = 1024;
// How many more tasks a worker takes from the shared queue with the one it
// runs next, when it holds more.
constexpr std::size_t sharedBatchLimit = 16;
// Shards of the timers, the workers spread over them in turn: every timed
// park sets and withdraws a timer, and one set under one lock made workers
// queue for it.
constexpr std::size_t timerShardCount = 16;

// What becomes of a task that has switched out to its worker's loop.
enum class After { Yield, Park, ParkUntil, Sleep, End };
// Why a task is runnable, which decides where it waits for its turn.
enum class Why { Started, Woken, Yielded };

struct Worker {
  detail::Context loop;
  Task* running = nullptr;
  After after = After::Yield;
  Clock::time_point wakeAt;  // with After::Sleep and After::ParkUntil
  Expiry* expiry = nullptr;  // with After::ParkUntil
  // Tasks this worker started or woke, newest first for the worker, oldest
  // first for thieves, who take from it only while it is `backlogged`: set by
  // the watchdog once the deque held tasks for a whole startWakePatience with
  // its owner never finding it empty, cleared by the owner when it does
  // (backlog_watch.hpp).  `emptied` counts the owner's finds.
  WorkStealingDeque<Task, readyCapacity> ready;
  // A line of their own: every thief reads them, and the owner writes them
  // only when its deque turns empty (`foundEmpty` says it already did).
  alignas(64) std::atomic<bool> backlogged{false};
  std::atomic<std::uint32_t> emptied{0};
  // The watchdog's, under the backlog watch's mutex.
  std::uint32_t emptiedAtLastLook = 0;
  bool heldAtLastLook = false;
  alignas(64) bool foundEmpty = false;
  pid_t threadId = 0;  // guarded by the scheduler's mutex_; set before it first sleeps
  // Only the worker itself uses these.
  Task* handOff = nullptr;  // the task it woke last, to run next
  unsigned handOffs = 0;    // hand-offs in a row
  RunQueue<Task> yielded;   // behind everything else
  // Given back to the pool before the worker sleeps, so that a sleeping
  // worker keeps none: the every-task-blocked report reads every stack the
  // pool has handed out as a task's.
  std::array<Stack, keptStackLimit> keptStacks;
  std::size_t keptStackCount = 0;
  SpareBlocks<spareRecordLimit, spareRecordBatchLimit> spareRecords;
  // Tasks that the outside sources woke into this worker's own queue in its
  // last wait there or look on a fairness turn, with no wake for any other
  // worker: it runs them in turn, and if there are more than one they owe a
  // look of the backlog watch (backlog_watch.hpp).
  unsigned wokenBySources = 0;
  // It left the sources with the watch as a debt (timer_and_source_watch.hpp),
  // which covers this many more picks: the rest of the tasks they woke.
  bool owesWatch = false;
  unsigned picksOnDebt = 0;
  unsigned picks = 0;
  std::uint32_t timerShard = 0;  // where the tasks it parks set their timers
  std::int64_t oldestSeen = -1;  // the deque's oldest, as stolen() names it
  unsigned turnsOldestWaited = 0;
  std::size_t steals = 0;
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

// Timers that tasks parked by the workers of one shard set, on a line of
// their own.
struct alignas(64) TimerShard {
  BriefLock mutex;
  std::set<Timer, EarlierFirst> timers;
};

// The worker the calling thread is, or null.  Read through a function the
// compiler cannot inline, so that no thread's address is kept across a
// switch after which the task runs on another thread.
Worker*& currentWorker();
// The record of the task whose stack this is, which the stack's top names.
Task* taskRecordOn(const Stack& stack);
// Whether the calling thread has been asked whether it is the main thread.
bool& threadLookedUp();
// A task's first code, on its own stack (task_operations.cpp).
void taskEntry(void* argument);

class Scheduler {
 public:
  Scheduler();

  // The main thread becomes the main worker: its code so far is the main
  // task, and a loop on a stack of its own runs other tasks while that
  // task waits.  Called once, on the main thread.
  Worker* adoptMainThread();
  void makeRunnable(Task& task, Why why);

  // Acts on what the task that just switched out asked for.
  void settle(Worker& worker, Task& task);
  // A loop's first code: the main task switched to it, not from it, the
  // first time; settles that task as if it came back.
  void settleFirstSwitch(Worker& worker);
  void run(Worker& worker, Task& task);

  // Readies a switch from the yielding task straight to the next in the
  // worker's own queue, without a detour through the worker's loop: queues
  // the yielding task behind the others and returns the next, now the
  // worker's running task, which the caller must switch to at once.  Safe
  // only because that queue is the worker's alone: no other worker can
  // resume the task before its switch has saved it.  Returns null when the
  // loop has more to do: serve the shared queue and timers, or share work
  // with an idle worker.
  Task* takeForDirectYield(Worker& worker);
  // Withdraws the deadline of a task's parkUntil() unless it has fired: once
  // this returns, nothing fires it any more.
  void withdrawTimer(Task& task, Clock::time_point deadline);

  // A task waits on an outside source: if workers sleep and none watches,
  // one must, lest nobody wait in the sources for it.
  void ensureSourceWatcher();

  StackPool stacks{stackSize};
  // The pool of stacks of at least `size` bytes: `stacks`, or one of a
  // larger power of two, made when a task first asks for that size.
  StackPool& poolFor(std::size_t size);
  template <class Visit>
  void forEachPool(Visit visit) {
    visit(stacks);
    for (auto& pool : largerStacks_) {
      if (StackPool* larger = pool.load(std::memory_order_acquire)) {
        visit(*larger);
      }
    }
  }
  // A stack for a task's first run: one the calling worker kept, or the pool's.
  Stack takeStack();
  // The stack of a task that ended: kept by its worker, or back to the pool.
  void keepStack(Worker& worker, const Stack& stack);
  void returnKeptStacks(Worker& worker);
  // Memory for a task record and its closure room: one the calling worker
  // kept, one of a list another worker left, or the heap's.
  void* takeRecord();
  // Frees the worker's spare records and every list left between workers.
  void releaseSpareRecords(Worker& worker);
  LiveCount live;
  // For tests: the workers that have a record, and those whose thread has
  // started, the main worker among both.
  int workerRecords();
  int workersStarted() const { return threadsStarted_.load() + 1; }
  Clock::time_point now() const { return detail::exploring ? explorationNow() : Clock::now(); }

 private:
  // Into the worker's own queue, or the shared one when that is full
  // (overflow); then an idle worker or a new thread may take it.
  void pushReady(Worker& worker, Task& task);
  void pushShared(Task& task);
  // For a task that its worker's full deque has no room for: to the shared
  // queue, with the oldest half of the deque.
  void overflow(Worker& worker, Task& task);
  // A task taken but not run goes back where it runs next.
  void putBack(Worker& worker, Task& task);
  // Right before a task's first run.
  void giveStack(Task& task);
  // The record of a task that ended: kept by its worker, or, when its
  // spares are full, they go to the lists between workers, or are freed.
  void keepRecord(Worker& worker, Task& task);

  // A hint: a worker that turns idle just after this said no is not told of
  // work in a busy worker's own queue until that worker next switches tasks.
  bool someWorkerIdle() const;
  // Whether the worker has a task to run next besides the one running.
  static bool hasOtherWork(Worker& worker) {
    return worker.handOff != nullptr || !worker.ready.empty() || !worker.yielded.empty();
  }

  bool isMainWorker(const Worker& worker) const { return &worker == workers_.front().get(); }
  // Offers the main task in its slot and wakes the main worker if it sleeps.
  void offerMainTask(Task& task);
  // The same with mutex_ held.
  void offerMainTaskLocked(Task& task);
  // Ends the sleeping main worker's wait, wherever it waits; mutex_ held.
  void wakeMainWorker();

  // The main worker's pick: the main task if it waits in its slot, with
  // `otherwise` put back where it runs next; `otherwise` if the main task
  // does not wait, or has only just yielded and `otherwise` is a task.
  Task* takeMainTask(Worker& worker, Task* otherwise);

  // A worker thread starts when work waits and no worker is idle or looking
  // for it, up to one per processor besides the main thread.  A thread the
  // system refuses is no error: the workers there run everything, and
  // only every refusalPatience-th later demand tries again.
  void startThreadIfNeeded();
  // A detached thread of the runtime's own (a worker's, the watchdog's) on a
  // small stack; false if the system refused it.
  static bool startRuntimeThread(void* (*entry)(void*), void* argument);

  // A sleeping worker must learn of work that it cannot see.  The pusher
  // checks after its push and the sleeper checks every queue after it
  // announced itself, both in sequentially consistent order, so one of the
  // two always sees the other.  A spinning worker will look again anyway.
  void wakeWorkerIfNeeded();
  // The same with mutex_ held.
  void wakeWorkerLocked();
  // Wakes up to `count` sleepers at once, whether or not a worker spins:
  // for work known to wait, which a chain of wakes would reach one
  // sleeper's wake-up time after another.  Only sleepers that will hear
  // it are told, so fewer may wake.  Takes mutex_.
  void wakeWorkers(std::size_t count);
  // How many sleepers wait on idle_ (told of a wake or not); mutex_ held.
  int sleepersOnIdle();
  // Tells one sleeping worker to look again: one on idle_ if there is one,
  // else the main worker on its slot's condition, else the watcher.  mutex_
  // held.
  void wakeOneSleeper();

  // The watch of the timers and the outside sources
  // (timer_and_source_watch.hpp), with mutex_ held unless said otherwise.
  // A worker begins to sleep: a debt of its own it pays by looking now.
  void watchBeginSleep(Worker& worker);
  // Sleeps once: as the watcher if the watch is unattended, else until told
  // of work.  True if it waited in the sources.
  bool sleepAsWatcherOrIdle(std::unique_lock<std::mutex>& lock, Worker& worker);
  // The worker leaves its sleep, with the task it runs next or with null to
  // look again: it passes the watch on, or keeps it as a debt.
  void watchEndSleep(Worker& worker, Task* runsNext, bool leftSources);
  // Whether timers are set or tasks wait on sources, and no sleeper keeps
  // the watch.
  bool watchUnattended();
  // A new earliest deadline: the watcher looks again at the timers, or, if
  // none watches, a sleeper is woken to take the watch.
  void wakeWatcher();
  // Ends the wait of a watcher asleep in the sources or on the watch's
  // condition; false if none sleeps there.  mutex_ held.
  bool wakeSleepingWatcher();
  // A sleeper wakes to take the watch, unless one was already woken for it.
  void passWatch();
  // The backlog watch (backlog_watch.hpp), without mutex_.  A task entered
  // a worker's own queue, and no worker was told: the watchdog looks within
  // startWakePatience.
  void oweBacklogLook();
  // By the watchdog, with the watch's mutex held, once a patience after its
  // last look: marks as backlogged the deques that held tasks at the last
  // look too and whose owners have not emptied them since.
  struct BacklogLook {
    std::size_t stuck = 0;  // tasks in the deques this look marked
    bool holding = false;   // some deque holds tasks
  };
  BacklogLook lookForBacklogs();
  // Starts the watchdog and waits until it runs; false if the system
  // refused its thread (or it is not yet time to try again).
  bool startWatchdog(std::unique_lock<std::mutex>& lock);
  static void* backlogWatchdogEntry(void* scheduler);
  // The watchdog's thread, or 0 if it has not run.
  pid_t watchdogThread();
  // Someone watches now, or the debtor is back.
  void forgetWatchDebt();
  // Without mutex_: the worker, which owes the watch, picked another task;
  // if that was the last its debt covers, it pays.
  void payWatchDebtIfDue(Worker& worker);
  // Without mutex_, on a fairness turn: while none keeps the watch, the
  // worker looks at the sources without waiting.
  void pollSourcesIfUnwatched(Worker& worker);
  // After the sources woke tasks into the worker's own queue: more than it
  // takes next owe a look, so that one stuck behind another is taken.
  void shareWokenBySources(Worker& worker);
  // Until a wake or `deadline`: the main worker on its slot, any other on
  // `condition` (idle_, or the watch's for the watcher).
  void waitAsSleeper(std::unique_lock<std::mutex>& lock, Worker& worker, std::condition_variable& condition,
                     Clock::time_point deadline);
  // The shared queue changed; mutex_ held.
  void publishSharedHint() { sharedHint_.store(!shared_.empty(), std::memory_order_relaxed); }
  // The earliest timer, or null if none is set, its deadline made the hint;
  // every shard's lock held.
  const Timer* publishEarliestTimer();
  // The earliest timer's deadline, or the end of time (it takes every
  // shard's lock); and whether a timer before the end of time may be set
  // (it takes none, and counts a timer that the hint still names though it
  // was withdrawn).
  Clock::time_point earliestTimerDeadline();
  bool timersSet();
  // Whether any timer is set, withdrawn ones not counted and those at the
  // end of time counted: for a report that must neither wait for a withdrawn
  // timer's deadline nor call a sleep until the end of time blocked (it
  // takes every shard's lock, and puts the hint right).
  bool timersSetExactly();
  // A hint: the earliest timer's deadline may have come.  Read without
  // mutex_, so that a busy worker takes it only when there may be something
  // to fire.
  bool timerDue() const {
    Clock::rep earliest = earliestTimer_.load(std::memory_order_relaxed);
    return earliest != noTimer && Clock::now().time_since_epoch().count() >= earliest;
  }
  // Whether some queue that any worker may take from holds a task (a hint).
  bool workVisible();
  void addTimer(Clock::time_point deadline, Task& task, Expiry* expiry = nullptr);

  // Moves the tasks whose deadline has come to the shared queue; mutex_ held
  // (it takes every shard's lock).  True if it moved any there.
  bool fireDueTimers(Clock::time_point until);

  // The shared queue's oldest task; with more than one worker, up to
  // sharedBatchLimit more come along into the worker's own deque, marked
  // backlogged, as each take costs mutex_, which every idle worker wants.
  // The first with mutex_ held.
  // Without `lookAtTimers`, takeShared() skips the clock read that a timer
  // set calls for, as a spinning worker does after its first round.
  Task* takeSharedLocked(Worker& worker);
  Task* takeShared(Worker& worker, bool lookAtTimers = true);

  // The task handed off to, then the own queue's newest, then a yielded one.
  Task* takeOwn(Worker& worker);
  // The newest of the own queue could starve three places: the shared queue,
  // the yielded tasks and the oldest of the own queue.  Each gets its turn in
  // rotation, the oldest only once it has waited oldestPatience turns.
  Task* takeNeglected(Worker& worker, unsigned turn);
  Task* takeOldestIfStarved(Worker& worker);
  // `persistent`: as a sleeper's last look, it retries a race it lost;
  // otherwise it goes on to the next victim, as a thief that looks again.
  Task* steal(Worker& thief, bool persistent);

  // Serves the worker's own tasks first, except on every fairnessInterval-th
  // pick, so that nothing waits for ever.
  Task* findWork(Worker& worker, bool lookAtTimers = true);

  // A worker just started is already counted as spinning.
  Task* waitForWork(Worker& worker, bool alreadySpinning = false);
  // Looks for a few rounds; null if it found nothing.
  Task* spinForWork(Worker& worker, bool alreadySpinning);
  // Sleeps until it finds work, or, with null, until a push woke it to look.
  Task* sleepForWork(Worker& worker);
  [[noreturn]] void runLoop(Worker& worker, Task* task);

  // Schedule exploration's loop, which replaces every worker's: it runs
  // tasks, fires due timers and reports blocked tasks as they do.
  friend class ExplorationLoop;
  friend void discardTask(Task* task) noexcept;

  // mutex_ held, by a worker about to sleep.  Ends the process if every task
  // is blocked: every worker sleeps with nothing to run, the main task is
  // parked and no timer is set.  A task being woken, ending or settled off
  // its stack keeps its worker awake.  See DESIGN.md.
  void reportIfEveryTaskBlocked();
  // Every task is parked: each one holds a stack, which names its record.
  [[noreturn]] void reportBlockedTasks(const char* detail = nullptr);
  static void* threadEntry(void* argument);
  static void mainLoopEntry(void* argument);

  // Pools for stackSize << 1, << 2 and so on; never destroyed.
  std::array<std::atomic<StackPool*>, 14> largerStacks_{};
  std::mutex largerStacksMutex_;
  SpareBatches<spareRecordBatchLimit> spareRecordBatches_;
  // One place per worker there may be; a record is made when its thread
  // first starts (under startMutex_) and published by threadsStarted_, so a
  // reader that indexes it below that count loads the count with acquire.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> threadsStarted_{0};
  std::mutex startMutex_;  // guards the two below
  unsigned refusals_ = 0;
  unsigned demandsSinceRefusal_ = 0;
  std::mutex mutex_;  // guards the shared queue and the watch
  std::condition_variable idle_;
  RunQueue<Task> shared_;
  std::atomic<bool> sharedHint_{false};  // the shared queue may hold a task
  // At most the earliest timer's deadline, as its clock's count, or noTimer
  // if no timer is set: a pending timer that is not due yet calls for no
  // look under mutex_.  A timer set earlier lowers it, as its setter still
  // holds its shard's lock; only a look at every shard under all their locks
  // raises it.  So a withdrawn timer may leave it early, which costs one
  // look at the shards once it has passed, and never late.
  static constexpr Clock::rep noTimer = Clock::time_point::max().time_since_epoch().count();
  std::atomic<Clock::rep> earliestTimer_{noTimer};
  // Their locks are taken after mutex_ when both are, and in the shards'
  // order when several are: every timed park sets a timer and most withdraw
  // theirs, which should contend neither with workers that sleep, wake and
  // share work under mutex_, nor with the other workers' timed parks.
  std::array<TimerShard, timerShardCount> timerShards_;
  // The shards that workers set timers in: no more than there are workers.
  std::size_t timerShardsUsed_ = 1;
  std::span<TimerShard> timerShardsInUse() { return {timerShards_.data(), timerShardsUsed_}; }
  std::atomic<std::uint64_t> timerOrder_{0};
  TimerAndSourceWatch watch_;
  BacklogWatch backlog_;
  int wakesInFlight_ = 0;  // workers told of work, not yet awake; guarded by mutex_
  std::atomic<int> spinningWorkers_{0};
  std::atomic<int> sleepingWorkers_{0};
  MainTaskSlot mainSlot_;      // the main task, once the main thread is a worker, or exploring
  char* loopStack_ = nullptr;  // the main thread's loop, or the exploration loop
};

// Never destroyed: workers may still run while the process exits.
Scheduler& scheduler();

}  // namespace detail
}  // namespace runtime
