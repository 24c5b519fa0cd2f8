// The runner's command line and environment settings: what each option and setting sets, every
// refusal with its exact line, the --help text, and the README's option table.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/runner.hpp>

#include "options.hpp"
#include "settings.hpp"

namespace zol_runner::detail {
namespace {

CheckResult passes() { return {}; }

constexpr CheckDescriptor PASSES{.name = "suite::passes", .function = &passes};
constexpr const CheckDescriptor* TABLE[] = {&PASSES};

struct OptionCase {
  std::vector<std::string_view> arguments;
  void (*expect)(Options& options);  // turns the default options into the expected ones
};

const OptionCase OPTION_CASES[] = {
    {{}, [](Options&) {}},
    {{"--exact"}, [](Options& o) { o.exact = true; }},
    {{"--skip", "a", "--skip=b"},
     [](Options& o) {
       o.skips = {"a", "b"};
     }},
    // A value is the next argument, even one that reads as an option.
    {{"--skip", "--exact"}, [](Options& o) { o.skips = {"--exact"}; }},
    {{"--ignored", "--ignored"}, [](Options& o) { o.ignored = IgnoredMode::Only; }},
    {{"--include-ignored"}, [](Options& o) { o.ignored = IgnoredMode::Include; }},
    {{"--list"}, [](Options& o) { o.list = true; }},
    {{"a", "--", "--exact", "-q", "--"},
     [](Options& o) {
       o.filters = {"a", "--exact", "-q", "--"};
       o.only_filters = true;
     }},
    // "-" and the empty argument are filters, not options.
    {{"-", ""},
     [](Options& o) {
       o.filters = {"-", ""};
     }},
    {{"--test-threads", "4"}, [](Options& o) { o.threads = 4; }},
    {{"--test-threads=1"}, [](Options& o) { o.threads = 1; }},
    {{"--shuffle"}, [](Options& o) { o.shuffle = true; }},
    {{"--shuffle-seed", "18446744073709551615"},
     [](Options& o) {
       o.shuffle = true;
       o.shuffle_seed = UINT64_MAX;
     }},
    {{"--shuffle-seed=0"},
     [](Options& o) {
       o.shuffle = true;
       o.shuffle_seed = 0;
     }},
    {{"--fail-fast"}, [](Options& o) { o.fail_fast = true; }},
    {{"--timeout", "0.5"}, [](Options& o) { o.timeout_seconds = 0.5; }},
    {{"--timeout", "0.001"}, [](Options& o) { o.timeout_seconds = 0.001; }},
    {{"--timeout=31536000"}, [](Options& o) { o.timeout_seconds = 31'536'000; }},
    {{"--retries", "0"}, [](Options&) {}},
    {{"--retries=1000"}, [](Options& o) { o.retries = 1000; }},
    {{"--format", "terse"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--format=json", "--format", "pretty"}, [](Options& o) { o.format = Format::Pretty; }},
    {{"--format", "json"}, [](Options& o) { o.format = Format::Json; }},
    {{"-q"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--quiet"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--report-time"}, [](Options& o) { o.report_time = true; }},
    {{"--junit", "out.xml"}, [](Options& o) { o.junit = "out.xml"; }},
    {{"--color", "always"}, [](Options& o) { o.color = ColorMode::Always; }},
    {{"--color=never"}, [](Options& o) { o.color = ColorMode::Never; }},
    {{"--color", "never", "--color", "auto"}, [](Options&) {}},
    {{"-h"}, [](Options& o) { o.help = true; }},
    {{"--help", "x"},
     [](Options& o) {
       o.help = true;
       o.filters = {"x"};
     }},
};

TEST(ParseOptions, EachOptionSetsWhatItMeans) {
  for (const OptionCase& c : OPTION_CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Options expected;
    c.expect(expected);
    const auto parsed = parse_options(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(*parsed == expected);
  }
}

// So that a new option cannot go untested above.
TEST(ParseOptions, EveryOptionOfTheTableHasACase) {
  std::set<std::string_view> written;
  for (const OptionCase& c : OPTION_CASES) {
    for (const std::string_view argument : c.arguments) {
      written.insert(argument.substr(0, argument.find('=')));
    }
  }
  for (const OptionRow& option : option_table()) {
    for (const std::string_view name : {option.long_name, option.short_name}) {
      EXPECT_TRUE(name.empty() || written.contains(name)) << name;
    }
  }
}

// The settings of the environment, by name, for a table of cases.
struct Settings {
  std::optional<std::string_view> threads = std::nullopt;
  std::optional<std::string_view> timeout = std::nullopt;
  std::optional<std::string_view> slow = std::nullopt;
  std::optional<std::string_view> no_color = std::nullopt;
};

RunEnvironment environment_with(const Settings& settings, std::ostream& out, std::ostream& err) {
  RunEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.threads_setting = settings.threads;
  environment.timeout_setting = settings.timeout;
  environment.slow_setting = settings.slow;
  environment.no_color_setting = settings.no_color;
  environment.hardware_threads = 6;
  return environment;
}

// Every refusal, as a whole run sees it: status 101, nothing on the report, one line on stderr that
// names the program.
TEST(Refusals, EachGivesOneLineAndTheFailureStatus) {
  struct Case {
    std::vector<std::string_view> arguments;
    Settings settings;
    std::string_view reason;
  };
  const Case cases[] = {
      {{"--frobnicate"}, {}, "unknown option '--frobnicate'"},
      {{"-x"}, {}, "unknown option '-x'"},
      {{"-q=1"}, {}, "unknown option '-q=1'"},
      {{"--Help"}, {}, "unknown option '--Help'"},
      {{"--test-threads"}, {}, "--test-threads needs a value"},
      {{"--skip"}, {}, "--skip needs a value"},
      {{"--exact", "--format"}, {}, "--format needs a value"},
      {{"--list=yes"}, {}, "--list takes no value"},
      {{"--help="}, {}, "--help takes no value"},
      {{"--=3"}, {}, "-- takes no value"},
      {{"--test-threads", "0"},
       {},
       "--test-threads must be a whole number greater than 0, not '0'"},
      {{"--test-threads=four"},
       {},
       "--test-threads must be a whole number greater than 0, not 'four'"},
      {{"--test-threads", "-2"},
       {},
       "--test-threads must be a whole number greater than 0, not '-2'"},
      {{"--test-threads", "+2"},
       {},
       "--test-threads must be a whole number greater than 0, not '+2'"},
      {{"--test-threads="}, {}, "--test-threads must be a whole number greater than 0, not ''"},
      {{"--test-threads", "99999999999999999999999"},
       {},
       "--test-threads must be a whole number greater than 0, not '99999999999999999999999'"},
      {{"--ignored", "--include-ignored"},
       {},
       "--ignored and --include-ignored exclude each other"},
      {{"--include-ignored", "--ignored"},
       {},
       "--ignored and --include-ignored exclude each other"},
      {{"--format", "xml"}, {}, "--format must be pretty, terse or json, not 'xml'"},
      {{"--format="}, {}, "--format must be pretty, terse or json, not ''"},
      {{"--color", "sometimes"}, {}, "--color must be auto, always or never, not 'sometimes'"},
      {{"--junit="}, {}, "--junit needs a file name"},
      {{"--shuffle-seed", "x"}, {}, "--shuffle-seed must be a whole number, not 'x'"},
      {{"--shuffle-seed", "-1"}, {}, "--shuffle-seed must be a whole number, not '-1'"},
      {{"--shuffle-seed", "18446744073709551616"},
       {},
       "--shuffle-seed must be a whole number, not '18446744073709551616'"},
      {{"--timeout", "0"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '0'"},
      {{"--timeout", "0.0009"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '0.0009'"},
      {{"--timeout", "-1"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '-1'"},
      {{"--timeout", "soon"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not 'soon'"},
      {{"--timeout", "1e3"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '1e3'"},
      {{"--timeout", "."},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '.'"},
      {{"--timeout", "31536001"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not '31536001'"},
      {{"--retries", "many"}, {}, "--retries must be a whole number from 0 to 1000, not 'many'"},
      {{"--retries", "1001"}, {}, "--retries must be a whole number from 0 to 1000, not '1001'"},
      {{"--retries", "-1"}, {}, "--retries must be a whole number from 0 to 1000, not '-1'"},
      {{},
       {.threads = "many"},
       "ZOL_CHECK_THREADS must be a whole number greater than 0, not 'many'"},
      {{}, {.threads = ""}, "ZOL_CHECK_THREADS must be a whole number greater than 0, not ''"},
      {{}, {.threads = "0"}, "ZOL_CHECK_THREADS must be a whole number greater than 0, not '0'"},
      {{},
       {.timeout = "0"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not '0'"},
      {{},
       {.timeout = "0.0001"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not '0.0001'"},
      {{},
       {.slow = "x"},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not 'x'"},
      {{},
       {.slow = ""},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not ''"},
      // The command line is read first, then the settings in the order --help lists them.
      {{"--frob"}, {.threads = "x"}, "unknown option '--frob'"},
      {{},
       {.threads = "x", .timeout = "0"},
       "ZOL_CHECK_THREADS must be a whole number greater than 0, not 'x'"},
      {{},
       {.timeout = "0", .slow = "x"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not '0'"},
      {{"--list", "--frob", "--help"}, {}, "unknown option '--frob'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string_view> arguments = {"/some/where/prog"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(arguments, TABLE, environment_with(c.settings, out, err)), FAILURE_STATUS);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "prog: " + std::string(c.reason) + "; try '--help'\n");
  }
}

TEST(Settle, OptionsAndSettingsDecideTheRunTogether) {
  struct Case {
    std::vector<std::string_view> arguments;
    Settings settings;
    bool terminal;
    std::size_t width;
    std::optional<double> timeout;
    double slow;
    bool color;
  };
  const Case cases[] = {
      {{}, {}, false, 6, std::nullopt, 60, false},
      {{}, {.threads = "3"}, false, 3, std::nullopt, 60, false},
      // An option wins over its setting, which is then not even read.
      {{"--test-threads", "2"}, {.threads = "many"}, false, 2, std::nullopt, 60, false},
      {{}, {.timeout = "0.2"}, false, 6, 0.2, 60, false},
      {{"--timeout", "30"}, {.timeout = "0"}, false, 6, 30, 60, false},
      {{}, {.slow = "0.5"}, false, 6, std::nullopt, 0.5, false},
      // Colour: asked for, or on a terminal unless refused; never with NO_COLOR set and not empty.
      {{"--color", "always"}, {}, false, 6, std::nullopt, 60, true},
      {{"--color", "always"}, {.no_color = "1"}, false, 6, std::nullopt, 60, false},
      {{"--color", "always"}, {.no_color = ""}, false, 6, std::nullopt, 60, true},
      {{}, {}, true, 6, std::nullopt, 60, true},
      {{"--color", "auto"}, {.no_color = "yes"}, true, 6, std::nullopt, 60, false},
      {{"--color", "never"}, {}, true, 6, std::nullopt, 60, false},
      // --help reads no setting.
      {{"--help"},
       {.threads = "x", .timeout = "0", .slow = "x"},
       false,
       6,
       std::nullopt,
       60,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::ostringstream out;
    std::ostringstream err;
    RunEnvironment environment = environment_with(c.settings, out, err);
    environment.out_is_terminal = c.terminal;
    const auto settings = settle(c.arguments, environment);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->width, c.width);
    EXPECT_EQ(settings->timeout_seconds, c.timeout);
    EXPECT_EQ(settings->slow_seconds, c.slow);
    EXPECT_EQ(settings->color, c.color);
  }
}

TEST(Settle, TheSeedIsTheGivenOneOrDrawnForShuffle) {
  const RunEnvironment environment;
  const std::vector<std::string_view> seeded = {"--shuffle-seed", "5"};
  EXPECT_EQ(settle(seeded, environment)->shuffle_seed, 5U);
  const std::vector<std::string_view> shuffled = {"--shuffle"};
  EXPECT_TRUE(settle(shuffled, environment)->shuffle_seed.has_value());
  EXPECT_FALSE(settle({}, environment)->shuffle_seed.has_value());
}

std::string contents(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The --help text that a program named runner_fixture printed before the option table existed.
TEST(Help, IsTheTextUsersKnow) {
  const std::string expected = contents(ZOL_HELP_TEXT);
  ASSERT_FALSE(expected.empty());
  for (const std::string_view flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const std::vector<std::string_view> arguments = {"build/runner_fixture", flag, "--list"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(arguments, TABLE, environment_with({.threads = "x"}, out, err)), EXIT_SUCCESS);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(err.str(), "");
  }
}

// The names in the first column of the README's option table: "`--format pretty\|terse\|json`"
// names --format, "`-q`, `--quiet`" names both.
std::set<std::string> readme_option_names(const std::string& readme) {
  std::set<std::string> names;
  const std::size_t section = readme.find("## The self-check's command line");
  const std::size_t table = readme.find("| option | meaning |", section);
  if (section == std::string::npos || table == std::string::npos) {
    return names;
  }
  std::istringstream lines(readme.substr(table));
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the rule
  while (std::getline(lines, line) && line.starts_with('|')) {
    const std::string cell = line.substr(1, line.find(" | ") - 1);
    for (std::size_t open = cell.find('`'); open != std::string::npos;
         open = cell.find('`', cell.find('`', open + 1) + 1)) {
      const std::string code = cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
      names.insert(code.substr(0, code.find(' ')));
    }
  }
  return names;
}

TEST(Readme, TheOptionTableListsEveryOptionAndNoOther) {
  const std::string readme = contents(ZOL_README);
  const std::set<std::string> listed = readme_option_names(readme);
  ASSERT_FALSE(listed.empty()) << "no option table found in " << ZOL_README;
  std::set<std::string> options;
  for (const OptionRow& option : option_table()) {
    for (const std::string_view name : {option.long_name, option.short_name}) {
      if (!name.empty()) {
        options.emplace(name);
      }
    }
  }
  EXPECT_EQ(listed, options);
  for (const SettingRow& setting : setting_table()) {
    EXPECT_NE(readme.find(setting.name), std::string::npos) << setting.name;
  }
}

}  // namespace
}  // namespace zol_runner::detail
