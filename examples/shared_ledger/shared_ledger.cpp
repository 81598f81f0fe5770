// Clerks post payments to one shared ledger.  Each payment needs a
// confirmation number from the bank, a task that hands them out in order
// over a channel, and the clerk asks for it while holding the ledger, so
// that entries and numbers stay in the same order.  An auditor waits on a
// condition variable until every payment is in, then checks the ledger.
//
// The clerk waits for the bank with the ledger locked: a runtime::Mutex
// allows that, since whoever waits for the ledger parks and leaves its
// worker to the others.  A std::mutex would block the workers themselves.
#include <cstdint>
#include <mutex>
#include <runtime/channel.hpp>
#include <runtime/condition_variable.hpp>
#include <runtime/mutex.hpp>
#include <runtime/print.hpp>
#include <runtime/task.hpp>
#include <vector>

struct Entry {
  int clerk;
  std::int64_t amount;
  std::int64_t confirmation;
};

int main() {
  constexpr int clerks = 4;
  constexpr int paymentsEach = 100;
  constexpr std::size_t payments = clerks * paymentsEach;
  runtime::Channel<std::int64_t> confirmations(0);
  runtime::Mutex ledgerLock;
  runtime::ConditionVariable posted;
  std::vector<Entry> ledger;  // guarded by ledgerLock

  runtime::start([&] {
    for (std::int64_t number = 1; number <= static_cast<std::int64_t>(payments); ++number) {
      confirmations.send(number);
    }
  });
  for (int clerk = 0; clerk < clerks; ++clerk) {
    runtime::start([&, clerk] {
      for (std::int64_t amount = 1; amount <= paymentsEach; ++amount) {
        std::lock_guard hold(ledgerLock);
        ledger.push_back({clerk, amount, confirmations.receive().value()});
        posted.notify_one();
      }
    });
  }

  std::unique_lock lock(ledgerLock);
  posted.wait(lock, [&] { return ledger.size() == payments; });
  std::int64_t total = 0;
  bool inOrder = true;
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    total += ledger[i].amount;
    inOrder = inOrder && ledger[i].confirmation == static_cast<std::int64_t>(i + 1);
  }
  runtime::print("ledger: %d entries, total %d, confirmations %s\n", ledger.size(), total,
                 inOrder ? "in order" : "out of order");
}
