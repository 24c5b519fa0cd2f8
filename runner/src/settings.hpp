// The run's settings: what the command line and the environment settings decide together. The
// environment settings are one table, which --help also shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zol_runner/runner.hpp>

#include "options.hpp"

namespace zol_runner::detail {

struct RunSettings {
  Options options;
  std::size_t width = 1;                  // checks run at once
  std::optional<double> timeout_seconds;  // a check running longer fails
  double slow_seconds = 60;               // a check running longer is named on the report
  bool color = false;                     // the verdicts are coloured
  bool isolate = false;                   // the checks run in a supervised child process
  std::optional<std::uint64_t>
      shuffle_seed;  // the seed of the order, given or drawn; none: table order
  std::optional<Partition> partition;     // the shard that runs: --partition's or the harness's
  std::optional<std::string_view> junit;  // the JUnit file: --junit's or the harness's
  // The harness's filter, when its patterns are the FILTERs (and --skip FILTERs).
  std::optional<std::string_view> harness_filter;
  // Created before the run: the harness's shard is the one that runs.
  std::optional<std::string_view> shard_status_file;
  // Created before the run and removed when it ends as the runner decided.
  std::optional<std::string_view> premature_exit_file;
  // The harness's shard settings as read, until `settle` makes them the partition.
  std::optional<std::uint64_t> harness_shard_count;
  std::optional<std::uint64_t> harness_shard_index;
};

// One environment setting.
struct SettingRow {
  std::string_view name;        // "ZOL_CHECK_THREADS"
  std::string_view value_name;  // "N", as --help shows it; empty for a setting read only as set
  std::string_view help;
  std::optional<std::string_view> RunEnvironment::*value;  // where an environment holds it
  // Applies the setting's `value` to `settings`, unless an option already decided the same thing;
  // the error is the one line that says why `value` is refused.
  std::expected<void, std::string> (*apply)(RunSettings& settings, std::string_view name,
                                            std::string_view value);
};

// Every environment setting, in the order they are read and --help shows them.
[[nodiscard]] std::span<const SettingRow> setting_table() noexcept;

// The settings of a run with `arguments` (after the program name) in `environment`, or the one
// line that says why they are refused. An option wins over its environment setting, which is not
// even read then; with --help no setting is read at all. With --shuffle and no seed, the seed is
// drawn here.
[[nodiscard]] std::expected<RunSettings, std::string> settle(
    std::span<const std::string_view> arguments, const RunEnvironment& environment);

// Writes the whole --help text of `program`.
void write_help(std::ostream& out, std::string_view program);

}  // namespace zol_runner::detail
