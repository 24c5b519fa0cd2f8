// The scheduler on real and refused threads: every check is reported once with its verdict,
// whichever threads ran it; fail-fast and retries hold on the pool and on the calling thread; the
// time limit is each attempt's, another worker takes the place of one abandoned past it, and it
// ends a fail-fast run as a failure does; an interrupt starts no check and abandons those running,
// whose threads keep what they use alive after the run; the pool grows only once a check has
// waited for a busy pool, so that checks waiting for each other meet; each check runs on a thread
// named after it; a worker starting a check wakes the runner's thread; the interrupt handlers take
// one signal delivered twice as one interrupt and keep to the end a run settled.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "crash.hpp"
#include "report.hpp"
#include "scheduler.hpp"
#include "thread_hook.hpp"
#include "worker_pool.hpp"

namespace zol_runner::detail {
namespace {

using Kind = ExpectedAbort::Kind;

// Written by the checks, read by the tests once the run is over.
std::thread::id calling_thread;
std::atomic<int> checks_on_calling_thread{0};
std::atomic<int> first_attempts_left{0};  // how many more times `fails_then_passes` fails

CheckResult passes() {
  checks_on_calling_thread += std::this_thread::get_id() == calling_thread ? 1 : 0;
  return {};
}
CheckResult returns_failure() { return std::unexpected(std::string("bad reading")); }
CheckResult throws_std_exception() { throw std::runtime_error("device vanished"); }
CheckResult throws_other() { throw 42; }
CheckResult fails_then_passes() {
  if (first_attempts_left.fetch_sub(1) > 0) {
    return std::unexpected(std::string("not yet"));
  }
  return {};
}

// Holds the checks below until a test lets them go, so that a test decides when an abandoned
// worker finishes.
std::atomic<bool> released{false};
void wait_for_release() { released.wait(false); }
void release() {
  released = true;
  released.notify_all();
}

// Fails its first attempt, then waits: its retry runs past any time limit.
CheckResult fails_then_waits() {
  if (first_attempts_left.fetch_sub(1) > 0) {
    return std::unexpected(std::string("not yet"));
  }
  wait_for_release();
  return {};
}

// Each attempt takes 20 ms and fails.
CheckResult fails_in_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::unexpected(std::string("still wrong"));
}

// Stands in for SIGINT arriving while it runs; on a worker it then waits, as a check the interrupt
// cannot stop.
InterruptFlag interrupt{0};
CheckResult interrupts() {
  interrupt = SIGINT;
  if (std::this_thread::get_id() != calling_thread) {
    wait_for_release();
  }
  return {};
}

constexpr CheckDescriptor check(std::string_view name, CheckFunction function,
                                ExpectedAbort abort = {}) {
  return {.name = name, .expected_abort = abort, .function = function};
}

constexpr CheckDescriptor builds_only() {
  CheckDescriptor descriptor = check("t::compile_fail_is_never_called", &returns_failure);
  descriptor.compile_fail = true;
  return descriptor;
}

const CheckDescriptor CHECKS[] = {
    check("t::passes", &passes),
    check("t::returns_failure", &returns_failure),
    check("t::throws_std_exception", &throws_std_exception),
    check("t::throws_other", &throws_other),
    check("t::aborts_as_expected", &throws_std_exception, {Kind::Yes, {}}),
    check("t::aborts_with_the_message", &throws_std_exception, {Kind::WithMessage, "vanish"}),
    check("t::aborts_with_another_message", &throws_std_exception, {Kind::WithMessage, "tile"}),
    check("t::does_not_abort", &passes, {Kind::Yes, {}}),
    builds_only(),
    check("t::passes_too", &passes),
};

// What the report of CHECKS says after the verdicts, the same whichever threads ran them.
constexpr std::string_view CHECKS_SUMMARY = R"(
failures:

---- t::returns_failure ----
bad reading

---- t::throws_std_exception ----
device vanished

---- t::throws_other ----
the check threw an exception that is not a std::exception

---- t::aborts_with_another_message ----
the check aborted, but not with the expected message
  message: device vanished
 expected: tile

---- t::does_not_abort ----
the check did not abort as expected

failures:
    t::returns_failure
    t::throws_std_exception
    t::throws_other
    t::aborts_with_another_message
    t::does_not_abort

test result: FAILED. 5 passed; 5 failed; 0 ignored; 0 filtered out; finished in 0.00s

)";

