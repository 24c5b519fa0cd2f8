// What the supervisor of an isolated run does when a child ends, decided from what the child was
// running and how it ended: whom a death blames, what runs again and with how many retries, what
// is reported not run, and when the run fails on a line of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "child_end.hpp"

namespace zol_runner::detail {

// What a failed case shows: a line for each part of what follows the child's end.
void PrintTo(const AfterChild& after, std::ostream* out) {
  // The title is printed even for an empty list, so a bare title in the output means that no check
  // is in it.
  const auto checks = [&](std::string_view title, const std::vector<std::size_t>& list) {
    *out << "\n  " << title << ":";
    for (const std::size_t check : list) {
      *out << ' ' << check;
    }
  };
  for (const AfterChild::Reported& reported : after.reported) {
    *out << "\n  reported " << reported.check << ": ";
    // An empty outcome stands for a check that never ran; the continue keeps the lines below from
    // dereferencing it.
    if (!reported.outcome) {
      *out << "not run";
      continue;
    }
    *out << "verdict " << static_cast<int>(reported.outcome->verdict) << ", "
         << reported.outcome->attempts << " attempts in "
         << std::chrono::duration<double>(reported.outcome->duration).count() << " s:";
    for (const Failure& failure : reported.outcome->failures) {
      *out << " [" << failure_kind_word(failure.kind) << "] " << failure.message << ';';
    }
  }
  // Attempts that failed without settling the check: in the cases below, each such check is also
  // in one of the next batches.
  for (const auto& [check, failure] : after.failed_attempts) {
    *out << "\n  failed attempt of " << check << ": [" << failure_kind_word(failure.kind) << "] "
         << failure.message;
  }
  checks("run again alone", after.run_again_alone);
  *out << "\n  outside the checks: " << after.outside_checks.value_or("-");
  // Printed in list order, which is part of the comparison: the same batches in another order are
  // a different result.
  for (const Batch& batch : after.next) {
    checks("next, " + std::to_string(batch.width) + " at once, " + std::to_string(batch.retries) +
               " retries",
           batch.checks);
  }
  *out << "\n  stop: " << after.stop;
}

namespace {

using std::chrono::milliseconds;
using State = ChildCheck::State;

// Builds a status word in the form waitpid() reports, so no real process is needed. On Linux the
// exit status goes into bits 15 to 8: 101 becomes 0x6500.
constexpr int exited(int status) { return W_EXITCODE(status, 0); }
// The signal goes into the low bits with an exit status of 0, so on Linux killed_by(SIGABRT) is
// simply 6.
constexpr int killed_by(int signal) { return W_EXITCODE(0, signal); }

ChildCheck not_started(std::size_t check) {
  return {.check = check, .state = State::NotStarted, .reported = false, .ran_for = {}};
}
// The default of 5 ms is the same as in failed() below, so a case that names neither time still
// expects the right duration. Change both together.
ChildCheck running(std::size_t check, Clock::duration ran_for = milliseconds(5)) {
  return {.check = check, .state = State::Running, .reported = false, .ran_for = ran_for};
}
ChildCheck reported(std::size_t check) {
  return {.check = check, .state = State::Finished, .reported = true, .ran_for = {}};
}

Failure crash(std::string_view cause) {
  return {.kind = FailureKind::Crash, .message = std::string(cause), .location = {}};
}
// The text after_child must derive from a status of killed_by(SIGABRT), word for word, because
// failures are compared with their messages.
const Failure ABORTED = crash("crashed: SIGABRT (abort)");
const Failure SEGFAULT = crash("crashed: SIGSEGV (invalid memory reference)");
// Its "2 s" comes from the time limit that after_child_of sets, so the two have to agree.
const Failure TIMED_OUT = {.kind = FailureKind::Timeout,
                           .message = "timed out after 2 s; the process was killed",
                           .location = {}};

Outcome failed(std::vector<Failure> failures, Clock::duration ran_for = milliseconds(5)) {
  // Read before the vector is moved into the result, after which its size could no longer be
  // relied on.
  const std::size_t attempts = failures.size();
  return {.verdict = Verdict::Failed,
          .failures = std::move(failures),
          .attempts = attempts,
          .duration = ran_for};
}

// The batch, the state of its checks and the child's end are the input, and after is the whole
// expected answer. Fields that a case leaves out of after are compared too, as empty or false, so
// an unexpected extra report or batch fails the case.
struct Case {
  std::string_view what;
  Batch batch;
  std::vector<ChildCheck> checks;
  ChildEnd end;
  AfterChild after;
  // Each check's failed attempts before.
  // NOLINTNEXTLINE(readability-redundant-member-init): lets designated initializers leave it out
  std::vector<std::vector<Failure>> earlier = {};
  // The allowance for the whole run, whereas batch.retries is what the child was given. With 3
  // here and one earlier failure, a batch for that check carries 2.
  std::size_t retries = 1;
  bool fail_fast = false;
};

// Turns a case into the arguments of after_child: a policy with a fixed limit of 2 s, and ledgers
// already holding the failures from before this child.
AfterChild after_child_of(const Case& c) {
  const AttemptPolicy policy{
      .retries = c.retries,
      .fail_fast = c.fail_fast,
      .time_limit = TimeLimit{.duration = std::chrono::seconds(2), .text = "2 s"}};
  // Indexed by check number. The cases use checks 0 to 2; one with a number above 3, or with more
  // than four entries in earlier, needs more ledgers.
  std::vector<AttemptLedger> ledgers(4);
  // The list may be shorter than the ledgers: checks beyond its end start with no failed attempts.
  for (std::size_t check = 0; check < c.earlier.size(); ++check) {
    for (const Failure& failure : c.earlier[check]) {
      ledgers[check].failed(failure);
    }
  }
  // Since the run is not stopping beforehand, a stop in the result was decided from this child's
  // end and the policy.
  return after_child(c.batch, c.checks, c.end, policy, ledgers, /*stopping=*/false);
}

void expect_each(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A mismatch is not fatal, so one run shows every case that fails.
    EXPECT_EQ(after_child_of(c), c.after);
  }
}

// Blame needs a single suspect: the one check running or, when nothing has started, the only check
// of the batch. An exit status of 0 does not clear a check that was still running, because the
// process ended under it.
TEST(ChildEnd, ADeathBlamesTheOneCheckRunningAndRunsItAgainWithTheRetriesItHasLeft) {
  // Retries left are the run's allowance minus the failures so far, this death included. The plain
  // crash has 1 - 1 = 0 left, while unstarted check 2 keeps its width of 4 and its 1 retry. With 3
  // allowed and one earlier failure, the second death leaves 3 - 2 = 1. With 1 allowed and two
  // failures nothing is left, so the check is reported with both attempts and no batch follows.
  const Case cases[] = {
      {.what = "a child that passed its checks",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {reported(0), reported(1)},
       .end = {.status = exited(0), .timed_out = {}, .interrupt = 0},
       .after = {}},
      {.what = "a child whose check failed ends with the failure status, which is no death",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {reported(0), reported(1)},
       .end = {.status = exited(101), .timed_out = {}, .interrupt = 0},
       .after = {}},
      {.what = "a crash with one check running: that one runs again alone, the rest as before",
       .batch = {.checks = {0, 1, 2}, .width = 4, .retries = 1},
       .checks = {reported(0), running(1), not_started(2)},
       .end = {.status = killed_by(SIGABRT), .timed_out = {}, .interrupt = 0},
       .after = {.failed_attempts = {{1, ABORTED}},
                 .next = {{.checks = {1}, .width = 1, .retries = 0},
                          {.checks = {2}, .width = 4, .retries = 1}}}},
      {.what = "a check run again alone gets only the retries it has left",
       .batch = {.checks = {1}, .width = 1, .retries = 2},
       .checks = {running(1)},
       .end = {.status = exited(0), .timed_out = {}, .interrupt = 0},
       .after = {.failed_attempts = {{1, crash("ended the process with exit status 0")}},
                 .next = {{.checks = {1}, .width = 1, .retries = 1}}},
       .earlier = {{}, {ABORTED}},
       .retries = 3},
      {.what = "out of retries, the death is its verdict, after its earlier attempts",
       .batch = {.checks = {1}, .width = 1, .retries = 0},
       .checks = {running(1)},
       .end = {.status = killed_by(SIGABRT), .timed_out = {}, .interrupt = 0},
       .after = {.reported = {{.check = 1, .outcome = failed({ABORTED, ABORTED})}}},
       .earlier = {{}, {ABORTED}}},
      {.what = "a child of one check that dies before starting it blames that check",
       .batch = {.checks = {2}, .width = 1, .retries = 1},
       .checks = {not_started(2)},
       .end = {.status = killed_by(SIGSEGV), .timed_out = {}, .interrupt = 0},
       .after = {.failed_attempts = {{2, SEGFAULT}},
                 .next = {{.checks = {2}, .width = 1, .retries = 0}}}},
  };
  expect_each(cases);
}

// The timed_out list decides here, not the SIGKILL in the status: those checks fail as timeouts,
// and a check that was merely running beside them has no attempt counted against it.
TEST(ChildEnd, ATimedOutCheckFailsAsATimeoutAndThoseBesideItRunAgainAlone) {
  // In the first case checks 0 and 1 need separate batches, as a batch has one retry count for all
  // its checks: 0 has none left and 1 still has its 1. In the second, the outcome counts two
  // attempts but lasts 2000 ms, the time in this child alone. In the third, check 0 is out of
  // retries and stops the run, so check 1 is reported after one attempt although it had a retry
  // left.
  const Case cases[] = {
      {.what = "killed for the one check past the limit",
       .batch = {.checks = {0, 1, 2}, .width = 3, .retries = 1},
       .checks = {running(0, milliseconds(2000)), running(1, milliseconds(300)), not_started(2)},
       .end = {.status = killed_by(SIGKILL), .timed_out = {0}, .interrupt = 0},
       .after = {.failed_attempts = {{0, TIMED_OUT}},
                 .run_again_alone = {1},
                 .next = {{.checks = {0}, .width = 1, .retries = 0},
                          {.checks = {1}, .width = 1, .retries = 1},
                          {.checks = {2}, .width = 3, .retries = 1}}}},
      {.what = "its last attempt past the limit",
       .batch = {.checks = {0}, .width = 1, .retries = 0},
       .checks = {running(0, milliseconds(2000))},
       .end = {.status = killed_by(SIGKILL), .timed_out = {0}, .interrupt = 0},
       .after = {.reported = {{.check = 0,
                               .outcome = failed({TIMED_OUT, TIMED_OUT}, milliseconds(2000))}}},
       .earlier = {{TIMED_OUT}}},
      {.what = "under --fail-fast, a check that fails for good stops the run: none runs again",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {running(0), running(1)},
       .end = {.status = killed_by(SIGKILL), .timed_out = {0, 1}, .interrupt = 0},
       .after = {.reported = {{.check = 0, .outcome = failed({TIMED_OUT, TIMED_OUT})},
                              {.check = 1, .outcome = failed({TIMED_OUT})}},
                 .stop = true},
       .earlier = {{TIMED_OUT}},
       .fail_fast = true},
  };
  expect_each(cases);
}

// With several checks running, the one at fault is unknown, so none loses a retry. Running them
// again at width 1 means that another death finds a single check running, which can then be
// blamed.
TEST(ChildEnd, WithSeveralRunningOrNoneNoCheckIsBlamed) {
  // A batch of several that dies before starting any check gets no next batch, although a retry
  // remains, so a child that cannot get going is not launched again and again. Those failures
  // carry a zero duration because nothing ran. The cause in parentheses appears for the signal but
  // not for status 101, the checks' ordinary failure status. A death after or between checks is
  // nobody's failure and goes to outside_checks.
  const Case cases[] = {
      {.what = "several running: each runs again alone, one after the other, in one child",
       .batch = {.checks = {0, 1, 2}, .width = 3, .retries = 1},
       .checks = {running(0), running(1), not_started(2)},
       .end = {.status = killed_by(SIGSEGV), .timed_out = {}, .interrupt = 0},
       .after = {.run_again_alone = {0, 1},
                 .next = {{.checks = {0, 1}, .width = 1, .retries = 1},
                          {.checks = {2}, .width = 3, .retries = 1}}}},
      {.what = "died after its checks",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {reported(0), reported(1)},
       .end = {.status = killed_by(SIGABRT), .timed_out = {}, .interrupt = 0},
       .after = {.outside_checks = "the checks' process crashed after its checks: SIGABRT (abort)"}},
      {.what = "died between its checks: the rest run in a new child",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {reported(0), not_started(1)},
       .end = {.status = exited(3), .timed_out = {}, .interrupt = 0},
       .after = {.outside_checks = "the checks' process ended with exit status 3 between its checks",
                 .next = {{.checks = {1}, .width = 2, .retries = 1}}}},
      {.what = "a batch of several that dies before running any: each fails, as not run",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {not_started(0), not_started(1)},
       .end = {.status = killed_by(SIGSEGV), .timed_out = {}, .interrupt = 0},
       .after = {.reported = {{.check = 0,
                               .outcome = failed({crash("not run: the check process ended "
                                                        "before it ran any check (crashed: "
                                                        "SIGSEGV (invalid memory reference))")},
                                                 {})},
                              {.check = 1,
                               .outcome = failed({crash("not run: the check process ended "
                                                        "before it ran any check (crashed: "
                                                        "SIGSEGV (invalid memory reference))")},
                                                 {})}}}},
      {.what = "one that ends with its failure status before running any (it refused its plan)",
       .batch = {.checks = {0, 1}, .width = 2, .retries = 1},
       .checks = {not_started(0), not_started(1)},
       .end = {.status = exited(101), .timed_out = {}, .interrupt = 0},
       .after = {.reported = {{.check = 0,
                               .outcome = failed({crash("not run: the check process ended "
                                                        "before it ran any check")},
                                                 {})},
                              {.check = 1,
                               .outcome = failed({crash("not run: the check process ended "
                                                        "before it ran any check")},
                                                 {})}}}},
  };
  expect_each(cases);
}

// The interrupt field takes precedence over the status: the child was killed by SIGINT, yet check
// 1 fails as interrupted and not as crashed.
TEST(ChildEnd, AnInterruptFailsTheChecksLeftRunningAndTheOthersDoNotRun) {
  // Check 1 keeps its earlier crash, so its outcome lists two attempts, and its duration is the 3
  // ms it ran in this child. Check 2 never started: it is reported with no outcome instead of
  // being put in a next batch.
  const Case interrupted{
      .what = "interrupted",
      .batch = {.checks = {0, 1, 2}, .width = 3, .retries = 1},
      .checks = {reported(0), running(1, milliseconds(3)), not_started(2)},
      .end = {.status = killed_by(SIGINT), .timed_out = {}, .interrupt = SIGINT},
      .after = {.reported = {{.check = 1,
                              .outcome = failed({ABORTED,
                                                 {.kind = FailureKind::Interrupted,
                                                  .message = "interrupted by SIGINT",
                                                  .location = {}}},
                                                milliseconds(3))},
                             {.check = 2, .outcome = std::nullopt}},
                .stop = true},
      .earlier = {{}, {ABORTED}}};
  // Forms a span of length one over the single case, so that it goes through the same comparison
  // as the lists.
  expect_each({&interrupted, 1});
}

}  // namespace
}  // namespace zol_runner::detail
