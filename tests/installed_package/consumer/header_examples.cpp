// The examples at the top of the installed headers and in the README, as a
// user copies them: each is kept as written, with only the names it leaves to
// the reader (use, run, serve...) defined around it, and each that can run
// on its own runs and checks what its text says it does.  An example that no
// longer compiles against the package, or no longer does what it says, fails
// here.  Besides what the examples print, it prints only a line naming each
// example that went wrong.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <runtime/blocking.hpp>
#include <runtime/channel.hpp>
#include <runtime/collect.hpp>
#include <runtime/condition_variable.hpp>
#include <runtime/deadline.hpp>
#include <runtime/descriptor.hpp>
#include <runtime/join_handle.hpp>
#include <runtime/listener.hpp>
#include <runtime/mutex.hpp>
#include <runtime/parking.hpp>
#include <runtime/print.hpp>
#include <runtime/scope_exit.hpp>
#include <runtime/select.hpp>
#include <runtime/semaphore.hpp>
#include <runtime/signals.hpp>
#include <runtime/sleep.hpp>
#include <runtime/socket.hpp>
#include <runtime/stream.hpp>
#include <runtime/task.hpp>
#include <runtime/task_group.hpp>
#include <runtime/timed_parking.hpp>
#include <runtime/wait_group.hpp>
#include <runtime/wait_list.hpp>
#include <runtime/workers.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool allWell = true;

void check(bool held, const char* example) {
  if (!held) {
    runtime::print("example went wrong: %s\n", example);
    allWell = false;
  }
}

struct Pair {
  int ends[2] = {-1, -1};
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends); }
  ~Pair() {
    for (int end : ends) {
      if (end >= 0) {
        runtime::closeDescriptor(end);
      }
    }
  }
};

// Writes `request` to one end of a fresh pair, lets `serve` have the other,
// and returns everything that came back before `serve` closed its end.
template <class Serve>
std::string exchange(std::string_view request, Serve serve) {
  Pair pair;
  int server = std::exchange(pair.ends[1], -1);
  auto served = runtime::start([&] { serve(server); });
  runtime::writeAll(pair.ends[0], request.data(), request.size());
  ::shutdown(pair.ends[0], SHUT_WR);
  std::string answer;
  char buffer[256];
  for (ssize_t count; (count = runtime::read(pair.ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  served.join();
  return answer;
}

void taskExample() {
  runtime::JoinHandle<int> answer = runtime::start([] { return 6 * 7; });
  runtime::start([] { runtime::print("on my own\n"); });  // detached
  int value = answer.join();
  check(value == 42, "task.hpp");
}

void joinHandleExample() {
  std::stop_source source;
  std::stop_token stop = source.get_token();
  runtime::JoinHandle<int> answer = runtime::start([] { return 6 * 7; });
  int value = answer.join();  // 42, or the task's exception rethrown
  check(value == 42, "join_handle.hpp");
  runtime::JoinHandle<int> other = runtime::start([] { return 7; });
  int used = 0;
  auto use = [&](int early) { used = early; };
  if (std::optional<int> early = other.join(stop)) {
    use(*early);
  }  // empty if stopped first
  check(used == 7, "join_handle.hpp, joined with a stop token");
}

void process(int& part, std::stop_token) { part *= 2; }

void taskGroupExample() {
  std::vector<int> parts(8, 1);
  runtime::TaskGroup group;
  for (auto& part : parts) {
    group.start([&part](std::stop_token stop) { process(part, stop); });
  }
  group.wait();  // every part processed, or the first failure rethrown
  check(parts == std::vector<int>(8, 2), "task_group.hpp");
}

void channelExample() {
  std::vector<int> used;
  auto use = [&](int number) { used.push_back(number); };
  auto run = [&](int job) { used.push_back(job); };
  std::stop_source source;
  std::stop_token stop = source.get_token();
  runtime::Channel<int> jobs(2);
  jobs.send(10);
  jobs.close();

  runtime::Channel<int> numbers(8);
  runtime::start([&] {
    numbers.send(1);
    numbers.close();
  });
  for (int number : numbers) {
    use(number);
  }  // receives until closed
  if (auto late = numbers.receiveFor(std::chrono::milliseconds(5)); late.status == runtime::ReceiveStatus::timedOut) {
  }
  for (auto job = jobs.receive(stop); job.status == runtime::ReceiveStatus::received; job = jobs.receive(stop)) {
    run(*job.value);
  }
  check(used == std::vector<int>{1, 10}, "channel.hpp");
}

void selectExample() {
  int ran = 0;
  bool idle = false;
  auto run = [&](int job) { ran = job; };
  auto reportIdle = [&] { idle = true; };
  runtime::Channel<int> jobs(1);
  runtime::Channel<int> stopSignal(0);
  jobs.send(5);
  for (int round = 0; round < 2; ++round) {
    runtime::Receive job(jobs);
    runtime::Receive stop(stopSignal);
    switch (runtime::select(job, stop, runtime::Deadline(std::chrono::milliseconds(50)))) {
      case 0:
        run(*job.value);
        break;  // job.value is empty if `jobs` was closed
      case 1:
        return;
      case 2:
        reportIdle();
        break;
    }
  }
  check(ran == 5 && idle, "select.hpp");
}

void deadlineExample() {
  runtime::Deadline patience(std::chrono::hours(24 * 365 * 300));  // waits for ever
  check(runtime::select(patience, runtime::Default()) == 1, "deadline.hpp");
}

void sleepExample() {
  auto start = std::chrono::steady_clock::now();
  runtime::sleepFor(std::chrono::milliseconds(50));
  check(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50), "sleep.hpp");
  runtime::TaskGroup group;
  int ticks = 0;
  group.start([&](std::stop_token stop) {
    auto tick = [&] { ++ticks; };
    while (runtime::sleepFor(std::chrono::seconds(1), stop)) {
      tick();
    }
  });
  group.requestStop();
  group.wait();
  check(ticks == 0, "sleep.hpp, stopped");
}

void waitGroupExample() {
  std::atomic<int> worked{0};
  auto work = [&] { worked += 1; };
  std::stop_source source;
  std::stop_token stop = source.get_token();
  auto example = [&]() {
    runtime::WaitGroup pending;
    pending.add(1);
    runtime::start([&] {
      work();
      pending.done();
    });
    pending.wait();
    if (!pending.wait(stop)) {
      return;
    }  // stopped before the work was done
    check(worked == 1, "wait_group.hpp");
  };
  example();
}

void mutexExample() {
  runtime::Mutex mutex;
  std::map<std::string, int> totals;  // guarded by `mutex`
  runtime::start([&] {
    std::lock_guard hold(mutex);
    totals["jobs"] += 1;
  }).join();
  check(totals["jobs"] == 1, "mutex.hpp");
}

void conditionVariableExample() {
  runtime::Mutex mutex;
  runtime::ConditionVariable ready;
  std::vector<int> queue;
  int job = 3;
  auto waiter = runtime::start([&] {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty(); });
    return queue.front();
  });
  {
    std::lock_guard hold(mutex);
    queue.push_back(job);
  }
  ready.notify_one();
  check(waiter.join() == 3, "condition_variable.hpp");
}

