/*
 * Folds the failures gathered over a check's attempts into one outcome, joins that to the outcome
 * of a later run, and words the timeout and interrupt failures.
 */
#include "attempts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "interrupt.hpp"

namespace zol_runner::detail {

Outcome AttemptLedger::conclude(bool passed, Clock::duration ran_for) && {
  Outcome outcome;
  outcome.verdict = verdict(passed);
  // Counted before the failures are moved out below: two failures, then a pass, make 3 attempts.
  outcome.attempts = failures_.size() + (passed ? 1 : 0);
  outcome.failures = std::move(failures_);
  outcome.duration = ran_for;
  return outcome;
}

Outcome AttemptLedger::continued_by(Outcome later) && {
  if (failures_.empty()) {
    return later;
  }
  // With earlier failures on the ledger, a later clean pass counts as flaky; other verdicts stand.
  if (later.verdict == Verdict::Passed) {
    later.verdict = Verdict::Flaky;
  }
  // Must precede the append below, which would count the later failures twice.
  later.attempts += failures_.size();
  std::ranges::move(later.failures, std::back_inserter(failures_));
  later.failures = std::move(failures_);
  return later;
}

Failure TimeLimit::failure(bool process_killed) const {
  std::string message = "timed out after " + text;
  if (process_killed) {
    message += "; the process was killed";
  }
  return {.kind = FailureKind::Timeout, .message = std::move(message), .location = {}};
}

Failure interrupted_by(int signal) {
  return {.kind = FailureKind::Interrupted,
          .message = "interrupted by " + std::string(interrupt_name(signal)),
          .location = {}};
}

}  // namespace zol_runner::detail
