// What a task may take for granted about the processor state it runs in,
// whichever worker resumes it: an ABI-aligned stack, its own floating point
// control settings (rounding mode, as both SSE and x87 see it) and its own
// exceptions in flight and being handled.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "schedules.hpp"

namespace {

// Not inlined, so that the check runs in a frame of its own at the depth the
// task reached, with the alignment the compiler assumed on entry.
[[gnu::noinline]] bool stackIsAligned() {
  alignas(16) volatile char probe[16] = {};
  return reinterpret_cast<std::uintptr_t>(&probe[0]) % 16 == 0;
}

TEST(Context, EveryTaskStartsAndResumesOnAnAlignedStack) {
  facilities::forEachSchedule([] {
    auto finished = std::make_shared<runtime::WaitGroup>();
    auto misaligned = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) {
      finished->add(1);
      runtime::start([finished, misaligned] {
        for (int step = 0; step < 10; ++step) {
          if (!stackIsAligned()) {
            misaligned->fetch_add(1);
          }
          runtime::yield();
        }
        finished->done();
      });
    }
    finished->wait();
    EXPECT_EQ(0, misaligned->load());
  });
}

unsigned sseRounding() { return _mm_getcsr() & _MM_ROUND_MASK; }

// Each task keeps the rounding mode it set, however its switches interleave
// with tasks that keep another one.
TEST(Context, EachTaskKeepsItsOwnRoundingMode) {
  facilities::forEachSchedule([] {
    constexpr int modes[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    auto finished = std::make_shared<runtime::WaitGroup>();
    auto changed = std::make_shared<std::atomic<int>>(0);
    for (int mode : modes) {
      finished->add(1);
      runtime::start([finished, changed, mode] {
        std::fesetround(mode);
        unsigned sse = sseRounding();
        for (int step = 0; step < 20; ++step) {
          runtime::yield();
          if (std::fegetround() != mode || sseRounding() != sse) {
            changed->fetch_add(1);
          }
        }
        std::fesetround(FE_TONEAREST);
        finished->done();
      });
    }
    finished->wait();
    EXPECT_EQ(0, changed->load());
    EXPECT_EQ(FE_TONEAREST, std::fegetround());
  });
}

// Tasks switch while an exception is in flight and while they handle one:
// each must rethrow, read and count only its own, as a thread would, however
// their switches interleave and whichever worker resumes them.  Reporting a
// failure over a channel from a catch block is the everyday case.
TEST(Context, EachTaskHandlesItsOwnException) {
  facilities::forEachSchedule([] {
    constexpr int tasks = 6;
    constexpr int steps = 10;
    auto reports = std::make_shared<runtime::Channel<std::string>>(tasks);
    auto wrong = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < tasks; ++i) {
      runtime::start([reports, wrong, i] {
        const std::string own = "failure in task " + std::to_string(i);
        auto expect = [&wrong](bool holds) {
          if (!holds) {
            wrong->fetch_add(1);
          }
        };
        // Runs while the exception unwinds this task's frames.
        struct SwitchWhileUnwinding {
          std::function<void(bool)> expect;
          ~SwitchWhileUnwinding() {
            for (int step = 0; step < steps; ++step) {
              runtime::yield();
              expect(std::uncaught_exceptions() == 1);
            }
          }
        };
        try {
          SwitchWhileUnwinding unwinding{expect};
          throw std::runtime_error(own);
        } catch (const std::runtime_error& caught) {
          for (int step = 0; step < steps; ++step) {
            runtime::yield();
            expect(std::uncaught_exceptions() == 0 && caught.what() == own);
          }
          reports->send(caught.what());
          try {
            throw;
          } catch (const std::runtime_error& again) {
            runtime::yield();
            expect(&again == &caught && again.what() == own);
          }
          try {
            std::rethrow_exception(std::current_exception());
          } catch (const std::runtime_error& current) {
            expect(current.what() == own);
          }
        }
        expect(std::uncaught_exceptions() == 0 && std::current_exception() == nullptr);
      });
    }
    std::set<std::string> reported;
    for (int i = 0; i < tasks; ++i) {
      reported.insert(reports->receive().value_or(""));
    }
    EXPECT_EQ(std::size_t{tasks}, reported.size());
    EXPECT_EQ(1, facilities::waitForLiveTasks(1));
    EXPECT_EQ(0, wrong->load());
  });
}

}  // namespace