void semaphoreExample() {
  std::atomic<int> talking{0};
  std::atomic<int> most{0};
  auto talkToServer = [&] {
    int now = ++talking;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    runtime::sleepFor(std::chrono::milliseconds(1));
    --talking;
  };
  std::stop_source source;
  std::stop_token stop = source.get_token();
  runtime::Semaphore connections(4);  // at most 4 at once
  runtime::TaskGroup clients;
  for (int client = 0; client < 12; ++client) {
    clients.start([&] {
      connections.acquire();
      talkToServer();
      connections.release();
    });
  }
  clients.wait();
  if (connections.acquire(stop)) {
    talkToServer();
    connections.release();
  }
  check(most >= 1 && most <= 4, "semaphore.hpp");
}

void blockingExample() {
  std::string path = "/proc/self/comm";
  auto readWholeFile = [](const std::string& name) {
    std::string text;
    int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[256];
    for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
  };
  int descriptor = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  std::string text = runtime::runBlocking([&] { return readWholeFile(path); });
  runtime::runBlocking([&] { ::fsync(descriptor); });
  ::close(descriptor);
  check(!text.empty(), "blocking.hpp");
}

void descriptorExample() {
  Pair pair;
  int fd = pair.ends[0];
  char buffer[8];
  std::size_t size = sizeof buffer;
  ssize_t count;
  auto writer = runtime::start([&] {
    runtime::sleepFor(std::chrono::milliseconds(5));
    runtime::writeAll(pair.ends[1], "ready", 5);
  });
  auto example = [&] {
    while ((count = ::read(fd, buffer, size)) < 0 && runtime::lastError() == EAGAIN) {
      if (runtime::waitReadable(fd, std::chrono::seconds(5)) != runtime::Readiness::ready) {
        return;  // timed out or closed
      }
    }
  };
  example();
  writer.join();
  check(count == 5 && std::string_view(buffer, 5) == "ready", "descriptor.hpp");
}

