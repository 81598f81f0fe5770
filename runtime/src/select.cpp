#include "runtime/select.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/parking.hpp"

namespace runtime::detail {

namespace {

// The pick among ready cases: the seeded generator under exploration, so a
// seed still fixes the run; otherwise a generator of the thread's own.
std::uint64_t randomWord() {
  if (exploring) {
    return explorationRandom();
  }
  thread_local std::uint64_t state =
      reinterpret_cast<std::uintptr_t>(&state) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Room for the cases' indices: on the stack for the usual few, on the heap
// beyond.
class CaseIndexes {
 public:
  explicit CaseIndexes(std::size_t count)
      : heap_(count > inlineCount ? std::make_unique<std::size_t[]>(count) : nullptr),
        indexes_(heap_ ? heap_.get() : inline_),
        count_(count) {}

  std::size_t* begin() { return indexes_; }
  std::size_t* end() { return indexes_ + count_; }
  std::size_t size() const { return count_; }
  std::size_t& operator[](std::size_t i) { return indexes_[i]; }
  void truncate(std::size_t count) { count_ = count; }

 private:
  static constexpr std::size_t inlineCount = 8;
  std::size_t inline_[inlineCount];
  std::unique_ptr<std::size_t[]> heap_;
  std::size_t* indexes_;
  std::size_t count_;
};

// Random 32-bit halves of the generator's words.
class RandomHalves {
 public:
  std::uint32_t next() {
    if (left_ == 0) {
      word_ = randomWord();
      left_ = 2;
    }
    --left_;
    auto half = static_cast<std::uint32_t>(word_);
    word_ >>= 32;
    return half;
  }

 private:
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// A uniform pick below `bound` by multiplying, not dividing (a division
// costs as much as the rest of a ready select): the high half of a random
// 32-bit number times `bound`, redrawn in the rare case that would favour
// some picks.
std::size_t below(std::uint32_t bound, RandomHalves& random) {
  std::uint64_t product = std::uint64_t{random.next()} * bound;
  if (static_cast<std::uint32_t>(product) < bound) {
    std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
    while (static_cast<std::uint32_t>(product) < threshold) {
      product = std::uint64_t{random.next()} * bound;
    }
  }
  return static_cast<std::size_t>(product >> 32);
}

// Fisher-Yates.
void shuffle(CaseIndexes& order) {
  RandomHalves random;
  for (std::size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[below(static_cast<std::uint32_t>(i), random)]);
  }
}

void wake(Task* task) {
  if (task != nullptr) {
    unpark(*task);
  }
}

}  // namespace

// One call of select, in the steps it takes: try each case on its own; take
// the default or a deadline already past; lock every channel and try its
// cases again; queue a waiter on every case and park; withdraw the waiters
// that lost.
class Selection {
 public:
  Selection(SelectCase* const* cases, std::size_t count) : cases_(cases), count_(count), order_(count) { classify(); }

  // The cheap way when a case is ready: each case on its own, with only its
  // own channel's lock.  A channel case whose hint says it cannot complete is
  // left to the locked pass, so the pick is uniform among the hinted cases;
  // when there is only one, as in a select that mostly waits for one channel
  // beside a stop signal, it needs no random draw at all.  Each event is
  // asked here, once, whether it has happened: that is its hint and its try.
  std::optional<std::size_t> tryEachAlone() {
    std::size_t hinted = 0;
    std::size_t onlyHinted = 0;
    for (std::size_t i : order_) {
      if (isChannel(i) ? channelCase(i).mayBeReady() : ask(eventCase(i))) {
        ++hinted;
        onlyHinted = i;
      }
    }
    if (hinted == 1 && tryAlone(onlyHinted)) {
      return complete(onlyHinted);
    }
    // Every later pass takes the cases in this order too, so the first ready
    // one is a uniform pick among the ready ones.
    shuffle(order_);
    if (hinted > 1) {
      for (std::size_t i : order_) {
        if (mayBeReady(i) && tryAlone(i)) {
          return complete(i);
        }
      }
    }
    return std::nullopt;
  }

  // With no case ready: the default, or the deadline if it has passed.
  std::optional<std::size_t> takeWithoutWaiting() {
    if (defaultCase_ != count_) {
      return complete(defaultCase_);
    }
    if (hasDeadline() && cases_[deadlineCase_]->deadline_ <= now()) {
      return complete(deadlineCase_);
    }
    if (order_.size() == 0 && !hasDeadline()) {
      fault("select with no case that can ever complete");
    }
    return std::nullopt;
  }

  // Every channel locked at once, each case tried again, then a waiter on
  // each; parks until one completes, and withdraws the rest.
  std::size_t wait() {
    ChannelLocks locks(*this);
    locks.lockAll();
    if (std::optional<std::size_t> ready = tryEachLocked(locks)) {
      return *ready;
    }
    SelectDecision decision;
    enqueueEverywhere(decision, locks);
    park(decision);
    auto winner = static_cast<std::size_t>(decision.winner());
    withdrawAllBut(winner);
    return complete(winner);
  }

 private:
  // Each channel that a case names, locked in address order, once however
  // many cases name it, so that two selects sharing channels cannot deadlock.
  class ChannelLocks {
   public:
    explicit ChannelLocks(Selection& selection) : selection_(selection), order_(selection.channelCases_) {
      std::copy_if(selection.order_.begin(), selection.order_.end(), order_.begin(),
                   [&](std::size_t i) { return selection.isChannel(i); });
      std::sort(order_.begin(), order_.end(),
                [&](std::size_t a, std::size_t b) { return std::less<std::mutex*>()(mutexOf(a), mutexOf(b)); });
    }

