// The program from the outside, on both task layers: what it prints, when,
// and that nothing about its surroundings makes it fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "expected_output.hpp"
#include "many_runs.hpp"

namespace program_test {
namespace {

struct Program {
  const char* name;
  const char* path;
};

const Program programs[] = {
    {"lightweight", CONC_PROGRAM_PATH},
    {"threads", CONC_THREADS_PROGRAM_PATH},
    {"lightweight3Workers", CONC_3_WORKERS_PROGRAM_PATH},
    {"lightweight8Workers", CONC_8_WORKERS_PROGRAM_PATH},
};

struct Scenario {
  const char* name;
  std::vector<std::string> arguments;
  StandardOutput standardOutput = StandardOutput::Captured;
  bool singleProcessor = false;
};

// One processor is where a runtime that spins, or waits for a second worker,
// stalls; arguments that look like options or formats must be ignored; output
// that cannot be delivered must not change the exit status or reach stderr.
const Scenario scenarios[] = {
    {"Plain", {}},
    {"OneProcessor", {}, StandardOutput::Captured, true},
    {"HelpArgument", {"--help"}},
    {"SeveralArguments", {"x y", "-", "--", "%d%s%n"}},
    {"StandardOutputClosed", {}, StandardOutput::Closed},
    {"StandardOutputClosedOneProcessor", {}, StandardOutput::Closed, true},
    {"StandardOutputBrokenPipe", {}, StandardOutput::BrokenPipe},
    {"StandardOutputFull", {}, StandardOutput::FullDevice},
};

// The timer task sleeps this long between printing line 2 and handing over line 3.
constexpr std::chrono::milliseconds timerDelay(50);

void PrintTo(const Program& program, std::ostream* stream) { *stream << program.name; }
void PrintTo(const Scenario& scenario, std::ostream* stream) { *stream << scenario.name; }

class ProgramRun : public testing::TestWithParam<std::tuple<Program, Scenario>> {};

TEST_P(ProgramRun, PrintsTheFiveLinesAndExitsCleanly) {
  const auto& [program, scenario] = GetParam();
  Launch launch{commandFor(program.path, scenario.arguments), {}, scenario.standardOutput, scenario.singleProcessor};
  SCOPED_TRACE("replay: " + replayCommand(launch));
  Outcome outcome = run(launch);

  EXPECT_TRUE(outcome.exitedWithZero()) << outcome.describeStatus();
  EXPECT_EQ(outcome.standardError, "") << "standard error:\n" << showOutput(outcome.standardError);
  if (scenario.standardOutput != StandardOutput::Captured) {
    return;
  }
  std::string problems;
  for (const std::string& problem : outputProblems(outcome.standardOutput)) {
    problems += "  " + problem + "\n";
  }
  EXPECT_EQ(problems, "") << "standard output:\n" << showOutput(outcome.standardOutput);
  if (outcome.lines.size() >= 3) {
    // The longest the program can have waited between the two writes; a
    // reader held up by a busy machine makes it longer, never shorter.
    auto longestPossibleWait = outcome.lines[2].writtenBy - outcome.lines[1].notWrittenBefore;
    EXPECT_GE(longestPossibleWait, timerDelay)
        << "line 3 was written at most "
        << std::chrono::duration_cast<std::chrono::microseconds>(longestPossibleWait).count() << " us after line 2";
  }
}

INSTANTIATE_TEST_SUITE_P(, ProgramRun, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(scenarios)),
                         [](const testing::TestParamInfo<ProgramRun::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A runtime needs no thread besides the main one to be right: when the system
// refuses threads, the program prints the same five lines and exits cleanly.
// The limits apply to the child alone, through the util-linux tools; a limit
// on processes binds only a user without privileges, so the child becomes
// one when we are root: a user of its own for each case, since the limit
// counts every process of the user, and the cases may run side by side.
struct Refusal {
  const char* name;
  std::vector<std::string> limit;  // the prlimit option
  bool asAnotherUser;
  bool singleProcessor;
  // The emulator needs a thread and address space of its own.
  bool emulatorFits;
  const char* user = "";  // with asAnotherUser
};

const Refusal refusals[] = {
    {"OneProcessPerUser", {"--nproc=1:1"}, true, false, false, "60001"},
    {"OneProcessPerUserOneProcessor", {"--nproc=1:1"}, true, true, false, "60002"},
    {"TwoProcessesPerUser", {"--nproc=2:2"}, true, false, true, "60003"},
    {"TwoProcessesPerUserOneProcessor", {"--nproc=2:2"}, true, true, true, "60004"},
    {"AddressSpace16MiB", {"--as=16777216"}, false, false, false},
    {"AddressSpace16MiBOneProcessor", {"--as=16777216"}, false, true, false},
};

void PrintTo(const Refusal& refusal, std::ostream* stream) { *stream << refusal.name; }

std::vector<std::string> unprivileged(const std::string& user) {
  return {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
}

// The other user may not reach the build tree (a private home or temporary
// directory), so it runs a copy of the program from a directory anyone can read.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    namespace fs = std::filesystem;
    char directory[] = "/tmp/conc-refused-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
      return;
    }
    directory_ = directory;
    path_ = directory_ + "/" + fs::path(program).filename().string();
    std::error_code error;
    fs::copy_file(program, path_, error);
    fs::permissions(directory_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    error);
  }
  ~ProgramCopy() {
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

class RefusedThreads : public testing::TestWithParam<Refusal> {};

INSTANTIATE_TEST_SUITE_P(, RefusedThreads, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_P(RefusedThreads, TheProgramPrintsTheFiveLinesWithTheThreadsItGets) {
  const Refusal& refusal = GetParam();
  bool emulated = commandFor("").size() > 1;
  if (emulated && !refusal.emulatorFits) {
    GTEST_SKIP() << "the emulator itself needs more than the limit allows";
  }
  if (CONC_SANITIZED) {
    // Address space, and threads of their own: the leak check's at exit,
    // the race detector's from the start.
    GTEST_SKIP() << "the sanitizers need more of what the limit refuses";
  }
  std::vector<std::string> command = {"/usr/bin/prlimit"};
  command.insert(command.end(), refusal.limit.begin(), refusal.limit.end());
  if (refusal.asAnotherUser && ::geteuid() == 0) {
    std::vector<std::string> probeCommand = unprivileged(refusal.user);
    probeCommand.push_back("/bin/true");
    Outcome probe = run(Launch{probeCommand, {}});
    if (!probe.exitedWithZero()) {
      GTEST_SKIP() << "cannot run a child as an unprivileged user here: " << probe.standardError;
    }
    std::vector<std::string> asUser = unprivileged(refusal.user);
    command.insert(command.end(), asUser.begin(), asUser.end());
  }
  ProgramCopy program(CONC_PROGRAM_PATH);
  ASSERT_FALSE(program.path().empty()) << "no copy of the program";
  for (const std::string& word : commandFor(program.path())) {
    command.push_back(word);
  }
  Launch launch{command, {}, StandardOutput::Captured, refusal.singleProcessor};
  SCOPED_TRACE("replay: " + replayCommand(launch));
  Outcome outcome = run(launch);
  EXPECT_TRUE(outcome.exitedWithZero()) << outcome.describeStatus();
  EXPECT_EQ(outcome.standardError, "") << "standard error:\n" << showOutput(outcome.standardError);
  std::string problems;
  for (const std::string& problem : outputProblems(outcome.standardOutput)) {
    problems += "  " + problem + "\n";
  }
  EXPECT_EQ(problems, "") << "standard output:\n" << showOutput(outcome.standardOutput);
}

// Why the thread-economy program cannot run here under a limit on processes
// as a user of its own, or null.
const char* noLimitedThreadEconomy() {
  if (commandFor("").size() > 1 || CONC_SANITIZED) {
    return "the emulator and the sanitizers need threads of their own that the limit refuses";
  }
  if (::geteuid() != 0) {
    return "needs root to run the child as a user of its own";
  }
  return nullptr;
}

// The thread-economy program's copy with `argument`, under the prlimit
// option `limit`, as `user`.
Launch limitedThreadEconomy(const ProgramCopy& program, const std::string& limit, const std::string& user,
                            const std::string& argument) {
  std::vector<std::string> command = {"/usr/bin/prlimit", limit};
  std::vector<std::string> asUser = unprivileged(user);
  command.insert(command.end(), asUser.begin(), asUser.end());
  command.push_back(program.path());
  command.push_back(argument);
  return Launch{command, {}};
}

// A refused thread is tried again on a later demand: once the limit is
// raised, the runtime gets its worker threads back.  The program raises its
// own limit (see thread_economy_program.cpp).
TEST(RefusedThreadsLater, ALaterDemandStartsAThreadOnceTheLimitIsRaised) {
  if (const char* reason = noLimitedThreadEconomy()) {
    GTEST_SKIP() << reason;
  }
  ProgramCopy program(CONC_THREAD_ECONOMY_PROGRAM_PATH);
  ASSERT_FALSE(program.path().empty()) << "no copy of the program";
  Launch launch = limitedThreadEconomy(program, "--nproc=1:64", "60005", "retry");
  SCOPED_TRACE("replay: " + replayCommand(launch));
  Outcome outcome = run(launch);
  ASSERT_TRUE(outcome.exitedWithZero()) << outcome.describeStatus() << "\n" << outcome.standardError;
  int processors = 0;
  int whileRefused = -1;
  int onceAllowed = -1;
  ASSERT_EQ(3, std::sscanf(outcome.standardOutput.c_str(), "processors=%d threads while refused=%d once allowed=%d",
                           &processors, &whileRefused, &onceAllowed))
      << outcome.standardOutput;
  if (processors < 2) {
    GTEST_SKIP() << "one processor: no worker thread is ever started";
  }
  EXPECT_EQ(0, whileRefused);
  EXPECT_GE(onceAllowed, 1);
}

// Blocking work when the system refuses the pool its threads: with no thread
// to spare, the calling task runs the work itself; with one, the calls that
// find no idle thread wait for it.  Either way each call returns its value
// (see thread_economy_program.cpp).
struct BlockingRefusal {
  const char* name;
  const char* limit;
  const char* user;
  int poolThreads;
  int firstCallOnTheMainThread;
};

const BlockingRefusal blockingRefusals[] = {
    {"NoThreadToSpare", "--nproc=1:1", "60006", 0, 1},
    {"OneThreadToSpare", "--nproc=2:2", "60007", 1, 0},
};

void PrintTo(const BlockingRefusal& refusal, std::ostream* stream) { *stream << refusal.name; }

class RefusedBlockingThreads : public testing::TestWithParam<BlockingRefusal> {};

INSTANTIATE_TEST_SUITE_P(, RefusedBlockingThreads, testing::ValuesIn(blockingRefusals),
                         [](const testing::TestParamInfo<BlockingRefusal>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(RefusedBlockingThreads, EveryCallReturnsItsValue) {
  const BlockingRefusal& refusal = GetParam();
  if (const char* reason = noLimitedThreadEconomy()) {
    GTEST_SKIP() << reason;
  }
  ProgramCopy program(CONC_THREAD_ECONOMY_PROGRAM_PATH);
  ASSERT_FALSE(program.path().empty()) << "no copy of the program";
  Launch launch = limitedThreadEconomy(program, refusal.limit, refusal.user, "blocking");
  SCOPED_TRACE("replay: " + replayCommand(launch));
  Outcome outcome = run(launch);
  ASSERT_TRUE(outcome.exitedWithZero()) << outcome.describeStatus() << "\n" << outcome.standardError;
  int poolThreads = -1;
  int firstOnMain = -1;
  int sum = -1;
  int wanted = 0;
  ASSERT_EQ(4, std::sscanf(outcome.standardOutput.c_str(),
                           "blocking threads=%d first call on the main thread=%d sum=%d want=%d", &poolThreads,
                           &firstOnMain, &sum, &wanted))
      << outcome.standardOutput;
  EXPECT_EQ(refusal.poolThreads, poolThreads);
  EXPECT_EQ(refusal.firstCallOnTheMainThread, firstOnMain);
  EXPECT_EQ(wanted, sum);
}

// Faults that show once in tens or hundreds of runs, a wake-up lost between
// workers above all, hang or garble one run of many; the runs share the
// processors, which shuffles their timing further.  The first failure stops
// the test, with the command that replays it.
class RepeatedRuns : public testing::TestWithParam<Program> {};

TEST_P(RepeatedRuns, EveryRunPrintsTheFiveLinesAndExitsCleanly) {
  Launch launch{commandFor(GetParam().path), {}};
  ManyRuns runs = runMany(
      CONC_PROGRAM_REPEATS, [&launch](int) { return problemsWithRun(launch); }, true);
  EXPECT_EQ(0, runs.failures) << runs.failures << " of " << runs.runs << " runs failed\n" << runs.report;
}

INSTANTIATE_TEST_SUITE_P(, RepeatedRuns, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace program_test
