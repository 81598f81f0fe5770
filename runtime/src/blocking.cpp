// The pool behind runBlocking: threads apart from the workers, started when
// work arrives and none is idle, each of which then serves a queue of work
// for good.  The work and its outcome live on the caller's stack; the caller
// parks until the thread that ran the work unparks it.
#include "runtime/blocking.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/parking.hpp"
#include "runtime/src/blocking_pool.hpp"

namespace runtime::detail {

namespace {

// Blocking work mostly waits, so a few threads already cover it; the bound
// only keeps a burst of thousands of calls from reserving a stack of megabytes
// for each, which a 32-bit address space would not hold.  At 64 the pool
// reserves at most half a gibibyte with the usual 8 MiB stacks.
constexpr int poolThreadLimit = 64;

std::atomic<int> jobsInFlight{0};

bool& onPoolThread() {
  thread_local bool poolThread = false;
  return poolThread;
}

class BlockingPool {
 public:
  // Hands `job` to an idle thread, a new one, or the first of the pool's
  // threads to come free.  False when the pool has no thread and the system
  // refused one (or all the threads it may have are still being started):
  // then the job is the caller's to run.
  bool hand(BlockingJob& job) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > queued_ || (running_ > 0 && running_ + starting_ >= poolThreadLimit)) {
        enqueue(job);
        return true;
      }
      if (running_ + starting_ >= poolThreadLimit) {
        return false;
      }
      ++starting_;
    }
    bool started = startThread(job);
    std::lock_guard lock(mutex_);
    --starting_;
    if (started) {
      ++running_;
      return true;
    }
    // A thread that exists never exits, so it will come to the job.
    if (running_ > 0) {
      enqueue(job);
      return true;
    }
    return false;
  }

  void addThreads(std::vector<pid_t>& threads) {
    std::lock_guard lock(mutex_);
    threads.insert(threads.end(), threadIds_.begin(), threadIds_.begin() + threadIdCount_);
  }

 private:
  // mutex_ held.
  void enqueue(BlockingJob& job) {
    job.next = nullptr;
    if (newest_ != nullptr) {
      newest_->next = &job;
    } else {
      oldest_ = &job;
    }
    newest_ = &job;
    ++queued_;
    jobQueued_.notify_one();
  }

  // mutex_ held, the queue not empty.
  BlockingJob& dequeue() {
    BlockingJob& job = *oldest_;
    oldest_ = job.next;
    if (oldest_ == nullptr) {
      newest_ = nullptr;
    }
    --queued_;
    return job;
  }

  // The new thread takes `firstJob` with it, so that the job's caller, which
  // counts as work in flight, covers the moment before the thread's id is
  // known.  User code runs there: the system's default stack size.
  static bool startThread(BlockingJob& firstJob) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
      return false;
    }
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = ::pthread_create(&thread, &attributes, &BlockingPool::threadEntry, &firstJob);
    ::pthread_attr_destroy(&attributes);
    return error == 0;
  }

  static void* threadEntry(void* firstJob);

  [[noreturn]] void serve(BlockingJob& firstJob) {
    onPoolThread() = true;
    {
      std::lock_guard lock(mutex_);
      threadIds_[threadIdCount_++] = ::gettid();
    }
    BlockingJob* job = &firstJob;
    for (;;) {
      // The job is gone once its caller runs again.
      Task& caller = *job->caller;
      job->run(*job);
      unpark(caller);
      std::unique_lock lock(mutex_);
      ++idle_;
      jobQueued_.wait(lock, [this] { return oldest_ != nullptr; });
      --idle_;
      job = &dequeue();
    }
  }

  std::mutex mutex_;
  std::condition_variable jobQueued_;
  BlockingJob* oldest_ = nullptr;
  BlockingJob* newest_ = nullptr;
  int queued_ = 0;
  int idle_ = 0;      // threads waiting for a job
  int running_ = 0;   // threads started
  int starting_ = 0;  // threads being started, which the system may refuse
  // Room for every thread the pool may start, made with the pool: a thread
  // that had to allocate here as memory ran out would end the process
  // with an exception that nobody catches.
  std::array<pid_t, poolThreadLimit> threadIds_{};
  int threadIdCount_ = 0;
};

// Never destroyed: its threads wait on it while the process exits.
BlockingPool& pool() {
  static BlockingPool* const instance = new BlockingPool;
  return *instance;
}

void* BlockingPool::threadEntry(void* firstJob) {
  // A name that says whose thread it is, in debuggers and in /proc.
  ::pthread_setname_np(::pthread_self(), "conc-blocking");
  pool().serve(*static_cast<BlockingJob*>(firstJob));
}

}  // namespace

void runBlockingJob(BlockingJob& job) {
  // Asked first: the task layer starts with it, and only then says whether
  // it explores.
  Task& caller = currentTask();
  if (exploring || onPoolThread()) {
    job.run(job);
    return;
  }
  job.caller = &caller;
  jobsInFlight.fetch_add(1);
  if (!pool().hand(job)) {
    jobsInFlight.fetch_sub(1);
    job.run(job);
    return;
  }
  park({WaitReason::Blocking});
  jobsInFlight.fetch_sub(1);
}

int blockingWorkInFlight() { return jobsInFlight.load(); }

void addBlockingThreads(std::vector<pid_t>& threads) { pool().addThreads(threads); }

}  // namespace runtime::detail
