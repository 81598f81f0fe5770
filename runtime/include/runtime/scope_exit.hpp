#pragma once
// ScopeExit runs an action when it goes out of scope, on every way out of the
// scope: after the scope's last statement, on return and during unwinding.
//
//   runtime::ScopeExit signalDone([&] { pending.done(); });

#include <utility>

namespace runtime {

template <class Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { action_(); }

 private:
  Action action_;
};

}  // namespace runtime
