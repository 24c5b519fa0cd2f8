// The run's policy for the attempts of its checks, the same whether the checks run on this
// process's workers or in child processes that it supervises: how many times a check runs, what
// its attempts add up to (passed, flaky or failed, with every failure), the failure of an attempt
// past the time limit or cut short by an interrupt, and when the run starts no more checks. No I/O
// and no clock: the callers say how each attempt ended and how long the check ran.
//
//   AttemptLedger ledger;                          // one per check, empty while it passes
//   ledger.failed(failure);                        // an attempt failed
//   if (policy.runs_again(ledger, stopping)) ...   // another attempt, or:
//   Outcome outcome = std::move(ledger).conclude(/*passed=*/false, ran_for);
//   if (policy.stops_after(outcome.verdict)) ...   // --fail-fast
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace zol_runner::detail {

// The failed attempts of one check so far, first first. Empty until an attempt fails, so that a
// check that passes at once costs nothing.
class AttemptLedger {
 public:
  // Records a failed attempt, after the ones before it.
  void failed(Failure failure) { failures_.push_back(std::move(failure)); }

  [[nodiscard]] std::size_t failed_attempts() const noexcept { return failures_.size(); }
  [[nodiscard]] std::span<const Failure> failures() const noexcept { return failures_; }

  // The verdict of a check with these failures whose last attempt passed (`passed`), or failed as
  // the last it gets: passed at once, flaky when it passed after failing, or failed.
  [[nodiscard]] Verdict verdict(bool passed) const noexcept {
    return !passed ? Verdict::Failed : failures_.empty() ? Verdict::Passed : Verdict::Flaky;
  }
  // The check's outcome once its last attempt passed (`passed`), or failed as the last it gets:
  // passed at once, flaky when it passed after failing, or failed; every failure recorded, one
  // attempt for each and for the one that passed; `ran_for` is from its first start.
  [[nodiscard]] Outcome conclude(bool passed, Clock::duration ran_for) &&;

  // The outcome of a check whose later attempts ran elsewhere (a new child process, after the
  // one running the earlier attempts died) and ended as `later`: the attempts recorded here come
  // first, and a check that passed there after failing here is flaky.
  [[nodiscard]] Outcome continued_by(Outcome later) &&;

  friend bool operator==(const AttemptLedger&, const AttemptLedger&) = default;

 private:
  std::vector<Failure> failures_;
};

// The time limit of one attempt.
struct TimeLimit {
  Clock::duration duration{};
  std::string text;  // "2 s", as the failure names it

  // The failure of an attempt past the limit: "timed out after 2 s"; with `process_killed`, the
  // supervisor ended the process the attempt ran in, and the failure says so.
  [[nodiscard]] Failure failure(bool process_killed) const;

  friend bool operator==(const TimeLimit&, const TimeLimit&) = default;
};

// The rules a run holds its checks' attempts to.
struct AttemptPolicy {
  std::size_t retries = 0;  // attempts a failing check gets after its first
  bool fail_fast = false;   // no check starts once one has failed
  // An attempt running longer fails; none: attempts run as long as they take.
  std::optional<TimeLimit> time_limit;

  // Whether a check whose attempts failed as `ledger` says, the last one included, runs again.
  // In a run that is `stopping`, none does.
  [[nodiscard]] bool runs_again(const AttemptLedger& ledger, bool stopping) const noexcept {
    return !stopping && ledger.failed_attempts() <= retries;
  }
  // The retries left to a check whose attempts failed as `ledger` says.
  [[nodiscard]] std::size_t retries_left(const AttemptLedger& ledger) const noexcept {
    return ledger.failed_attempts() >= retries ? 0 : retries - ledger.failed_attempts();
  }
  // Whether the run starts no check once one has ended as `verdict`: a failure, with --fail-fast;
  // a time limit ends such a run as any failure does.
  [[nodiscard]] bool stops_after(Verdict verdict) const noexcept {
    return fail_fast && verdict == Verdict::Failed;
  }
};

// The failure of an attempt that the interrupt `signal` (SIGINT, SIGTERM, SIGHUP) cut short:
// "interrupted by SIGINT".
[[nodiscard]] Failure interrupted_by(int signal);

}  // namespace zol_runner::detail
