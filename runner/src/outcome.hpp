// How a check's run ended, as the scheduler, the supervisor of an isolated run and the report
// writers all see it: the verdict, each failed attempt, and what ended each.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zol_runner::detail {

using Clock = std::chrono::steady_clock;

enum class Verdict : unsigned char {
  Passed,
  Failed,
  Flaky,  // failed, then passed on a retry
};

// What ended a failed attempt.
enum class FailureKind : unsigned char {
  Assertion,    // an assertion failed, or the check returned its failure or did not abort as told
  Exception,    // the check threw
  Timeout,      // the check ran past --timeout
  Crash,        // the check ended the process it ran in
  Interrupted,  // the run was interrupted (SIGINT, SIGTERM, SIGHUP) while the check ran
};

// The word that names `kind` in the machine-readable reports: "assertion", "exception", "timeout",
// "crash" or "interrupted".
[[nodiscard]] std::string_view failure_kind_word(FailureKind kind) noexcept;

// One failed attempt of a check.
struct Failure {
  FailureKind kind = FailureKind::Assertion;
  std::string message;   // what went wrong: "assertion failed: x > 0"
  std::string location;  // "FILE:LINE" of the failed assertion; empty when there is none

  // The whole text of the failure as the human-readable reports show it: "failed at LOCATION:"
  // on a line of its own before the message, when there is a location.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// How a check that ran ended.
struct Outcome {
  Verdict verdict = Verdict::Passed;
  std::vector<Failure> failures;  // each failed attempt, first attempt first
  std::size_t attempts = 1;
  Clock::duration duration{};

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace zol_runner::detail
