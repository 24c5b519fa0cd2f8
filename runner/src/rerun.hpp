// Reading an earlier run's report for --rerun-failed: which checks failed there or did not run.
//
// Both machine-readable reports are read: JSON lines (as --format json writes them) and JUnit XML
// (as --junit writes it, or any report of that shape). A check counts as failed when its last
// result is neither a pass, a flaky pass nor an ignore: failed, timed out, not run, or started and
// never finished (the run died while it ran). A JSON report without its closing summary comes from
// a run that died: every check it does not show passing or ignored may not have run, so it counts
// as not run too.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "selection.hpp"

namespace zol_runner::detail {

// What an earlier run's report says of its checks.
struct EarlierRun {
  enum class Shape : unsigned char { Json, JUnit } shape = Shape::Json;
  std::vector<std::string> failed;  // names that failed or did not run there, in report order
  std::vector<std::string> done;    // names that passed, passed on a retry or were ignored
  bool whole = true;                // the report reached its end
};

// Reads a report's text; the error is one line saying why it is no report of a run.
[[nodiscard]] std::expected<EarlierRun, std::string> read_earlier_run(std::string_view text);

// Reads the report in the file at `path`: the error says why it cannot be read.
[[nodiscard]] std::expected<EarlierRun, std::string> read_earlier_run_file(std::string_view path);

// Keeps in `selection` only the checks of `table` that `earlier` shows as failed or not run,
// counting the others as filtered out. A name is compared as the report wrote it, after the
// replacements its format makes (U+FFFD for bytes that are not UTF-8, and in XML for characters
// XML does not allow). The error names a failed check of the report that `table` does not hold.
[[nodiscard]] std::expected<void, std::string> narrow_to_earlier_run(
    Selection& selection, std::span<const CheckDescriptor* const> table, const EarlierRun& earlier);

}  // namespace zol_runner::detail
