// A task whose one frame is larger than its stack and the page below it,
// and that writes only the frame's first byte, the one farthest down.  A
// frame that did not touch its pages in order on the way down would put that
// byte into the stack below, where a parked task waits, or past it.  The
// runtime must end the process with its stack-overflow fault; returning from
// main means the write went unnoticed.
#include <cstddef>
#include <runtime/task.hpp>
#include <runtime/wait_group.hpp>
#include <string_view>
#include <utility>

namespace {

template <std::size_t kibibytes>
[[gnu::noinline]] int oneLargeFrame() {
  volatile char frame[kibibytes * 1024];
  frame[0] = 1;
  return frame[0];
}

// Just past the default stack and the page below it, and one stack further.
constexpr std::pair<std::string_view, int (*)()> frames[] = {
    {"one-frame-of-72-KiB", oneLargeFrame<72>},
    {"one-frame-of-136-KiB", oneLargeFrame<136>},
};

}  // namespace

int main(int argumentCount, char** arguments) {
  std::string_view name = argumentCount > 1 ? arguments[1] : "";
  for (const auto& [frameName, frame] : frames) {
    if (frameName == name) {
      // A task takes its stack when it first runs: the neighbour's lies below.
      runtime::WaitGroup arrived;
      runtime::WaitGroup release;
      arrived.add(1);
      release.add(1);
      auto neighbour = runtime::start([&] {
        arrived.done();
        release.wait();
      });
      arrived.wait();
      runtime::start(frame).join();
      release.done();
      neighbour.join();
      return 0;
    }
  }
  return 2;
}
