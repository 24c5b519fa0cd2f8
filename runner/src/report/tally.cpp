/*
 * Derives the run's verdict and exit status from the recorded counts and flags.
 */
#include "tally.hpp"

#include <cstdlib>

#include <zol_runner/runner.hpp>

namespace zol_runner::detail {

std::string_view Tally::not_run_reason() const noexcept {
  return interrupted_by_.empty() ? "not run: --fail-fast stopped the run"
                                 : "not run: the run was interrupted";
}

bool Tally::ok() const noexcept {
  return failed_ == 0 && interrupted_by_.empty() && !failed_outside_checks_;
}

int Tally::exit_status() const noexcept {
  // Lost output fails the process even where the summary says ok.
  return ok() && !output_lost_ ? EXIT_SUCCESS : FAILURE_STATUS;
}

}  // namespace zol_runner::detail
