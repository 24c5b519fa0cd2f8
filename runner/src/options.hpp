// The runner's command line: one table declares every option, and the parser and the --help text
// both come from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zol_runner::detail {

enum class IgnoredMode : unsigned char {
  Exclude,  // ignored checks are reported as ignored and not run
  Only,     // only ignored checks run
  Include,  // ignored checks run like the others
};

enum class Format : unsigned char { Pretty, Terse, Json, Tap };

enum class ColorMode : unsigned char { Auto, Always, Never };

// One shard of the selected checks: the `index`-th (from 1) of `count` shards, which together hold
// every selected check exactly once.
struct Partition {
  enum class By : unsigned char {
    Count,  // the index-th of every `count` selected checks, in table order
    Hash,   // by a stable hash of the name: adding a check moves no other
  };
  By by = By::Count;
  std::uint64_t index = 1;  // from 1 to `count`
  std::uint64_t count = 1;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// "count:2/4": the partition as --partition takes it.
std::ostream& operator<<(std::ostream& out, const Partition& partition);

// What the command line asks for. In a run's settings, the environment settings fill in what the
// command line leaves out (see RunSettings).
struct Options {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  bool exact = false;
  bool list = false;
  bool require_match = false;  // a FILTER that selects no check is refused
  bool help = false;
  IgnoredMode ignored = IgnoredMode::Exclude;
  std::optional<std::size_t> threads;
  Format format = Format::Pretty;
  ColorMode color = ColorMode::Auto;
  std::optional<std::string_view> junit;  // the file to write the JUnit report to
  // The report of an earlier run whose failed and unrun checks are the ones to select.
  std::optional<std::string_view> rerun_failed;
  bool report_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  std::optional<double> timeout_seconds;
  std::size_t retries = 0;
  bool isolate = false;       // run the checks in a child process that a crash does not end
  std::optional<Partition> partition;
  bool only_filters = false;  // "--" came: every later argument is a FILTER

  friend bool operator==(const Options&, const Options&) = default;
};

// Where --help shows an option.
enum class Section : unsigned char { Selecting, Running, Reporting };

// An option's effect on `options`, or the one line that says why `value` is refused. `name` is the
// option's long name; `value` is empty for an option that takes none.
using OptionSetter = std::expected<void, std::string> (*)(Options& options, std::string_view name,
                                                          std::string_view value);

// One option of the command line.
struct OptionRow {
  std::string_view long_name;   // "--skip"
  std::string_view short_name;  // "-q", or empty
  std::string_view value_name;  // "FILTER" for an option that takes a value, else empty
  Section section;
  std::string_view help;  // one line per line of --help
  OptionSetter set;
};

// Every option, in the order --help shows them. "--" is one of them: it ends the options.
[[nodiscard]] std::span<const OptionRow> option_table() noexcept;

// Parses the arguments after the program name; the error is one line saying what is wrong.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> arguments);

// Writes the options of `section` as --help shows them.
void write_option_help(std::ostream& out, Section section);

// Writes one entry of --help: `left` in the left column, then each line of `help` in the right.
void write_help_entry(std::ostream& out, std::string_view left, std::string_view help);

// "SOURCE must be WHAT, not "TEXT"": the refusal of a value, quoted as zol_text::Quoted writes it
// so that whatever the user typed shows on the one line, escapes visible.
[[nodiscard]] std::string not_a(std::string_view source, std::string_view what,
                                std::string_view text);

// Hands what `parsed` holds to `store`, or passes its refusal on.
template <class T, class Store>
std::expected<void, std::string> store_parsed(std::expected<T, std::string> parsed, Store store) {
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  store(*parsed);
  return {};
}

// Parses a count of at least `minimum`: decimal digits only. `source` names where it came from.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_count(std::string_view text,
                                                                    std::string_view source,
                                                                    std::uint64_t minimum);

// Parses a number of seconds greater than 0 and at most a year, e.g. "30" or "0.5".
[[nodiscard]] std::expected<double, std::string> parse_seconds(std::string_view text,
                                                               std::string_view source);

// Parses a check's time limit: a number of seconds from 0.001 (a millisecond) to a year. The
// refusal states that range.
[[nodiscard]] std::expected<double, std::string> parse_time_limit(std::string_view text,
                                                                  std::string_view source);

}  // namespace zol_runner::detail
