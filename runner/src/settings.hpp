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
  // What the run is asked for: the command line, and each environment setting where the command
  // line gives none (an option wins over its setting). Each setting has this one place: once
  // settled, the checks run at once, the time limit, the isolation, the order's seed (drawn for
  // --shuffle), the shard (--partition's or the harness's), the JUnit file (--junit or the
  // harness's XML file) and the FILTERs are here, whichever of the two gave them.
  Options options;
  // What follows from them on this machine:
  std::size_t width = 1;  // checks run at once: `options.threads`, or the hardware threads
  bool color = false;     // the verdicts are coloured: as --color asks, on this terminal, NO_COLOR
  // The settings that no option gives:
  double slow_seconds = 60;  // a check running longer is named on the report
  // The harness's filter, when its patterns are the FILTERs (and --skip FILTERs).
  std::optional<std::string_view> harness_filter;
  // Created before the run: the harness's shard is the one that runs.
  std::optional<std::string_view> shard_status_file;
  // Created before the run and removed when it ends as the runner decided.
  std::optional<std::string_view> premature_exit_file;
};

// One environment setting.
struct SettingRow {
  std::string_view name;        // "ZOL_CHECK_THREADS"
  std::string_view value_name;  // "N", as --help shows it; empty for a setting read only as set
  std::string_view help;
  std::optional<std::string_view> RunEnvironment::*value;  // where an environment holds it
  // Applies the setting's `value` to `settings`, unless an option already decided the same thing;
  // the error is the one line that says why `value` is refused. Null for the harness's two shard
  // settings, which make one partition together.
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
