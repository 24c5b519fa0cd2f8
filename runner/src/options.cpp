/*
 * Turns command-line arguments into an Options value and prints the help text, both driven by the
 * OPTIONS table. parse_options takes the arguments left to right: it splits a name from its value,
 * finds the row, settles where the value comes from and calls the row's setter, which writes into
 * Options or returns a one-line refusal. The first refusal ends the parse. The setters lean on the
 * number parsers at the end, which word their refusals through not_a. Filters, skips and file
 * names are kept as views, so the argument text must outlive the Options.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <system_error>

#include <zol_text/escape.hpp>

namespace zol_runner::detail {
namespace {

using Applied = std::expected<void, std::string>;

bool all_digits(std::string_view text) {
  // The empty text needs its own test: find_first_not_of finds nothing in it, which would
  // otherwise read as all digits.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Sets a member of the options to a fixed value: the flags, and --quiet.
template <auto Member, auto Value>
Applied assign(Options& options, std::string_view, std::string_view) {
  // Each use in the table becomes a function of its own with the setter signature. --quiet writes
  // the same member as --format, so the later of the two wins: `--quiet --format json` ends as
  // Json.
  options.*Member = Value;
  return {};
}

// A word accepted on the command line and the value it selects. Words are compared byte for byte,
// so case counts.
template <class Enum>
struct Choice {
  std::string_view word;
  Enum value;
};

// These arrays are passed to choose as reference template arguments, which need static storage, so
// they can't become locals. Their order is also the order in which a refusal lists the words.
constexpr Choice<Format> FORMATS[] = {
    {"pretty", Format::Pretty},
    {"terse", Format::Terse},
    {"json", Format::Json},
    {"tap", Format::Tap}};
constexpr Choice<ColorMode> COLORS[] = {
    {"auto", ColorMode::Auto}, {"always", ColorMode::Always}, {"never", ColorMode::Never}};

// Sets `Member` to the choice that `value` names.
template <auto Member, const auto& Choices>
Applied choose(Options& options, std::string_view name, std::string_view value) {
  std::string words;  // "pretty, terse, json or tap", for the refusal
  for (std::size_t i = 0; i < std::size(Choices); ++i) {
    if (Choices[i].word == value) {
      options.*Member = Choices[i].value;
      return {};
    }
    // The separator goes before each word but the first, and the last one gets " or ". For COLORS,
    // i = 0 adds "auto", i = 1 adds ", always" and i = 2 adds " or never".
    words += i == 0 ? "" : i + 1 == std::size(Choices) ? " or " : ", ";
    words += Choices[i].word;
  }
  return std::unexpected(not_a(name, words, value));
}

// --ignored and --include-ignored: either may be repeated, but not both given.
template <IgnoredMode Mode>
Applied choose_ignored(Options& options, std::string_view, std::string_view) {
  // Exclude is the default, so it means that neither option has come yet. After --ignored the
  // member holds Only, which --ignored accepts again but --include-ignored refuses.
  if (options.ignored != IgnoredMode::Exclude && options.ignored != Mode) {
    return std::unexpected(std::string("--ignored and --include-ignored exclude each other"));
  }
  options.ignored = Mode;
  return {};
}

Applied set_threads(Options& options, std::string_view name, std::string_view value) {
  const auto count = parse_count(value, name, 1);
  if (!count) {
    return std::unexpected(count.error());
  }
  // This matters where size_t is narrower than 64 bits: with 32 bits, the cast below would turn
  // 4294967296 into 0 threads.
  if (*count > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(not_a(name, "a whole number greater than 0", value));
  }
  options.threads = static_cast<std::size_t>(*count);
  return {};
}

Applied set_retries(Options& options, std::string_view name, std::string_view value) {
  const auto count = parse_count(value, name, 0);
  // More attempts than this are a typo, not a plan.
  if (!count || *count > 1000) {
    // The error from parse_count is replaced, so that "x" and "1001" both get a message that
    // states the upper bound.
    return std::unexpected(not_a(name, "a whole number from 0 to 1000", value));
  }
  options.retries = static_cast<std::size_t>(*count);
  return {};
}

Applied set_shuffle_seed(Options& options, std::string_view name, std::string_view value) {
  // A seed turns shuffling on by itself, without --shuffle. Both members are written only once the
  // number has parsed, and 0 is a valid seed.
  return store_parsed(parse_count(value, name, 0), [&](std::uint64_t seed) {
    options.shuffle = true;
    options.shuffle_seed = seed;
  });
}

Applied set_timeout(Options& options, std::string_view name, std::string_view value) {
  return store_parsed(parse_time_limit(value, name),
                      [&](double seconds) { options.timeout_seconds = seconds; });
}

Applied set_junit(Options& options, std::string_view, std::string_view value) {
  // An empty value can arrive as `--junit=` or as an empty next argument; parse_options lets both
  // through, so the setter has to refuse them.
  if (value.empty()) {
    return std::unexpected(std::string("--junit needs a file name"));
  }
  options.junit = value;
  return {};
}

Applied set_rerun_failed(Options& options, std::string_view, std::string_view value) {
  if (value.empty()) {
    return std::unexpected(std::string("--rerun-failed needs a file name"));
  }
  // Just the name is stored, and nothing is opened here, so a name that can't be read is not
  // noticed during parsing.
  options.rerun_failed = value;
  return {};
}

// "count:K/N" or "hash:K/N", with K from 1 to N.
Applied set_partition(Options& options, std::string_view name, std::string_view value) {
  // The words keep their colon, so the shard starts right after the matched word, and "count2/4"
  // matches neither.
  constexpr Choice<Partition::By> WAYS[] = {{"count:", Partition::By::Count},
                                            {"hash:", Partition::By::Hash}};
  const auto refused = [&] {
    return std::unexpected(not_a(name, "count:K/N or hash:K/N with K from 1 to N", value));
  };
  const auto way = std::ranges::find_if(
      WAYS, [&](const Choice<Partition::By>& choice) { return value.starts_with(choice.word); });
  if (way == std::end(WAYS)) {
    return refused();
  }
  // For "hash:2/4" the shard is "2/4" and the slash is at 1, giving index 2 and count 4. The split
  // is at the first slash, so "2/4/8" leaves "4/8" as the count, which is refused for not being
  // all digits.
  const std::string_view shard = value.substr(way->word.size());
  const std::size_t slash = shard.find('/');
  if (slash == std::string_view::npos) {
    return refused();
  }
  const auto index = parse_count(shard.substr(0, slash), name, 1);
  const auto count = parse_count(shard.substr(slash + 1), name, 1);
  // Both numbers are at least 1 here, so a stored partition never has a count of 0 and its index
  // lies within the count. The errors of parse_count are dropped because they would quote a
  // fragment rather than the whole value.
  if (!index || !count || *index > *count) {
    return refused();
  }
  options.partition = Partition{.by = way->value, .index = *index, .count = *count};
  return {};
}

Applied add_skip(Options& options, std::string_view, std::string_view value) {
  // Skips accumulate, while a repeated --junit or --timeout overwrites the earlier value.
  options.skips.push_back(value);
  return {};
}

// A row with a value_name makes the parser take a value; one without makes it refuse "=value".
// Each '\n' in a help text starts a new line in the right column. "--" stands in the short-name
// place with no long name, and its setter changes how parse_options reads the arguments that
// follow.
constexpr OptionRow OPTIONS[] = {
    {"--exact", "", "", Section::Selecting,
     "a FILTER (and a --skip FILTER) must equal the whole name, '*' and '?'\n"
     "included",
     &assign<&Options::exact, true>},
    {"--require-match", "", "", Section::Selecting,
     "refuse to run, or to list, when a FILTER selects no check",
     &assign<&Options::require_match, true>},
    {"--skip", "", "FILTER", Section::Selecting,
     "leave out the checks whose names contain FILTER (or match it, for a\n"
     "glob); may be repeated",
     &add_skip},
    {"--ignored", "", "", Section::Selecting, "run only the ignored checks",
     &choose_ignored<IgnoredMode::Only>},
    {"--include-ignored", "", "", Section::Selecting, "run the ignored checks as well",
     &choose_ignored<IgnoredMode::Include>},
    {"--list", "", "", Section::Selecting,
     "print the selected checks as \"NAME: test\" and their count; run nothing.\n"
     "With --format json, one JSON object per line: each check's name,\n"
     "whether it is ignored, its ignore message and its source, then the count",
     &assign<&Options::list, true>},
    {"--rerun-failed", "", "FILE", Section::Selecting,
     "select the checks that failed or did not run in FILE, the JSON or\n"
     "JUnit report of an earlier run (- for standard input); the other\n"
     "selection options narrow it",
     &set_rerun_failed},
    {"--partition", "", "WAY:K/N", Section::Selecting,
     "run only shard K of N of the selected checks: with count, every N-th\n"
     "check in table order from the K-th; with hash, those whose name hashes\n"
     "to shard K, so that adding a check moves no other",
     &set_partition},
    {"", "--", "", Section::Selecting, "every later argument is a FILTER",
     &assign<&Options::only_filters, true>},
    {"--test-threads", "", "N", Section::Running,
     "run at most N checks at once (default: the machine's hardware threads)", &set_threads},
    {"--shuffle", "", "", Section::Running,
     "start the checks in a random order; the seed is printed", &assign<&Options::shuffle, true>},
    {"--shuffle-seed", "", "N", Section::Running,
     "start them in the random order that seed N gives", &set_shuffle_seed},
    {"--fail-fast", "", "", Section::Running, "start no check after the first failure",
     &assign<&Options::fail_fast, true>},
    {"--timeout", "", "SECONDS", Section::Running,
     "fail an attempt still running after SECONDS; see below", &set_timeout},
    {"--retries", "", "N", Section::Running, "run a failing check again, up to N times; see below",
     &set_retries},
    {"--isolate", "", "", Section::Running,
     "run the checks in a child process, started again after a check\n"
     "crashes, hangs past --timeout or ends the process; see below",
     &assign<&Options::isolate, true>},
    {"--format", "", "FORMAT", Section::Reporting,
     "pretty (a line per check, the default), terse (a character per check:\n"
     "'.' passed, 'F' failed, 'f' flaky, 'i' ignored), json (one JSON object\n"
     "per line: the run's start, each check's start and result, the summary)\n"
     "or tap (TAP version 13: a test point per check, failures in YAML)",
     &choose<&Options::format, FORMATS>},
    {"--quiet", "-q", "", Section::Reporting, "--format terse",
     &assign<&Options::format, Format::Terse>},
    {"--report-time", "", "", Section::Reporting, "show each check's duration on its line",
     &assign<&Options::report_time, true>},
    {"--junit", "", "FILE", Section::Reporting,
     "also write a JUnit XML report to FILE when the run ends", &set_junit},
    {"--color", "", "WHEN", Section::Reporting,
     "colour the verdicts: auto (on a terminal), always or never",
     &choose<&Options::color, COLORS>},
    {"--help", "-h", "", Section::Reporting, "print this text and run nothing",
     &assign<&Options::help, true>},
};

// Anything that starts with '-' is an option, but "-" alone is a FILTER (as for many programs,
// standard input), and so is the empty argument.
bool is_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

const OptionRow* find_option(std::string_view name) {
  // Rows leave a missing name empty, so an empty `name` would match the first such row. None
  // arrives: is_option passes arguments of at least two characters, and split keeps at least the
  // leading "--".
  const auto row = std::ranges::find_if(OPTIONS, [&](const OptionRow& option) {
    return name == option.long_name || name == option.short_name;
  });
  return row == std::end(OPTIONS) ? nullptr : &*row;
}

// An argument as an option's name and the value written after '=', as in "--format=json".
struct Written {
  std::string_view name;
  // Absent when no '=' was written, but present and empty for "--junit=". parse_options relies on
  // the difference to decide whether to take the next argument.
  std::optional<std::string_view> value;
};

Written split(std::string_view argument) {
  // The first '=' splits, so "--skip=a=b" has the value "a=b". A short option is never split:
  // "-q=x" stays whole and is then refused as unknown.
  if (const auto equals = argument.find('=');
      argument.starts_with("--") && equals != std::string_view::npos) {
    return {argument.substr(0, equals), argument.substr(equals + 1)};
  }
  return {argument, std::nullopt};
}

}  // namespace

std::span<const OptionRow> option_table() noexcept { return OPTIONS; }

std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // The flag is set by the "--" row during this same loop, so it takes effect from the next
    // argument: in `--list -- --exact`, "--exact" becomes a filter.
    if (options.only_filters || !is_option(argument)) {
      options.filters.push_back(argument);
      continue;
    }
    const auto [name, written_value] = split(argument);
    const OptionRow* option = find_option(name);
    if (option == nullptr) {
      return std::unexpected("unknown option " + zol_text::quoted(argument));
    }
    // A value is the next argument, whatever it looks like, unless it came after '='.
    std::string_view value;
    if (!option->value_name.empty()) {
      // This test must come before the ++i below, which would otherwise read past the last
      // argument.
      if (!written_value && i + 1 == arguments.size()) {
        return std::unexpected(std::string(name) + " needs a value");
      }
      // Advancing i consumes the value, so the loop doesn't see it again as an option or a filter:
      // `--skip --list` skips names by "--list" and does not list.
      value = written_value ? *written_value : arguments[++i];
    } else if (written_value) {
      return std::unexpected(std::string(name) + " takes no value");
    }
    if (auto applied = option->set(options, name, value); !applied) {
      return std::unexpected(std::move(applied).error());
    }
  }
  return options;
}

void write_help_entry(std::ostream& out, std::string_view left, std::string_view help) {
  constexpr std::size_t column = 25;  // where the help starts, after the two-space indent
  // A left column too wide for its place puts the help on the lines below it.
  out << "  " << left;
  // "    --exact" has 11 characters and gets 14 spaces, so its help starts where the continuation
  // lines do, at column + 2 with the indent. A left part of exactly 25 characters goes to the
  // other branch, since no space would be left between the two.
  if (left.size() < column) {
    out << std::string(column - left.size(), ' ');
  } else {
    out << '\n' << std::string(column + 2, ' ');
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = help.find('\n', start);
    // On the last line `end` is npos, and the huge count that results is cut by substr to what
    // remains. An empty help still writes its newline, which ends the entry.
    out << help.substr(start, end - start) << '\n';
    if (end == std::string_view::npos) {
      break;
    }
    out << std::string(column + 2, ' ');
    start = end + 1;
  }
}

void write_option_help(std::ostream& out, Section section) {
  for (const OptionRow& option : OPTIONS) {
    if (option.section != section) {
      continue;
    }
    // Long names line up whether or not a short name stands before them.
    std::string left = option.short_name.empty() ? "    " : std::string(option.short_name);
    // A short name and ", " take four characters, as many as the blanks that replace them, so "-q,
    // --quiet" lines up with "    --exact". The "--" row has no long name and gets no comma.
    if (!option.long_name.empty()) {
      left += option.short_name.empty() ? "" : ", ";
      left += option.long_name;
    }
    if (!option.value_name.empty()) {
      left += ' ';
      left += option.value_name;
    }
    write_help_entry(out, left, option.help);
  }
}

std::ostream& operator<<(std::ostream& out, const Partition& partition) {
  // The two words must stay the ones set_partition accepts, or a printed partition could not be
  // given back to --partition.
  return out << (partition.by == Partition::By::Count ? "count:" : "hash:") << partition.index
             << '/' << partition.count;
}

std::string not_a(std::string_view source, std::string_view what, std::string_view text) {
  // With "--retries", "a whole number from 0 to 1000" and "x", this gives: --retries must be a
  // whole number from 0 to 1000, not "x".
  return std::string(source) + " must be " + std::string(what) + ", not " + zol_text::quoted(text);
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view text,
                                                      std::string_view source,
                                                      std::uint64_t minimum) {
  std::uint64_t count = 0;
  const char* const end = text.data() + text.size();
  // from_chars alone would take a leading '-' or stop early; the whole text must be digits.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end too
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  // A number past 64 bits, such as 18446744073709551616, is all digits but sets `error` and leaves
  // count at 0, so with a minimum of 0 the error test alone refuses it. Leading zeros pass: "007"
  // is 7.
  if (!all_digits(text) || error != std::errc{} || stop != end || count < minimum) {
    return std::unexpected(
        not_a(source, minimum == 0 ? "a whole number" : "a whole number greater than 0", text));
  }
  return count;
}

std::expected<double, std::string> parse_seconds(std::string_view text, std::string_view source) {
  double seconds = 0;
  const char* const end = text.data() + text.size();
  // from_chars also reads a minus sign, exponents, "inf" and "nan"; this test rules them out, so
  // "1e3" is refused. "1.2.3" passes it, but from_chars stops after "1.2" and the comparison with
  // `end` refuses it.
  const bool plain =
      !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end too
  const auto [stop, error] = std::from_chars(text.data(), end, seconds);
  // Capped at a year so that adding it to a clock reading cannot overflow.
  if (!plain || error != std::errc{} || stop != end || !(seconds > 0) || seconds > 31'536'000) {
    return std::unexpected(not_a(source, "a number of seconds greater than 0", text));
  }
  return seconds;
}

std::expected<double, std::string> parse_time_limit(std::string_view text,
                                                    std::string_view source) {
  // Below a millisecond, how soon the runner's thread is woken would decide, not the check.
  const auto seconds = parse_seconds(text, source);
  // "0.0005" passes parse_seconds and is refused here. Text that parse_seconds refused gets this
  // message too, so the user sees the full range whatever the mistake.
  if (!seconds || *seconds < 0.001) {
    return std::unexpected(not_a(source, "a number of seconds from 0.001 to 31536000", text));
  }
  return seconds;
}

}  // namespace zol_runner::detail
