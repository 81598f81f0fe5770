#pragma once
// A mutex for critical sections of a few dozen instructions that many
// workers enter at once (the timers): a contender spins briefly, as the
// holder is about to leave, before it sleeps in the kernel, where a wake
// would cost far more than the section.  Satisfies Lockable.
#include <pthread.h>

namespace runtime::detail {

class BriefLock {
 public:
  BriefLock() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;
  ~BriefLock() { ::pthread_mutex_destroy(&mutex_); }

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace runtime::detail
