#pragma once
// Timed parking: park() that can also end at a deadline, the one timed wait
// of the facilities above the task layer (select.hpp, and the timed waits of
// mutex.hpp, condition_variable.hpp and semaphore.hpp), and the task layer's
// clock.
//
// parkUntil(deadline, expiry) parks the calling task as park() does.  Once
// `deadline` has passed, the task layer calls expiry.expire(), from whatever
// thread notices: if it returns true, the deadline has won the wake and the
// task resumes as if unparked; if false, whoever won instead will unpark the
// task, and it stays parked until then.  So the park is still paired with
// exactly one wake, and the expiry and the unpark can never both wake it.
// Once parkUntil() returns, the task layer no longer refers to `expiry`: a
// deadline that did not fire is withdrawn first.  It takes the clock's own
// time point: a facility turns its caller's duration or time point, in
// whatever unit, into one with deadlineAfter() or deadlineAt()
// (deadline.hpp), which saturate where a plain conversion would overflow.
//
// now() is the clock deadlines are measured on: steady_clock, or virtual
// time under schedule exploration, where letting a deadline pass is one of
// the seeded choices.
//
//   struct Timeout : runtime::Expiry {
//     bool expire() override { return decision.claim(timedOut); }
//   } timeout;
//   runtime::parkUntil(runtime::now() + std::chrono::milliseconds(50), timeout);

#include <chrono>

namespace runtime {

class Expiry {
 public:
  // True if the deadline wins the wake; called at most once per parkUntil().
  virtual bool expire() = 0;

 protected:
  ~Expiry() = default;
};

void parkUntil(std::chrono::steady_clock::time_point deadline, Expiry& expiry);

std::chrono::steady_clock::time_point now();

}  // namespace runtime
