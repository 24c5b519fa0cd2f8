// The attempt policy that the scheduler and the supervisor of an isolated run share: what a check's
// attempts add up to, here or after the death of the process that ran the first ones, how many
// more it gets, and the failures of attempts that a time limit or an interrupt ends.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "attempts.hpp"

namespace zol_runner::detail {
namespace {

using std::chrono::milliseconds;

Failure assertion(std::string_view message) {
  return {.kind = FailureKind::Assertion, .message = std::string(message), .location = {}};
}
Failure crash(std::string_view message) {
  return {.kind = FailureKind::Crash, .message = std::string(message), .location = {}};
}

AttemptLedger ledger_of(const std::vector<Failure>& failures) {
  AttemptLedger ledger;
  for (const Failure& failure : failures) {
    ledger.failed(failure);
  }
  return ledger;
}

TEST(AttemptLedger, ConcludesAsPassedFlakyOrFailedWithEveryAttempt) {
  struct Case {
    std::string_view what;
    std::vector<Failure> failures;
    bool passed;  // the last attempt
    Verdict verdict;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"passed at once", {}, true, Verdict::Passed, 1},
      {"passed on a retry", {assertion("a")}, true, Verdict::Flaky, 2},
      {"passed on the third attempt", {assertion("a"), crash("b")}, true, Verdict::Flaky, 3},
      {"failed its only attempt", {assertion("a")}, false, Verdict::Failed, 1},
      {"failed every attempt", {assertion("a"), crash("b")}, false, Verdict::Failed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = ledger_of(c.failures).conclude(c.passed, milliseconds(7));
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(outcome.failures, c.failures);
    EXPECT_EQ(outcome.duration, milliseconds(7));
  }
}

// A supervised check's first attempts die with their process; the next child runs the rest and
// says how they ended.
TEST(AttemptLedger, AttemptsRunAgainElsewhereComeAfterTheOnesRecordedHere) {
  struct Case {
    std::string_view what;
    std::vector<Failure> earlier;
    Outcome later;
    Verdict verdict;
    std::size_t attempts;
    std::vector<Failure> failures;
  };
  const Outcome passed{.verdict = Verdict::Passed, .failures = {}, .attempts = 1, .duration = {}};
  const Outcome flaky{
      .verdict = Verdict::Flaky, .failures = {assertion("b")}, .attempts = 2, .duration = {}};
  const Outcome failed{.verdict = Verdict::Failed,
                       .failures = {assertion("b"), assertion("c")},
                       .attempts = 2,
                       .duration = {}};
  const Case cases[] = {
      {"nothing lost before", {}, passed, Verdict::Passed, 1, {}},
      {"nothing lost before, failed later", {}, failed, Verdict::Failed, 2, failed.failures},
      {"crashed, then passed", {crash("a")}, passed, Verdict::Flaky, 2, {crash("a")}},
      {"crashed, then flaky", {crash("a")}, flaky, Verdict::Flaky, 3, {crash("a"), assertion("b")}},
      {"crashed twice, then failed",
       {crash("a"), crash("a")},
       failed,
       Verdict::Failed,
       4,
       {crash("a"), crash("a"), assertion("b"), assertion("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome later = c.later;
    later.duration = milliseconds(3);
    const Outcome outcome = ledger_of(c.earlier).continued_by(later);
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(outcome.failures, c.failures);
    EXPECT_EQ(outcome.duration, milliseconds(3));  // the later process's: it timed the check
  }
}

// A check runs at most 1 + retries times, counting every attempt wherever it ran; a run that stops
// (--fail-fast, an interrupt) gives none another. A check that runs again gets, for its new
// process, only the retries it has left.
TEST(AttemptPolicy, ACheckRunsAgainOnlyWhileItHasRetriesLeft) {
  struct Case {
    std::size_t retries;
    std::size_t failed;  // attempts so far, all failed
    bool stopping;
    bool runs_again;
    std::size_t retries_left;
  };
  const Case cases[] = {
      {0, 1, false, false, 0}, {1, 1, false, true, 0}, {3, 1, false, true, 2},
      {3, 3, false, true, 0},  {3, 4, false, false, 0}, {3, 1, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.retries << " retries, " << c.failed << " failed, "
                                      << (c.stopping ? "stopping" : "going on"));
    const AttemptPolicy policy{.retries = c.retries, .fail_fast = false, .time_limit = {}};
    const AttemptLedger ledger = ledger_of(std::vector<Failure>(c.failed, crash("a")));
    EXPECT_EQ(policy.runs_again(ledger, c.stopping), c.runs_again);
    EXPECT_EQ(policy.retries_left(ledger), c.retries_left);
  }
}

// The texts the reports show, and the kinds the machine-readable ones name: a time limit is a
// timeout whether or not the process was killed for it, never a crash.
TEST(AttemptPolicy, AttemptsEndedFromOutsideFailAsATimeoutOrAnInterrupt) {
  const TimeLimit limit{.duration = milliseconds(2000), .text = "2 s"};
  const Failure expected[] = {
      {.kind = FailureKind::Timeout, .message = "timed out after 2 s", .location = {}},
      {.kind = FailureKind::Timeout,
       .message = "timed out after 2 s; the process was killed",
       .location = {}},
      {.kind = FailureKind::Interrupted, .message = "interrupted by SIGTERM", .location = {}},
  };
  EXPECT_EQ(limit.failure(/*process_killed=*/false), expected[0]);
  EXPECT_EQ(limit.failure(/*process_killed=*/true), expected[1]);
  EXPECT_EQ(interrupted_by(SIGTERM), expected[2]);
}

}  // namespace
}  // namespace zol_runner::detail
