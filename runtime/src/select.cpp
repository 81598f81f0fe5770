#include "runtime/select.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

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

std::size_t selectAmong(SelectCase* const* cases, std::size_t count) {
  switchPoint();
  std::size_t channelCases = 0;
  std::size_t eventCases = 0;
  std::size_t defaultCase = count;
  std::size_t deadlineCase = count;
  for (std::size_t i = 0; i < count; ++i) {
    SelectCase& each = *cases[i];
    each.completed_ = false;
    if (each.kind_ == SelectCase::Kind::channel) {
      ++channelCases;
    } else if (each.kind_ == SelectCase::Kind::event) {
      ++eventCases;
    } else if ((each.kind_ == SelectCase::Kind::otherwise ? defaultCase : deadlineCase) != count) {
      fault("select with more than one default or deadline case");
    } else {
      (each.kind_ == SelectCase::Kind::otherwise ? defaultCase : deadlineCase) = i;
    }
  }
  auto isChannel = [&](std::size_t i) { return cases[i]->kind_ == SelectCase::Kind::channel; };
  auto channelCase = [&](std::size_t i) -> ChannelCase& { return static_cast<ChannelCase&>(*cases[i]); };
  auto eventCase = [&](std::size_t i) -> EventCase& { return static_cast<EventCase&>(*cases[i]); };
  auto complete = [&](std::size_t i) {
    cases[i]->completed_ = true;
    return i;
  };

  // The channel and event cases, in random order: the first ready one is a
  // uniform pick among the ready ones.
  CaseIndexes order(channelCases + eventCases);
  for (std::size_t i = 0, next = 0; i < count; ++i) {
    if (isChannel(i) || cases[i]->kind_ == SelectCase::Kind::event) {
      order[next++] = i;
    }
  }
  shuffle(order);

  // First each case on its own: the cheap way when one is ready.
  for (std::size_t i : order) {
    if (!isChannel(i)) {
      if (eventCase(i).ready()) {
        return complete(i);
      }
      continue;
    }
    if (!channelCase(i).mayBeReady()) {
      continue;  // the locked pass below tries it for certain
    }
    Task* counterpart = nullptr;
    bool done = false;
    {
      std::lock_guard lock(channelCase(i).mutex());
      done = channelCase(i).attempt(counterpart);
    }
    if (done) {
      wake(counterpart);
      return complete(i);
    }
  }
  if (defaultCase != count) {
    return complete(defaultCase);
  }
  bool hasDeadline = deadlineCase != count;
  if (hasDeadline && cases[deadlineCase]->deadline_ <= now()) {
    return complete(deadlineCase);
  }
  if (order.size() == 0 && !hasDeadline) {
    fault("select with no case that can ever complete");
  }
  switchPoint();

  // Then every channel locked at once, in address order, each only once.
  CaseIndexes lockOrder(channelCases);
  std::copy_if(order.begin(), order.end(), lockOrder.begin(), isChannel);
  auto address = [&](std::size_t i) { return &channelCase(i).mutex(); };
  std::sort(lockOrder.begin(), lockOrder.end(),
            [&](std::size_t a, std::size_t b) { return std::less<std::mutex*>()(address(a), address(b)); });
  auto forEachChannel = [&](auto action) {
    for (std::size_t k = 0; k < lockOrder.size(); ++k) {
      if (k == 0 || address(lockOrder[k]) != address(lockOrder[k - 1])) {
        action(channelCase(lockOrder[k]).mutex());
      }
    }
  };
  forEachChannel([](std::mutex& mutex) { mutex.lock(); });
  auto unlockAll = [&] { forEachChannel([](std::mutex& mutex) { mutex.unlock(); }); };

  for (std::size_t i : order) {
    Task* counterpart = nullptr;
    if (isChannel(i) ? channelCase(i).attempt(counterpart) : eventCase(i).ready()) {
      unlockAll();
      wake(counterpart);
      return complete(i);
    }
  }
  SelectDecision decision;
  Task& self = currentTask();
  for (std::size_t i : order) {
    if (isChannel(i)) {
      channelCase(i).enqueue(self, decision, static_cast<int>(i));
    }
  }
  unlockAll();
  // Events are watched only now: one that has happened meanwhile wins at
  // once, and the park below returns at once.
  for (std::size_t i : order) {
    if (!isChannel(i)) {
      eventCase(i).watch(self, decision, static_cast<int>(i));
    }
  }

  if (hasDeadline) {
    DeadlineClaim expiry(decision, static_cast<int>(deadlineCase));
    parkUntil(cases[deadlineCase]->deadline_, expiry);
  } else {
    park({detail::WaitReason::Select, order.size()});
  }

  // The winner's waiter left its list with the counterpart that claimed it;
  // the others may still be queued.
  auto winner = static_cast<std::size_t>(decision.winner());
  for (std::size_t i : order) {
    if (!isChannel(i)) {
      eventCase(i).unwatch();
    } else if (i != winner) {
      std::lock_guard lock(channelCase(i).mutex());
      channelCase(i).withdraw();
    }
  }
  return complete(winner);
}

}  // namespace runtime::detail