void echo(int connection, std::stop_token stop) {  // a task per connection
  char buffer[1024];
  ssize_t count;
  while ((count = runtime::read(connection, buffer, sizeof buffer, stop)) > 0 &&
         runtime::writeAll(connection, buffer, count, stop) == count) {
  }
  if (count < 0 && runtime::lastError() != ECANCELED) {
    runtime::print("echo: %s\n", std::strerror(runtime::lastError()));
  }
  runtime::closeDescriptor(connection);
}

void socketExample() {
  std::stop_source source;
  std::string answer = exchange("hello, echo", [&](int connection) { echo(connection, source.get_token()); });
  check(answer == "hello, echo", "socket.hpp");
}

void streamExample() {
  std::stop_source source;
  std::stop_token stop = source.get_token();
  auto deadline = runtime::deadlineAfter(std::chrono::seconds(10));
  std::string answer = exchange("one\r\ntwo\nthree\n", [&](int connection) {
    runtime::BufferedReader in(connection);
    runtime::BufferedWriter out(connection);
    for (runtime::ReadResult line; (line = in.readLine(deadline, stop)).status == runtime::ReadStatus::complete;) {
      out.append(line.bytes.data(), line.bytes.size());
      if (in.bufferedSize() == 0 && out.flush(deadline, stop) < 0) {  // nothing more to answer at once
        break;
      }
    }
    runtime::closeDescriptor(connection);
  });
  check(answer == "onetwothree", "stream.hpp");
}

void listenerExample() {
  std::stop_source source;
  std::stop_token stop = source.get_token();
  int listener = runtime::listen("127.0.0.1", 0);
  int port = runtime::localPort(listener);
  int client = runtime::connectTo("localhost", port, runtime::deadlineAfter(std::chrono::seconds(5)), stop);
  check(listener >= 0 && port > 0 && client >= 0, "listener.hpp");
  runtime::closeDescriptor(client);
  runtime::closeDescriptor(listener);
}

int served = 0;

// signals.hpp's service: runs until its stop.
void serve(std::stop_token stop) {
  while (runtime::sleepFor(std::chrono::seconds(10), stop)) {
  }
  served += 1;
}

// The README's connection: echoes lines until the stop, then closes.
void serve(int connection, std::stop_token stop) {
  runtime::BufferedReader in(connection);
  for (runtime::ReadResult line;
       (line = in.readUntil('\n', runtime::noDeadline, stop)).status == runtime::ReadStatus::complete;) {
    runtime::writeAll(connection, line.bytes.data(), line.bytes.size(), stop);
  }
  runtime::closeDescriptor(connection);
}

void signalsExample() {
  runtime::Channel<int> jobs(1);
  int logged = 0;
  auto log = [&](int number) { logged = number; };
  {
    runtime::Signals shutdown{SIGINT, SIGTERM};
    runtime::TaskGroup group;
    std::stop_callback stopGroup(shutdown.stopToken(), [&] { group.requestStop(); });
    group.start([](std::stop_token stop) { serve(stop); });
    runtime::start([] { ::raise(SIGTERM); });
    int number = shutdown.wait();  // the group is stopping already
    group.wait();
    check(number == SIGTERM && served == 1, "signals.hpp");

    runtime::start([] { ::raise(SIGINT); });
    runtime::Receive job(jobs);
    runtime::Signaled signaled(shutdown);
    if (runtime::select(job, signaled) == 1) {
      log(signaled.number());
    }
    check(logged == SIGINT, "signals.hpp, in a select");
  }
}

void printAndScopeExitExamples() {
  std::atomic<int> counter{80000};
  runtime::print("workers=%d  counter=%d\n", 8, counter.load());
  runtime::WaitGroup pending;
  pending.add(1);
  {
    runtime::ScopeExit signalDone([&] { pending.done(); });
  }
  pending.wait();
  runtime::collect();
  int remaining = runtime::liveTasks();
  check(remaining >= 1, "collect.hpp");
}

void timedParkingExample() {
  static runtime::detail::SelectDecision decision;
  constexpr int timedOut = 0;
  struct Timeout : runtime::Expiry {
    bool expire() override { return decision.claim(timedOut); }
  } timeout;
  runtime::parkUntil(runtime::now() + std::chrono::milliseconds(50), timeout);
  check(decision.winner() == timedOut, "timed_parking.hpp");
}