// NOLINTNEXTLINE(performance-unnecessary-value-param): the shape of every thread starter
std::expected<std::thread, std::error_code> refuse(std::function<void()>) {
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::atomic<int> threads_left{0};

// Starts as many threads as `threads_left` says, then refuses.
std::expected<std::thread, std::error_code> start_some(std::function<void()> work) {
  if (threads_left.fetch_sub(1) > 0) {
    return start_os_thread(std::move(work));
  }
  return refuse(std::move(work));
}

std::atomic<int> thread_requests{0};

// Starts every thread but the second asked for, as an OS short of threads for a moment.
std::expected<std::thread, std::error_code> refuse_the_second(std::function<void()> work) {
  if (thread_requests.fetch_add(1) == 1) {
    return refuse(std::move(work));
  }
  return start_os_thread(std::move(work));
}

ScheduleSettings on(std::size_t width, ThreadStarter start_thread) {
  ScheduleSettings settings;
  settings.width = width;
  settings.start_thread = start_thread;
  return settings;
}

struct Scheduled {
  std::string report;
  std::string errors;
  std::vector<std::string> verdicts;  // the "test NAME ... VERDICT" lines, sorted
  ScheduleResult result;
  std::weak_ptr<SharedChecks> checks;  // what the run's workers shared
};

Scheduled run_checks(std::span<const CheckDescriptor> checks, const ScheduleSettings& settings) {
  calling_thread = std::this_thread::get_id();
  checks_on_calling_thread = 0;
  std::ostringstream out;
  std::ostringstream err;
  Report report(out, err, {.program = "prog", .count_flaky = settings.policy.retries > 0});
  const auto shared = std::make_shared<SharedChecks>("prog", runnable_checks(checks));
  const ScheduleResult result = run_scheduled(shared, settings, report);
  // Only a time limit or an interrupt abandons a check.
  if (!settings.policy.time_limit && settings.interrupt == nullptr) {
    EXPECT_FALSE(result.abandoned);
  }
  (void)report.finish(0, {});
  Scheduled scheduled{out.str(), err.str(), {}, result, shared};
  std::istringstream lines(scheduled.report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("test ") && line.find(" ... ") != std::string::npos) {
      scheduled.verdicts.push_back(line);
    }
  }
  std::ranges::sort(scheduled.verdicts);
  return scheduled;
}

struct Threads {
  std::string_view what;
  std::size_t width;
  ThreadStarter start_thread;
  int threads;          // what `start_some` allows
  bool on_this_thread;  // the checks run on the calling thread
};

const Threads THREADS[] = {
    {"four OS threads", 4, &start_os_thread, 0, false},
    {"one OS thread", 1, &start_os_thread, 0, false},
    {"every thread refused", 4, &refuse, 0, true},
    {"one thread of four", 4, &start_some, 1, false},
};

TEST(Scheduler, EveryCheckIsReportedOnceWithItsVerdictWhateverTheThreads) {
  const std::vector<std::string> verdicts = {
      "test t::aborts_as_expected ... ok",
      "test t::aborts_with_another_message ... FAILED",
      "test t::aborts_with_the_message ... ok",
      "test t::compile_fail_is_never_called ... ok",
      "test t::does_not_abort ... FAILED",
      "test t::passes ... ok",
      "test t::passes_too ... ok",
      "test t::returns_failure ... FAILED",
      "test t::throws_other ... FAILED",
      "test t::throws_std_exception ... FAILED",
  };
  for (const Threads& threads : THREADS) {
    SCOPED_TRACE(threads.what);
    threads_left = threads.threads;
    const Scheduled scheduled = run_checks(CHECKS, on(threads.width, threads.start_thread));
    EXPECT_EQ(scheduled.verdicts, verdicts);
    EXPECT_TRUE(scheduled.report.ends_with(CHECKS_SUMMARY)) << scheduled.report;
    // t::passes, t::passes_too and t::does_not_abort look at their thread.
    EXPECT_EQ(checks_on_calling_thread, threads.on_this_thread ? 3 : 0);
  }
}

