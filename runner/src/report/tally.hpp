// The counts of a run and its verdict: what every summary says, whatever its format, and what the
// exit status follows. The report keeps one and counts each event in it before any writer sees the
// event, so that a writer reads the counts of the run up to and with that event.
#pragma once

#include <cstddef>
#include <string_view>

#include "../outcome.hpp"

namespace zol_runner::detail {

class Tally {
 public:
  // A check ended with `verdict`.
  void add(Verdict verdict) noexcept {
    switch (verdict) {
      case Verdict::Passed:
        ++passed_;
        return;
      case Verdict::Failed:
        ++failed_;
        return;
      case Verdict::Flaky:
        ++flaky_;
        return;
    }
  }
  void add_ignored() noexcept { ++ignored_; }
  void add_not_run() noexcept { ++not_run_; }
  // The run was interrupted by `signal` ("SIGINT"), static text: it fails.
  void interrupt(std::string_view signal) noexcept { interrupted_by_ = signal; }
  // The process that ran the checks failed outside all of them: the run fails.
  void fail_outside_checks() noexcept { failed_outside_checks_ = true; }
  // Something the run was asked to write (the report, the JUnit file) was not written whole.
  void lose_output() noexcept { output_lost_ = true; }

  [[nodiscard]] std::size_t passed() const noexcept { return passed_; }
  [[nodiscard]] std::size_t failed() const noexcept { return failed_; }
  [[nodiscard]] std::size_t flaky() const noexcept { return flaky_; }
  [[nodiscard]] std::size_t ignored() const noexcept { return ignored_; }
  [[nodiscard]] std::size_t not_run() const noexcept { return not_run_; }
  // Every check reported so far, whatever became of it.
  [[nodiscard]] std::size_t reported() const noexcept {
    return passed_ + failed_ + flaky_ + ignored_ + not_run_;
  }
  // The signal that interrupted the run; empty if none did.
  [[nodiscard]] std::string_view interrupted_by() const noexcept { return interrupted_by_; }

  // Why the checks that did not run did not, as the JUnit file and TAP say it: readers of earlier
  // reports (such as --rerun-failed) know such checks by the "not run" in front.
  [[nodiscard]] std::string_view not_run_reason() const noexcept;

  // The verdict of the run, as its summary says it: no check failed, nothing interrupted it and its
  // process failed nowhere outside its checks.
  [[nodiscard]] bool ok() const noexcept;
  // 0 when the run is ok and everything it was asked to write was written whole, else
  // FAILURE_STATUS.
  [[nodiscard]] int exit_status() const noexcept;

 private:
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t flaky_ = 0;
  std::size_t ignored_ = 0;
  std::size_t not_run_ = 0;
  std::string_view interrupted_by_;
  bool failed_outside_checks_ = false;
  bool output_lost_ = false;
};

}  // namespace zol_runner::detail
