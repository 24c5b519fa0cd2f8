/*
 * Turns the command line and a set of environment variables into the settings of one run, and
 * prints the help that describes both. One table drives three jobs: reading the variables into a
 * `RunEnvironment`, applying them to the settings, and listing them in the help. The command line
 * is parsed first, so that a variable can see what an option already chose and give way to it.
 * What depends on several values is settled after the table has been applied: the shard, the
 * shuffle seed and the width. An error comes back as text, and the first one ends the work.
 */
#include "settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "isolate.hpp"
#include "selection.hpp"

namespace zol_runner::detail {
namespace {

using Applied = std::expected<void, std::string>;

// An option given on the command line wins before the variable is even parsed, so a malformed
// value does no harm then.
Applied apply_threads(RunSettings& settings, std::string_view name, std::string_view value) {
  if (settings.options.threads) {
    return {};
  }
  return store_parsed(parse_count(value, name, 1), [&](std::uint64_t count) {
    // Where `std::size_t` has 32 bits, a plain cast would wrap: 4294967297 would become 1 thread.
    // The count is cut to the largest value that fits instead.
    settings.options.threads = static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
  });
}

Applied apply_timeout(RunSettings& settings, std::string_view name, std::string_view value) {
  if (settings.options.timeout_seconds) {
    return {};
  }
  return store_parsed(parse_time_limit(value, name),
                      [&](double seconds) { settings.options.timeout_seconds = seconds; });
}

// Has no option to give way to, so the value is parsed whenever the variable is set.
Applied apply_slow(RunSettings& settings, std::string_view name, std::string_view value) {
  return store_parsed(parse_seconds(value, name),
                      [&](double seconds) { settings.slow_seconds = seconds; });
}

// The option is an optional bool, so that "not given" stays distinct from a given false, which
// also wins over the variable. The value must be exactly "0" or "1": "true", "01" and the empty
// string are refused.
Applied apply_isolate(RunSettings& settings, std::string_view name, std::string_view value) {
  if (settings.options.isolate) {
    return {};
  }
  if (value != "0" && value != "1") {
    return std::unexpected(not_a(name, "0 or 1", value));
  }
  settings.options.isolate = value == "1";
  return {};
}

// Set but empty counts as not set, as the convention has it.
Applied apply_no_color(RunSettings& settings, std::string_view, std::string_view value) {
  // Can turn colour off but never on. It needs the colour to be settled from --color and the
  // terminal beforehand, as `settle` does: `--color` set to always with a value of "1" ends as
  // false.
  settings.color = settings.color && value.empty();
  return {};
}

// A file name of the harness's, unless the command line already named that file.
template <std::optional<std::string_view> RunSettings::*Member>
Applied apply_harness_file(RunSettings& settings, std::string_view, std::string_view value) {
  // The field keeps a view of the variable's text, not a copy, so that text must outlive the
  // settings.
  if (!value.empty() && !(settings.*Member)) {
    settings.*Member = value;
  }
  return {};
}

Applied apply_xml_output_file(RunSettings& settings, std::string_view, std::string_view value) {
  if (!value.empty() && !settings.options.junit) {
    settings.options.junit = value;
  }
  return {};
}

// The harness's filter, in GoogleTest's syntax, unless the command line gives a FILTER.
Applied apply_test_filter(RunSettings& settings, std::string_view, std::string_view value) {
  // The patterns fill `filters` only when it is empty, but are added to the command line's skips,
  // which stay in force. "a::b:c-d" selects by `a::b` and `c` and also skips `d`; "-d" leaves
  // `filters` empty, so that every check but the skipped ones is selected. `harness_filter`
  // records where the FILTERs came from: with it `say_unmatched` refuses a run that selects
  // nothing.
  if (!value.empty() && settings.options.filters.empty()) {
    HarnessFilter read = read_harness_filter(value);
    settings.options.filters = std::move(read.filters);
    settings.options.skips.insert(settings.options.skips.end(), read.skips.begin(),
                                  read.skips.end());
    settings.harness_filter = value;
  }
  return {};
}

// One of the harness's shard settings, as a number of at least `minimum`.
std::expected<std::optional<std::uint64_t>, std::string> harness_shard_number(
    std::string_view name, const std::optional<std::string_view>& value, std::uint64_t minimum) {
  if (!value) {
    return std::nullopt;
  }
  return parse_count(*value, name, minimum);
}

// Both shard settings make the partition, the index counted from 0; one alone is a mistake. Not
// even read when --partition chose one.
Applied settle_harness_shard(RunSettings& settings, const RunEnvironment& environment) {
  if (settings.options.partition) {
    settings.shard_status_file.reset();  // the harness's shards are not the ones that run
    return {};
  }
  const auto counted =
      harness_shard_number(SHARD_COUNT_SETTING, environment.shard_count_setting, 1);
  if (!counted) {
    return std::unexpected(counted.error());
  }
  const auto indexed =
      harness_shard_number(SHARD_INDEX_SETTING, environment.shard_index_setting, 0);
  if (!indexed) {
    return std::unexpected(indexed.error());
  }
  const std::optional<std::uint64_t> count = *counted;
  const std::optional<std::uint64_t> index = *indexed;
  if (count && index) {
    // Keeps the index below the count, which also means that the + 1 below cannot overflow.
    if (*index >= *count) {
      return std::unexpected(std::string(SHARD_INDEX_SETTING) + " must be less than " +
                             std::string(SHARD_COUNT_SETTING) + " (" + std::to_string(*count) +
                             "), not " + std::to_string(*index));
    }
    // A `Partition` counts its shards from 1, and `keep_shard` subtracts that 1 again. With a
    // count of 4 and an index of 3 this is shard 4, which keeps the selected checks at places 3,
    // 7, 11 and so on.
    settings.options.partition =
        Partition{.by = Partition::By::Count, .index = *index + 1, .count = *count};
    return {};
  }
  if (count || index) {
    // Names the missing setting first, then the one that was found: with just the count set, the
    // index "must be set as well as" the count.
    return std::unexpected(std::string(count ? SHARD_INDEX_SETTING : SHARD_COUNT_SETTING) +
                           " must be set as well as " +
                           std::string(count ? SHARD_COUNT_SETTING : SHARD_INDEX_SETTING));
  }
  // Told that the harness's shards are honoured only when they are.
  settings.shard_status_file.reset();
  return {};
}

// The order of the rows is the order in which they are applied and listed in the help, and decides
// which of several bad values is reported. A null function marks a variable that is read and
// listed but not applied by itself: the shard count and index mean something only as a pair, which
// `settle_harness_shard` handles.
constexpr SettingRow SETTINGS[] = {
    {THREADS_SETTING, "N", "as --test-threads N; the option wins when both are given",
     &RunEnvironment::threads_setting, &apply_threads},
    {TIMEOUT_SETTING, "S", "as --timeout S; the option wins when both are given",
     &RunEnvironment::timeout_setting, &apply_timeout},
    {SLOW_SETTING, "S", "name a check still running after S seconds instead of 60",
     &RunEnvironment::slow_setting, &apply_slow},
    {ISOLATE_SETTING, "1", "as --isolate (0: not isolated); the option wins when both are given",
     &RunEnvironment::isolate_setting, &apply_isolate},
    {NO_COLOR_SETTING, "", "when set and not empty, no colour whatever --color says",
     &RunEnvironment::no_color_setting, &apply_no_color},
    {SHARD_COUNT_SETTING, "N",
     "with TEST_SHARD_INDEX and no --partition: run shard\n"
     "TEST_SHARD_INDEX + 1 of N, by count",
     &RunEnvironment::shard_count_setting, nullptr},
    {SHARD_INDEX_SETTING, "I", "the shard of TEST_TOTAL_SHARDS that runs, from 0",
     &RunEnvironment::shard_index_setting, nullptr},
    {SHARD_STATUS_FILE_SETTING, "FILE", "created when the shard of TEST_TOTAL_SHARDS runs",
     &RunEnvironment::shard_status_file_setting,
     &apply_harness_file<&RunSettings::shard_status_file>},
    {XML_OUTPUT_FILE_SETTING, "FILE", "as --junit FILE; the option wins when both are given",
     &RunEnvironment::xml_output_file_setting, &apply_xml_output_file},
    {PREMATURE_EXIT_FILE_SETTING, "FILE",
     "created before the checks run and removed when the run ends, not\n"
     "when a check ends the process",
     &RunEnvironment::premature_exit_file_setting,
     &apply_harness_file<&RunSettings::premature_exit_file>},
    {TEST_FILTER_SETTING, "PATTERNS",
     "GoogleTest's filter, when the command line gives no FILTER: patterns\n"
     "separated by ':', those after a '-' left out, each matched as a\n"
     "FILTER; a filter that selects no check fails the run",
     &RunEnvironment::test_filter_setting, &apply_test_filter},
};

// `getenv` needs a terminated string, which a view does not promise, hence the temporary copy of
// the name. The result is a view into the process's environment, so it holds only until that
// variable is changed or removed.
std::optional<std::string_view> read_setting(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) {
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::span<const SettingRow> setting_table() noexcept { return SETTINGS; }

// The order of the steps matters: options, then colour, then the table, then the shard, the seed
// and the width, since each may read or override what came before.
std::expected<RunSettings, std::string> settle(std::span<const std::string_view> arguments,
                                               const RunEnvironment& environment) {
  auto options = parse_options(arguments);
  if (!options) {
    return std::unexpected(std::move(options).error());
  }
  RunSettings settings;
  settings.options = std::move(*options);
  // A reference, not a copy: it follows the changes that the rows make to the options.
  const Options& given = settings.options;
  settings.color = given.color == ColorMode::Always ||
                   (given.color == ColorMode::Auto && environment.out_is_terminal);
  // When help is asked for, the variables are not applied, so a malformed one cannot keep the help
  // from being shown.
  if (!given.help) {
    for (const SettingRow& setting : SETTINGS) {
      if (const auto& value = environment.*setting.value; value && setting.apply != nullptr) {
        if (auto applied = setting.apply(settings, setting.name, *value); !applied) {
          return std::unexpected(std::move(applied).error());
        }
      }
    }
    if (auto shard = settle_harness_shard(settings, environment); !shard) {
      return std::unexpected(std::move(shard).error());
    }
    // The seed is drawn here and stored in the options, so that whatever reads it later sees the
    // same one and the order can be repeated with it.
    if (settings.options.shuffle && !settings.options.shuffle_seed) {
      settings.options.shuffle_seed = std::random_device{}();
    }
  }
  // Read last because a row of the table may have supplied the thread count.
  settings.width = settings.options.threads.value_or(environment.hardware_threads);
  return settings;
}

void write_help(std::ostream& out, std::string_view program) {
  out << "Usage: " << program << " [OPTIONS] [FILTER...]\n\n" << usage();
}

}  // namespace zol_runner::detail

namespace zol_runner {

// Reads through the same table that `settle` applies, so a new row needs no change here. The
// supervisor's variable is read apart: it is not in the table and so does not appear in the help's
// list.
RunEnvironment process_environment() {
  RunEnvironment environment;
  for (const detail::SettingRow& setting : detail::SETTINGS) {
    environment.*setting.value = detail::read_setting(setting.name);
  }
  environment.supervisor = detail::read_setting(detail::SUPERVISOR_SETTING);
  const auto term = detail::read_setting("TERM");
  // Only standard output counts, and a `TERM` of "dumb" makes a terminal count as none; an unset
  // `TERM` does not.
  environment.out_is_terminal = ::isatty(STDOUT_FILENO) == 1 && !(term && *term == "dumb");
  cpu_set_t cpus;
  // Counts the processors this process may run on, not those of the machine: pinned to 2 of 16, it
  // gets 2.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    environment.hardware_threads = static_cast<std::size_t>(CPU_COUNT(&cpus));
  } else {
    // The call above fails when the kernel's processor mask does not fit in `cpu_set_t`.
    // `hardware_concurrency` may return 0 when it cannot tell, and a run needs a width of at least
    // 1.
    environment.hardware_threads = std::max(1U, std::thread::hardware_concurrency());
  }
  return environment;
}

// The options and variables are written from their tables, between fixed passages of text. Those
// passages state behaviour and exit statuses in words, so they must be kept in step by hand.
std::string usage() {
  std::ostringstream text;
  text
      << R"(Runs the program's checks and reports each by name. A check is selected when its name contains any
FILTER, or matches it whole when the FILTER holds '*' (any characters) or '?' (one character);
every check is selected when no FILTER is given, and a FILTER that selects no check is named on
stderr. Exit status: 0 when every selected check passed and the report (and the --junit file) was
written whole, 101 when a check failed, the command line was rejected or a write failed (one line
on stderr says what and why).
)";
  // Sections are printed in this order, and one left out of this list would have its options
  // missing from the help.
  constexpr std::pair<detail::Section, std::string_view> SECTIONS[] = {
      {detail::Section::Selecting, "Selecting"},
      {detail::Section::Running, "Running"},
      {detail::Section::Reporting, "Reporting"},
  };
  for (const auto& [section, title] : SECTIONS) {
    text << '\n' << title << ":\n";
    detail::write_option_help(text, section);
  }
  text << R"(
Hanging, crashing and flaky checks:
  A check still running after 60 seconds is named on the report and goes on. With --timeout, an
  attempt still running past the limit fails with "timed out after N s" (after the failures of
  earlier attempts) and the other checks go on; its thread cannot be stopped, so once every other
  check has finished, the report is written and the process ends at once with status 101. Without
  worker threads the limit cannot be enforced, and one line on stderr says so. A check that
  crashes the process (SIGSEGV, a stack overflow too, SIGBUS, SIGFPE, SIGILL, SIGABRT) is named,
  with every check running at that moment, in one line on stderr; the process then dies by that
  signal. One that calls exit or quick_exit is named the same way, and the status is 101. With
  --retries N, a check that fails and then passes on a retry counts as passed but is reported as
  FLAKY, with the failures it had.

Interrupts:
  On SIGINT, SIGTERM or SIGHUP no check starts any more; those running fail, "interrupted by
  SIGINT", the report and the JUnit file are written whole, and the process dies by that signal.
  A second one ends it at once.

  With --isolate, for checks that may crash or hang, or that call code which ends the process, the
  checks run in a child process, the program started again, and this one reports them. When the
  child dies, the check it was running fails with the cause ("crashed: SIGSEGV ...", "ended the
  process with exit status 0", or, past --timeout, "timed out after N s; the process was killed")
  and a new child runs the checks not yet run; checks running beside the one that ended the process
  run again one at a time, so that the verdict names it. A crash counts as a failed attempt for
  --retries. An interrupt is passed on to the child, and the run ends as it would without
  --isolate. The checks' output comes through in whole lines. It costs a process start for each
  child: a few milliseconds, and one more after each crash.

Environment:
)";
  for (const detail::SettingRow& setting : detail::SETTINGS) {
    // The left column reads NAME=VALUE, or the bare name when the row has no value name, as with
    // `NO_COLOR_SETTING`.
    std::string left(setting.name);
    if (!setting.value_name.empty()) {
      left += '=';
      left += setting.value_name;
    }
    detail::write_help_entry(text, left, setting.help);
  }
  return std::move(text).str();
}

}  // namespace zol_runner