TEST(Scheduler, FailFastStartsNoCheckAfterTheFirstFailure) {
  const CheckDescriptor checks[] = {
      check("t::passes", &passes),
      check("t::fails", &returns_failure),
      check("t::would_pass", &passes),
      check("t::would_fail", &returns_failure),
  };
  // One check at a time, so that the failure comes before any later check is taken.
  for (const Threads& threads : {THREADS[1], THREADS[2]}) {
    SCOPED_TRACE(threads.what);
    ScheduleSettings settings = on(1, threads.start_thread);
    settings.policy.fail_fast = true;
    const Scheduled scheduled = run_checks(checks, settings);
    EXPECT_EQ(scheduled.verdicts,
              (std::vector<std::string>{"test t::fails ... FAILED", "test t::passes ... ok"}));
    EXPECT_TRUE(scheduled.report.ends_with(
        "\n2 checks did not run: --fail-fast stopped the run after a failure\n\n"
        "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 filtered out; 2 not run; "
        "finished in 0.00s\n\n"))
        << scheduled.report;
  }
}

TEST(Scheduler, RetriesRunAFailingCheckAgainUntilItPasses) {
  struct Case {
    std::size_t retries;
    int failures;  // of t::fails_then_passes before it passes
    std::string verdict;
  };
  const Case cases[] = {
      {0, 0, "test t::fails_then_passes ... ok"},
      {0, 1, "test t::fails_then_passes ... FAILED"},
      {1, 1, "test t::fails_then_passes ... FLAKY (passed on attempt 2)"},
      {3, 2, "test t::fails_then_passes ... FLAKY (passed on attempt 3)"},
      {2, 3, "test t::fails_then_passes ... FAILED"},
  };
  const CheckDescriptor checks[] = {check("t::fails_then_passes", &fails_then_passes)};
  for (const Threads& threads : {THREADS[1], THREADS[2]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << threads.what << ", " << c.retries << " retries, "
                                        << c.failures << " failures");
      first_attempts_left = c.failures;
      ScheduleSettings settings = on(1, threads.start_thread);
      settings.policy.retries = c.retries;
      const Scheduled scheduled = run_checks(checks, settings);
      EXPECT_EQ(scheduled.verdicts, std::vector<std::string>{c.verdict});
      // Each failed attempt is shown under its number.
      const std::size_t shown = std::min(static_cast<std::size_t>(c.failures), c.retries + 1);
      for (std::size_t attempt = 1; attempt <= shown; ++attempt) {
        const std::string heading = c.retries == 0
                                        ? "---- t::fails_then_passes ----\nnot yet\n"
                                        : "---- t::fails_then_passes (attempt " +
                                              std::to_string(attempt) + ") ----\nnot yet\n";
        EXPECT_NE(scheduled.report.find(heading), std::string::npos) << scheduled.report;
      }
    }
  }
}