    void lockAll() {
      forEachChannel([](std::mutex& mutex) { mutex.lock(); });
    }
    void unlockAll() {
      forEachChannel([](std::mutex& mutex) { mutex.unlock(); });
    }

   private:
    std::mutex* mutexOf(std::size_t i) { return &selection_.channelCase(i).mutex(); }

    template <class Action>
    void forEachChannel(Action action) {
      for (std::size_t k = 0; k < order_.size(); ++k) {
        if (k == 0 || mutexOf(order_[k]) != mutexOf(order_[k - 1])) {
          action(*mutexOf(order_[k]));
        }
      }
    }

    Selection& selection_;
    CaseIndexes order_;
  };

  // Lists the channel and event cases in order_, counts the channel cases,
  // and finds the default and the deadline.
  void classify() {
    std::size_t listed = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      SelectCase& each = *cases_[i];
      each.completed_ = false;
      if (each.kind_ == SelectCase::Kind::channel) {
        ++channelCases_;
        order_[listed++] = i;
      } else if (each.kind_ == SelectCase::Kind::event) {
        order_[listed++] = i;
      } else if ((each.kind_ == SelectCase::Kind::otherwise ? defaultCase_ : deadlineCase_) != count_) {
        fault("select with more than one default or deadline case");
      } else {
        (each.kind_ == SelectCase::Kind::otherwise ? defaultCase_ : deadlineCase_) = i;
      }
    }
    order_.truncate(listed);
  }

  // With every channel locked: the first ready channel case, completed once
  // the locks are released; none leaves them held.  The events are not asked
  // again: each watch tells of one that has happened since the first pass.
  std::optional<std::size_t> tryEachLocked(ChannelLocks& locks) {
    for (std::size_t i : order_) {
      Task* counterpart = nullptr;
      if (isChannel(i) && channelCase(i).attempt(counterpart)) {
        locks.unlockAll();
        wake(counterpart);
        return complete(i);
      }
    }
    return std::nullopt;
  }

  // With every channel locked: a waiter on each channel, all pointing to
  // `decision`; then the locks go, and the events are watched, so that one
  // that has happened meanwhile wins at once and the park returns at once.
  void enqueueEverywhere(SelectDecision& decision, ChannelLocks& locks) {
    Task& self = currentTask();
    for (std::size_t i : order_) {
      if (isChannel(i)) {
        channelCase(i).enqueue(self, decision, static_cast<int>(i));
      }
    }
    locks.unlockAll();
    if (order_.size() == channelCases_) {
      return;
    }
    // An event that happens between its check in the first pass and the watch
    // below must still win: watching one that has happened claims the
    // decision at once.
    switchPoint();
    for (std::size_t i : order_) {
      if (!isChannel(i)) {
        eventCase(i).watch(self, decision, static_cast<int>(i));
      }
    }
  }

  // Until a counterpart, an event or the deadline wins `decision`.
  void park(SelectDecision& decision) {
    if (hasDeadline()) {
      DeadlineClaim expiry(decision, static_cast<int>(deadlineCase_));
      parkUntil(cases_[deadlineCase_]->deadline_, expiry);
    } else {
      runtime::park({WaitReason::Select, order_.size()});
    }
  }

  // The winner's waiter left its list with the counterpart that claimed it;
  // the others may still be queued.  Once this returns, nothing refers to
  // the select.
  void withdrawAllBut(std::size_t winner) {
    for (std::size_t i : order_) {
      if (!isChannel(i)) {
        eventCase(i).unwatch();
      } else if (i != winner) {
        std::lock_guard lock(channelCase(i).mutex());
        channelCase(i).withdraw();
      }
    }
  }

  // Without a lock: false when case `i` plainly cannot complete now (stale
  // at worst; the locked pass tries a channel case for certain).
  bool mayBeReady(std::size_t i) { return isChannel(i) ? channelCase(i).mayBeReady() : eventCase(i).happened_; }

  // An event's ready() may cost a system call, so its answer is kept for the
  // rest of the first pass.
  static bool ask(EventCase& event) {
    event.happened_ = event.ready();
    return event.happened_;
  }

  // Completes case `i` now if it can, holding only its own channel's lock.
  bool tryAlone(std::size_t i) {
    if (!isChannel(i)) {
      return eventCase(i).happened_;
    }
    Task* counterpart = nullptr;
    bool done = false;
    {
      std::lock_guard lock(channelCase(i).mutex());
      done = channelCase(i).attempt(counterpart);
    }
    wake(counterpart);
    return done;
  }

  bool isChannel(std::size_t i) const { return cases_[i]->kind_ == SelectCase::Kind::channel; }
  bool hasDeadline() const { return deadlineCase_ != count_; }
  ChannelCase& channelCase(std::size_t i) { return static_cast<ChannelCase&>(*cases_[i]); }
  EventCase& eventCase(std::size_t i) { return static_cast<EventCase&>(*cases_[i]); }
  std::size_t complete(std::size_t i) {
    cases_[i]->completed_ = true;
    return i;
  }

  SelectCase* const* cases_;
  std::size_t count_;
  std::size_t channelCases_ = 0;
  std::size_t defaultCase_ = count_;  // count_ when there is none
  std::size_t deadlineCase_ = count_;
  CaseIndexes order_;
};

std::size_t selectAmong(SelectCase* const* cases, std::size_t count) {
  switchPoint();
  Selection selection(cases, count);
  if (std::optional<std::size_t> ready = selection.tryEachAlone()) {
    return *ready;
  }
  if (std::optional<std::size_t> immediate = selection.takeWithoutWaiting()) {
    return *immediate;
  }
  switchPoint();
  return selection.wait();
}

}  // namespace runtime::detail