// README: a select over two channels and a deadline, results and a group, and
// a condition wait.
void readmeExamples() {
  runtime::Channel<int> jobs(1);
  runtime::Channel<int> stop(0);
  int ran = 0;
  auto run = [&](int job) { ran = job; };
  jobs.send(9);
  {
    runtime::Receive job(jobs);
    runtime::Receive stopped(stop);
    switch (runtime::select(job, stopped, runtime::Deadline(std::chrono::milliseconds(50)))) {
      case 0:
        run(*job.value);
        break;  // empty if `jobs` was closed
      case 1:
        return;  // `stop` was closed
      case 2:
        break;  // nothing within 50 ms
    }
  }
  check(ran == 9, "README, select");

  std::atomic<int> polls{0};
  auto poll = [&] { polls += 1; };
  runtime::JoinHandle<int> answer = runtime::start([] { return 6 * 7; });
  runtime::TaskGroup group;
  group.start([&](std::stop_token stop) {
    while (runtime::sleepFor(std::chrono::milliseconds(10), stop)) {
      poll();
    }
  });
  int value = answer.join();  // 42
  group.requestStop();
  group.wait();
  check(value == 42, "README, join and group");

  auto body = [] {
    volatile char deep[512 * 1024];
    deep[0] = 1;
    return deep[0];
  };
  check(runtime::start(runtime::TaskOptions{.stackSize = 1 << 20}, body).join() == 1, "README, a deeper stack");

  runtime::Mutex mutex;
  runtime::ConditionVariable changed;
  std::vector<int> pending;
  runtime::start([&] {
    std::lock_guard hold(mutex);
    pending.push_back(1);
    changed.notify_one();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return !pending.empty(); });
  check(pending.size() == 1, "README, condition wait");
}

// README: the graceful shutdown, with a client that has one line echoed and
// then sends the signal.
void readmeShutdownExample() {
  std::uint16_t port = 0;
  runtime::Channel<std::uint16_t> listening(1);
  auto client = runtime::start([&] {
    std::optional<std::uint16_t> serverPort = listening.receive();
    int connection = runtime::connectTo("127.0.0.1", *serverPort);
    runtime::writeAll(connection, "ping\n", 5);
    runtime::BufferedReader in(connection);
    std::string echoed(in.readLine().bytes);
    ::raise(SIGINT);
    // Ends once the server has closed the connection on its stop.
    runtime::ReadStatus last = in.readLine().status;
    runtime::closeDescriptor(connection);
    return echoed == "ping" && last == runtime::ReadStatus::ended;
  });

  runtime::Signals shutdown{SIGINT, SIGTERM};
  std::stop_token stop = shutdown.stopToken();
  int listener = runtime::listen("127.0.0.1", 0);
  port = static_cast<std::uint16_t>(runtime::localPort(listener));
  listening.send(port);
  runtime::TaskGroup connections;
  int connection;
  while ((connection = runtime::accept(listener, nullptr, nullptr, stop)) >= 0) {
    // serve() reads with `stop`, answers what it has read, and closes the connection
    connections.start([connection, stop] { serve(connection, stop); });
  }
  // runtime::lastError() is ECANCELED once a signal came
  check(runtime::lastError() == ECANCELED, "README, shutdown: accept");
  runtime::closeDescriptor(listener);
  connections.wait();
  check(client.join(), "README, shutdown: the client's echo and end");
}

}  // namespace

// parking.hpp's example is the inside of a facility: it parks until a waker
// that only a facility would have takes it off the list, so it is built, not run.
struct Nothing {};
void parkingExample(std::mutex& mutex_, runtime::detail::WaitList<Nothing>& waiters_) {
  runtime::detail::Waiter<Nothing> waiter{&runtime::currentTask(), {}};
  std::unique_lock lock(mutex_);
  waiters_.push(waiter);  // a WaitList (wait_list.hpp)
  lock.unlock();
  runtime::park({runtime::detail::WaitReason::WaitGroup});
}

// With "no-signals", leaves out the examples that deliver signals, which an
// emulator may not deliver as a kernel does.
int main(int argumentCount, char** arguments) {
  runtime::setWorkerCount(4);
  taskExample();
  joinHandleExample();
  taskGroupExample();
  channelExample();
  selectExample();
  deadlineExample();
  sleepExample();
  waitGroupExample();
  mutexExample();
  conditionVariableExample();
  semaphoreExample();
  blockingExample();
  descriptorExample();
  socketExample();
  streamExample();
  listenerExample();
  printAndScopeExitExamples();
  timedParkingExample();
  readmeExamples();
  if (argumentCount < 2 || std::string_view(arguments[1]) != "no-signals") {
    signalsExample();
    readmeShutdownExample();
  }
  return allWell ? 0 : 1;
}