// Whether the abandoned worker let go of what it shared with the run, once it finished; waits a
// while for it to finish.
bool let_go_in_time(const std::weak_ptr<SharedChecks>& checks) {
  for (int i = 0; i < 1000 && !checks.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return checks.expired();
}

TEST(Scheduler, TheTimeLimitIsEachAttemptsAndEarlierFailuresStay) {
  released = false;
  first_attempts_left = 1;
  const CheckDescriptor checks[] = {
      check("t::fails_then_waits", &fails_then_waits),
      check("t::fails_in_a_while", &fails_in_a_while),
      check("t::passes", &passes),
  };
  // The pool cannot grow beside the worker that t::fails_then_waits holds: the OS refused the
  // second one, so only the replacement of the abandoned worker starts another.
  thread_requests = 0;
  ScheduleSettings settings = on(2, &refuse_the_second);
  settings.policy.time_limit = TimeLimit{.duration = std::chrono::milliseconds(200), .text = "0.2 s"};
  settings.policy.retries = 15;  // 16 attempts of t::fails_in_a_while: 320 ms in all
  const Scheduled scheduled = run_checks(checks, settings);
  EXPECT_TRUE(scheduled.result.abandoned);
  EXPECT_EQ(scheduled.verdicts, (std::vector<std::string>{"test t::fails_in_a_while ... FAILED",
                                                          "test t::fails_then_waits ... FAILED",
                                                          "test t::passes ... ok"}));
  // Another worker took the abandoned one's place: the checks after it ran on a worker, where the
  // limit still holds, and not on this thread, where none could.
  EXPECT_EQ(thread_requests, 3);
  EXPECT_EQ(checks_on_calling_thread, 0);
  EXPECT_EQ(scheduled.errors, "");
  EXPECT_NE(scheduled.report.find("---- t::fails_then_waits (attempt 1) ----\nnot yet\n\n"
                                  "---- t::fails_then_waits (attempt 2) ----\ntimed out after "
                                  "0.2 s\n"),
            std::string::npos)
      << scheduled.report;
  EXPECT_NE(scheduled.report.find("---- t::fails_in_a_while (attempt 16) ----\nstill wrong\n"),
            std::string::npos)
      << scheduled.report;
  // The abandoned worker still holds what it uses after the run; it lets go once it finishes.
  EXPECT_FALSE(scheduled.checks.expired());
  release();
  EXPECT_TRUE(let_go_in_time(scheduled.checks));
}

TEST(Scheduler, ATimeLimitEndsAFailFastRunAsAFailureDoes) {
  released = false;
  first_attempts_left = 0;
  const CheckDescriptor checks[] = {
      check("t::waits", &fails_then_waits),
      check("t::would_pass", &passes),
      check("t::would_pass_too", &passes),
  };
  ScheduleSettings settings = on(1, &start_os_thread);
  settings.policy.fail_fast = true;
  settings.policy.time_limit = TimeLimit{.duration = std::chrono::milliseconds(100), .text = "0.1 s"};
  const Scheduled scheduled = run_checks(checks, settings);
  EXPECT_EQ(scheduled.verdicts, std::vector<std::string>{"test t::waits ... FAILED"});
  EXPECT_TRUE(scheduled.report.ends_with(
      "\n2 checks did not run: --fail-fast stopped the run after a failure\n\n"
      "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 filtered out; 2 not run; "
      "finished in 0.00s\n\n"))
      << scheduled.report;
  release();
  EXPECT_TRUE(let_go_in_time(scheduled.checks));
}

TEST(Scheduler, AnInterruptStartsNoCheckAndAbandonsThoseRunning) {
  const CheckDescriptor checks[] = {
      check("t::passes", &passes),
      check("t::interrupts", &interrupts),
      check("t::passes_too", &passes),
      check("t::passes_again", &passes),
  };
  struct Case {
    Threads threads;
    std::string interrupted;  // the verdict of t::interrupts
    bool abandoned;
  };
  // On the calling thread, the interrupt is noticed once the running check returns.
  const Case cases[] = {
      {THREADS[1], "test t::interrupts ... FAILED", true},
      {THREADS[2], "test t::interrupts ... ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads.what);
    released = false;
    interrupt = 0;
    ScheduleSettings settings = on(1, c.threads.start_thread);
    settings.interrupt = &interrupt;
    const Scheduled scheduled = run_checks(checks, settings);
    EXPECT_EQ(scheduled.result.interrupted, SIGINT);
    EXPECT_EQ(scheduled.result.abandoned, c.abandoned);
    EXPECT_EQ(scheduled.verdicts,
              (std::vector<std::string>{c.interrupted, "test t::passes ... ok"}));
    if (c.abandoned) {
      EXPECT_NE(scheduled.report.find("---- t::interrupts ----\ninterrupted by SIGINT\n"),
                std::string::npos)
          << scheduled.report;
    }
    EXPECT_NE(scheduled.report.find("\n2 checks did not run: the run was interrupted by SIGINT\n"),
              std::string::npos)
        << scheduled.report;
    release();
    EXPECT_TRUE(let_go_in_time(scheduled.checks));
  }
}

std::atomic<int> threads_started{0};
std::expected<std::thread, std::error_code> count_starts(std::function<void()> work) {
  threads_started.fetch_add(1);
  return start_os_thread(std::move(work));
}

CheckResult takes_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return {};
}

// Each of two checks waits, for as long as `meeting_wait` says, for the other to arrive: they pass
// only when they run at once.
std::atomic<int> arrived{0};
Clock::duration meeting_wait = std::chrono::seconds(20);
CheckResult meets_the_other() {
  arrived.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + meeting_wait;
  while (arrived.load() < 2) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(std::string("the other check never came"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// The first check waits for the second, which is next in line with the one worker busy: the pool
// grows for it once it has waited long enough, and not before.
TEST(Scheduler, ChecksThatWaitForEachOtherMeetOnceThePoolGrowsAfterTheWait) {
  const CheckDescriptor checks[] = {
      check("t::meets_b", &meets_the_other),
      check("t::meets_a", &meets_the_other),
  };
  struct Case {
    std::string_view what;
    Clock::duration grow_after;
    Clock::duration wait;  // of t::meets_b for t::meets_a
    std::vector<std::string> verdicts;
    int started;  // workers
  };
  const Case cases[] = {
      {"the pool grows", GROW_AFTER, std::chrono::seconds(20),
       {"test t::meets_a ... ok", "test t::meets_b ... ok"}, 2},
      // t::meets_b gives up long before the pool would grow: t::meets_a then runs after it.
      {"the wait outlasts the check", std::chrono::hours(1), std::chrono::milliseconds(300),
       {"test t::meets_a ... ok", "test t::meets_b ... FAILED"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arrived = 0;
    meeting_wait = c.wait;
    threads_started = 0;
    ScheduleSettings settings =
        on(std::max(2U, std::thread::hardware_concurrency()), &count_starts);
    settings.grow_after = c.grow_after;
    const Scheduled scheduled = run_checks(checks, settings);
    EXPECT_EQ(scheduled.verdicts, c.verdicts);
    EXPECT_EQ(threads_started, c.started);
  }
}

TEST(Scheduler, ThePoolGrowsOnlyWhileChecksWaitForABusyPool) {
  const std::vector<CheckDescriptor> quick(200, check("t::passes", &passes));
  const std::vector<CheckDescriptor> slow(8, check("t::takes_a_while", &takes_a_while));
  struct Case {
    std::string_view what;
    const std::vector<CheckDescriptor>& checks;
    std::size_t width;
    Clock::duration grow_after;
    int started;  // workers
  };
  // Quick checks leave none waiting for long: however wide the pool may grow, one worker runs
  // them all. The wait for growing is generous there, so that a worker the OS pauses now and then
  // does not count.
  const Case cases[] = {
      {"quick checks", quick, 8, std::chrono::seconds(1), 1},
      {"slow checks", slow, 4, GROW_AFTER, 4},
      {"slow checks, one at a time", slow, 1, GROW_AFTER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    threads_started = 0;
    ScheduleSettings settings = on(c.width, &count_starts);
    settings.grow_after = c.grow_after;
    const Scheduled scheduled = run_checks(c.checks, settings);
    EXPECT_EQ(scheduled.verdicts.size(), c.checks.size());
    EXPECT_EQ(threads_started, c.started);
  }
}

// How many times the calling thread has gone to sleep.
long sleeps_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

CheckResult sleeps_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return {};
}

// While every worker is busy and the pool may not grow, the calling thread looks less and less
// often: a few dozen times while the checks run for 600 ms, not once every few microseconds (some
// 5,000 times). The bound leaves room for a loaded machine under a sanitizer, which has made it
// sleep some 200 times.
TEST(Scheduler, TheCallingThreadLooksLessOftenWhileAPoolThatMayNotGrowIsBusy) {
  const CheckDescriptor checks[] = {
      check("t::sleeps_a_while", &sleeps_a_while),
      check("t::sleeps_a_while_too", &sleeps_a_while),
      check("t::passes", &passes),
  };
  struct Case {
    std::string_view what;
    int threads;  // what `start_some` allows
  };
  // The next check waits either way: with the second worker refused, or with two at the width.
  const Case cases[] = {{"the second worker refused", 1}, {"the pool at its width", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    threads_left = c.threads;
    const long before = sleeps_of_this_thread();
    const Scheduled scheduled = run_checks(checks, on(2, &start_some));
    const long sleeps = sleeps_of_this_thread() - before;
    EXPECT_EQ(scheduled.verdicts,
              (std::vector<std::string>{"test t::passes ... ok", "test t::sleeps_a_while ... ok",
                                        "test t::sleeps_a_while_too ... ok"}));
    EXPECT_LT(sleeps, 1000);
  }
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
CheckResult renames_its_thread() {
  pthread_setname_np(pthread_self(), "renamed");
  return {};
}
CheckResult runs_on_its_own_name() {
  if (this_thread_name() != "t::same_first_1") {
    return std::unexpected("on a thread named " + this_thread_name());
  }
  return {};
}

// The names share their first 15 bytes, all that a thread's name keeps.
TEST(Scheduler, EachCheckRunsOnAThreadNamedAfterItWhateverTheCheckBeforeDid) {
  const CheckDescriptor checks[] = {
      check("t::same_first_15_a", &runs_on_its_own_name),
      check("t::same_first_15_b", &renames_its_thread),
      check("t::same_first_15_c", &runs_on_its_own_name),
  };
  const Scheduled scheduled = run_checks(checks, on(1, &start_os_thread));
  EXPECT_EQ(scheduled.verdicts, (std::vector<std::string>{"test t::same_first_15_a ... ok",
                                                          "test t::same_first_15_b ... ok",
                                                          "test t::same_first_15_c ... ok"}))
      << scheduled.report;
}

TEST(Scheduler, NoChecksStartsNoThread) {
  threads_left = 0;
  const Scheduled scheduled = run_checks({}, on(4, &start_some));
  EXPECT_EQ(threads_left, 0);  // start_some was never asked
  EXPECT_TRUE(scheduled.verdicts.empty());
}

// A worker that starts a check wakes the runner's thread from a sleep that has no end in sight
// (every check taken, none with a time to look again): that thread learns of the start, and starts
// timing the check, at once, not whenever other news comes.
TEST(WorkerPool, StartingACheckWakesTheRunnersThreadAsleep) {
  const CheckDescriptor checks[] = {check("t::passes", &passes)};
  Pool pool(std::make_shared<SharedChecks>("prog", runnable_checks(checks)), AttemptPolicy{});
  (void)pool.next.fetch_add(1);  // taken by the worker below, not yet started
  std::jthread worker([&] {
    while (pool.sleeping.load() != Pool::Sleep::Deeply) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(pool.start(0, 0, Clock::now()));
  });
  const Clock::time_point began = Clock::now();
  pool.sleep([&] { return pool.slots[0].phase.load() != Phase::Waiting; },
             began + std::chrono::seconds(30), /*briefly=*/false);
  EXPECT_EQ(pool.slots[0].phase.load(), Phase::Running);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
}

// The interrupt handlers, each case in a process of its own, its signals raised on its one
// thread: one signal delivered twice at once is one interrupt; a second one ends the process by its
// signal; with the end settled before the summary, a later interrupt changes nothing the summary
// says, and another after it ends the process with FAILURE_STATUS, saying so, not by a signal.
TEST(Interrupts, OneSignalTwiceIsOneInterruptAndTheSettledEndHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int LATER = -1;  // waits past the time within which a signal is the same interrupt
  constexpr int SETTLE = 0;  // settles the run's end
  struct Case {
    std::string_view what;
    std::vector<int> steps;
    int killed_by;  // the signal that ended the process, or 0 when it exited
    int status;     // else its status: what `release` returned, when no step ended it
    const char* says;
  };
  const char* const nothing = "^$";
  const char* const cut_short =
      "^prog: interrupted by SIGINT while the reports were written: they may not be whole\n$";
  const Case cases[] = {
      {"the same signal at once", {SIGTERM, SIGTERM}, 0, SIGTERM, nothing},
      {"the same signal later", {SIGTERM, LATER, SIGTERM}, SIGTERM, 0, nothing},
      {"another signal at once", {SIGTERM, SIGINT}, SIGINT, 0, nothing},
      {"an interrupt, then the end", {SIGHUP, SETTLE}, 0, SIGHUP, nothing},
      {"an interrupt, the end, a second", {SIGINT, SETTLE, LATER, SIGINT}, SIGINT, 0, nothing},
      {"the end, then one signal twice", {SETTLE, SIGTERM, SIGTERM}, 0, 0, nothing},
      {"the end, then two interrupts", {SETTLE, SIGTERM, LATER, SIGINT}, 0, FAILURE_STATUS,
       cut_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto steps = [&] {
      InterruptGuard guard;
      for (const int step : c.steps) {
        if (step == LATER) {
          std::this_thread::sleep_for(2 * SAME_INTERRUPT);
        } else if (step == SETTLE) {
          (void)guard.settle("prog");
        } else {
          ::raise(step);
        }
      }
      std::_Exit(guard.release());
    };
    if (c.killed_by != 0) {
      EXPECT_EXIT(steps(), ::testing::KilledBySignal(c.killed_by), c.says);
    } else {
      EXPECT_EXIT(steps(), ::testing::ExitedWithCode(c.status), c.says);
    }
  }
}

// An interrupt while the last check runs on the runner's own thread comes after that thread's last
// look, but before the run's end is decided: the run is interrupted all the same, as its summary
// says, and fails.
CheckResult raises_sigint() {
  ::raise(SIGINT);
  return {};
}

TEST(Interrupts, OneAfterTheRunnersLastLookStillInterruptsTheRun) {
  const CheckDescriptor last = check("t::raises_sigint", &raises_sigint);
  const CheckDescriptor* const table[] = {&last};
  const std::string_view arguments[] = {"prog"};
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  EXPECT_EQ(run_with_threads(arguments, table, environment, &refuse, Ending::Return),
            FAILURE_STATUS);
  EXPECT_NE(out.str().find("test t::raises_sigint ... ok\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("test result: FAILED. 1 passed; 0 failed; 0 ignored; 0 filtered out; "
                           "interrupted by SIGINT; "),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace zol_runner::detail
