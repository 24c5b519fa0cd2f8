// The runner's command line and environment settings: what each option and setting sets, every
// refusal with its exact line, the --help text, and the README's option table.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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
    {{"--require-match"}, [](Options& o) { o.require_match = true; }},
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
    {{"--timeout=31536000"}, [](Options& o) { o.timeout_seconds = 31'536'000; }},
    {{"--retries", "0"}, [](Options&) {}},
    {{"--retries=1000"}, [](Options& o) { o.retries = 1000; }},
    {{"--isolate"}, [](Options& o) { o.isolate = true; }},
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

// What a whole run of `table` gave, with `arguments` after the program's path.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran run_program(std::span<const CheckDescriptor* const> table,
                const std::vector<std::string_view>& arguments, const Settings& settings = {}) {
  std::vector<std::string_view> command = {"/some/where/prog"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(command, table, environment_with(settings, out, err));
  return {status, std::move(out).str(), std::move(err).str()};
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
      {{"--frobnicate"}, {}, "unknown option \"--frobnicate\""},
      {{"-x"}, {}, "unknown option \"-x\""},
      {{"-q=1"}, {}, "unknown option \"-q=1\""},
      {{"--Help"}, {}, "unknown option \"--Help\""},
      {{"--test-threads"}, {}, "--test-threads needs a value"},
      {{"--skip"}, {}, "--skip needs a value"},
      {{"--exact", "--format"}, {}, "--format needs a value"},
      {{"--list=yes"}, {}, "--list takes no value"},
      {{"--help="}, {}, "--help takes no value"},
      {{"--=3"}, {}, "-- takes no value"},
      {{"--test-threads", "0"},
       {},
       "--test-threads must be a whole number greater than 0, not \"0\""},
      {{"--test-threads=four"},
       {},
       "--test-threads must be a whole number greater than 0, not \"four\""},
      {{"--test-threads", "-2"},
       {},
       "--test-threads must be a whole number greater than 0, not \"-2\""},
      {{"--test-threads", "+2"},
       {},
       "--test-threads must be a whole number greater than 0, not \"+2\""},
      {{"--test-threads="}, {}, "--test-threads must be a whole number greater than 0, not \"\""},
      {{"--test-threads", "99999999999999999999999"},
       {},
       "--test-threads must be a whole number greater than 0, not \"99999999999999999999999\""},
      {{"--ignored", "--include-ignored"},
       {},
       "--ignored and --include-ignored exclude each other"},
      {{"--include-ignored", "--ignored"},
       {},
       "--ignored and --include-ignored exclude each other"},
      {{"--format", "xml"}, {}, "--format must be pretty, terse or json, not \"xml\""},
      {{"--format="}, {}, "--format must be pretty, terse or json, not \"\""},
      {{"--color", "sometimes"}, {}, "--color must be auto, always or never, not \"sometimes\""},
      {{"--junit="}, {}, "--junit needs a file name"},
      {{"--shuffle-seed", "x"}, {}, "--shuffle-seed must be a whole number, not \"x\""},
      {{"--shuffle-seed", "-1"}, {}, "--shuffle-seed must be a whole number, not \"-1\""},
      {{"--shuffle-seed", "18446744073709551616"},
       {},
       "--shuffle-seed must be a whole number, not \"18446744073709551616\""},
      {{"--timeout", "0"}, {}, "--timeout must be a number of seconds greater than 0, not \"0\""},
      {{"--timeout", "-1"}, {}, "--timeout must be a number of seconds greater than 0, not \"-1\""},
      {{"--timeout", "soon"},
       {},
       "--timeout must be a number of seconds greater than 0, not \"soon\""},
      {{"--timeout", "1e3"},
       {},
       "--timeout must be a number of seconds greater than 0, not \"1e3\""},
      {{"--timeout", "."}, {}, "--timeout must be a number of seconds greater than 0, not \".\""},
      {{"--timeout", "31536001"},
       {},
       "--timeout must be a number of seconds greater than 0, not \"31536001\""},
      {{"--retries", "many"}, {}, "--retries must be a whole number from 0 to 1000, not \"many\""},
      {{"--retries", "1001"}, {}, "--retries must be a whole number from 0 to 1000, not \"1001\""},
      {{"--retries", "-1"}, {}, "--retries must be a whole number from 0 to 1000, not \"-1\""},
      {{},
       {.threads = "many"},
       "ZOL_CHECK_THREADS must be a whole number greater than 0, not \"many\""},
      {{}, {.threads = ""}, "ZOL_CHECK_THREADS must be a whole number greater than 0, not \"\""},
      {{}, {.threads = "0"}, "ZOL_CHECK_THREADS must be a whole number greater than 0, not \"0\""},
      {{},
       {.timeout = "0"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds greater than 0, not \"0\""},
      {{},
       {.slow = "x"},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not \"x\""},
      {{},
       {.slow = ""},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not \"\""},
      // The command line is read first, then the settings in the order --help lists them.
      {{"--frob"}, {.threads = "x"}, "unknown option \"--frob\""},
      {{},
       {.threads = "x", .timeout = "0"},
       "ZOL_CHECK_THREADS must be a whole number greater than 0, not \"x\""},
      {{},
       {.timeout = "0", .slow = "x"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds greater than 0, not \"0\""},
      {{"--list", "--frob", "--help"}, {}, "unknown option \"--frob\""},
      // A value shows quoted, escapes visible: the line stays one line and sends the terminal
      // nothing it would act on.
      {{"--format", "x\n"}, {}, R"(--format must be pretty, terse or json, not "x\n")"},
      {{"--color", "\x1b[2J"}, {}, R"(--color must be auto, always or never, not "\u{1b}[2J")"},
      {{"--test-threads", "4\xff"},
       {},
       R"(--test-threads must be a whole number greater than 0, not "4\xff")"},
      {{"--timeout=\"1\"\t"},
       {},
       R"(--timeout must be a number of seconds greater than 0, not "\"1\"\t")"},
      {{"--fr\nob"}, {}, R"(unknown option "--fr\nob")"},
      {{"--frob=\r"}, {}, R"(unknown option "--frob=\r")"},
      {{},
       {.threads = "4\r\n"},
       R"(ZOL_CHECK_THREADS must be a whole number greater than 0, not "4\r\n")"},
      {{},
       {.slow = "\u202e1"},
       R"(ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not "\u{202e}1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Ran ran = run_program(TABLE, c.arguments, c.settings);
    EXPECT_EQ(ran.status, FAILURE_STATUS);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "prog: " + std::string(c.reason) + "; try '--help'\n");
  }
}

// With --require-match a FILTER that selects no check stops the run, or the listing, before it
// starts: one line on stderr, status 101. Without it, selecting nothing is a passing run.
TEST(RequireMatch, AFilterThatSelectsNoCheckIsRefused) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view refused;  // the FILTER named on stderr, or empty for a run that goes on
  };
  const Case cases[] = {
      {{"--require-match", "--exact", "suite::pass"}, "suite::pass"},
      {{"--require-match", "--list", "passes", "missing"}, "missing"},
      {{"--require-match", "--skip", "suite", "passes"}, "passes"},
      {{"--require-match", "--exact", "--", "suite::passes"}, ""},
      {{"--require-match"}, ""},
      {{"--exact", "suite::pass"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Ran ran = run_program(TABLE, c.arguments);
    if (c.refused.empty()) {
      EXPECT_EQ(ran.status, EXIT_SUCCESS);
      EXPECT_EQ(ran.err, "");
    } else {
      EXPECT_EQ(ran.status, FAILURE_STATUS);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, "prog: the FILTER \"" + std::string(c.refused) +
                             "\" selects no check (--require-match)\n");
    }
  }
}

// A table for the listing: a name holding what escapes, a check with a source, an ignored one.
constexpr CheckDescriptor HOSTILE{.name = "a;b [c] \"d\" \\e\tf \xC3\xA9 \xFF",
                                  .source = {.file = "dir/checks.cpp", .start_line = 12},
                                  .function = &passes};
constexpr CheckDescriptor IGNORED{.name = "suite::ignored",
                                  .ignored = true,
                                  .ignore_message = "needs \"hardware\"",
                                  .function = &passes};
constexpr const CheckDescriptor* LISTED[] = {&HOSTILE, &PASSES, &IGNORED};

// The listing, plain and as JSON lines. A JSON name holds valid UTF-8 as it is and escapes what
// JSON must; a byte that is not UTF-8 becomes U+FFFD, as in every JSON report. The last object
// counts the others.
TEST(List, PlainOrAsJsonLines) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view listing;
  };
  const Case cases[] = {
      {{"--list"},
       "a;b [c] \"d\" \\e\tf \xC3\xA9 \xFF: test\nsuite::passes: test\nsuite::ignored: test\n\n3 "
       "tests\n"},
      {{"--list", "-q", "suite::passes"}, "suite::passes: test\n\n1 test\n"},
      {{"--list", "--format", "json"},
       R"({"type":"test","event":"listed","name":"a;b [c] \"d\" \\e\tf )"
       "\xC3\xA9 \xEF\xBF\xBD"
       R"(","ignored":false,"source_file":"dir/checks.cpp","source_line":12}
{"type":"test","event":"listed","name":"suite::passes","ignored":false,"source_file":"","source_line":0}
{"type":"test","event":"listed","name":"suite::ignored","ignored":true,"ignore_message":"needs \"hardware\"","source_file":"","source_line":0}
{"type":"suite","event":"listed","test_count":3}
)"},
      {{"--list", "--format=json", "--ignored"},
       R"({"type":"test","event":"listed","name":"suite::ignored","ignored":true,"ignore_message":"needs \"hardware\"","source_file":"","source_line":0}
{"type":"suite","event":"listed","test_count":1}
)"},
      {{"--list", "--format=json", "--exact", "suite::pass"},
       R"({"type":"suite","event":"listed","test_count":0}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Ran ran = run_program(LISTED, c.arguments);
    EXPECT_EQ(ran.status, EXIT_SUCCESS);
    EXPECT_EQ(ran.out, c.listing);
    EXPECT_EQ(ran.err, "");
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
