// What a task may take for granted about the processor state it runs in,
// whichever worker resumes it: an ABI-aligned stack and its own floating
// point control settings (rounding mode, as both SSE and x87 see it).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <memory>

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

}  // namespace
