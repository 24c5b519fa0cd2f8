// The runner's command line and environment settings: what each option and setting sets, every
// refusal with its exact line, the --help text, and the README's option table.
#include <gtest/gtest.h>

#include <array>
#include <expected>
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

// A default-constructed CheckResult counts as a pass. The sharding and RequireMatch tests rely on
// this when they expect EXIT_SUCCESS from tables whose checks all use this function.
CheckResult passes() { return {}; }

// The name matters to the filter tests: "passes" selects it as a part of the name, while
// "suite::pass" under --exact selects nothing, because it is one "es" short of the whole name.
constexpr CheckDescriptor PASSES{.name = "suite::passes", .function = &passes};
constexpr const CheckDescriptor* TABLE[] = {&PASSES};

// The expectation is a plain function pointer, so the lambdas in the table must stay without
// captures. Each one edits a default Options instead of spelling out a whole one, so a case shows
// only the fields its arguments change.
struct OptionCase {
  std::vector<std::string_view> arguments;
  void (*expect)(Options& options);  // turns the default options into the expected ones
};

// Two tests walk this table: one parses every case, the other checks that every option name turns
// up here. Dropping the last case that writes an option therefore fails the second test even
// though the first still passes. A case with an empty lambda expects the arguments to leave the
// defaults as they are, as "--retries 0" and a final "--color auto" do.
const OptionCase OPTION_CASES[] = {
    {{}, [](Options&) {}},
    {{"--exact"}, [](Options& o) { o.exact = true; }},
    {{"--require-match"}, [](Options& o) { o.require_match = true; }},
    {{"--skip", "a", "--skip=b"},
     [](Options& o) {
       // Repeated skips add up in the order given, across both spellings, where a repeated
       // --partition, --format or --color keeps just the last value.
       o.skips = {"a", "b"};
     }},
    // A value is the next argument, even one that reads as an option.
    {{"--skip", "--exact"}, [](Options& o) { o.skips = {"--exact"}; }},
    {{"--ignored", "--ignored"}, [](Options& o) { o.ignored = IgnoredMode::Only; }},
    {{"--include-ignored"}, [](Options& o) { o.ignored = IgnoredMode::Include; }},
    {{"--list"}, [](Options& o) { o.list = true; }},
    {{"--partition", "count:1/1"},
     [](Options& o) {
       o.partition = Partition{.by = Partition::By::Count, .index = 1, .count = 1};
     }},
    {{"--partition=hash:7/12", "--partition", "count:3/4"},
     [](Options& o) {
       // The last --partition replaces the earlier one whole: nothing of hash:7/12 remains,
       // neither the way of splitting nor the numbers.
       o.partition = Partition{.by = Partition::By::Count, .index = 3, .count = 4};
     }},
    {{"--partition=hash:12/12"},
     [](Options& o) {
       // K may equal N, the upper end of the range. The Refusals table holds the neighbours
       // outside it, hash:5/4 and count:0/4.
       o.partition = Partition{.by = Partition::By::Hash, .index = 12, .count = 12};
     }},
    {{"a", "--", "--exact", "-q", "--"},
     [](Options& o) {
       // The first "--" is consumed and turns everything after it into filters, including
       // "--exact", "-q" and a second "--". The "a" given before the separator stays in the same
       // list, ahead of them.
       o.filters = {"a", "--exact", "-q", "--"};
       o.only_filters = true;
     }},
    // "-" and the empty argument are filters, not options.
    {{"-", ""},
     [](Options& o) {
       // No "--" was given, so only_filters keeps its default here, unlike in the case above with
       // the separator.
       o.filters = {"-", ""};
     }},
    {{"--test-threads", "4"}, [](Options& o) { o.threads = 4; }},
    {{"--test-threads=1"}, [](Options& o) { o.threads = 1; }},
    {{"--shuffle"}, [](Options& o) { o.shuffle = true; }},
    {{"--shuffle-seed", "18446744073709551615"},
     [](Options& o) {
       // Giving a seed turns shuffling on by itself; --shuffle is not needed beside it.
       o.shuffle = true;
       // The largest 64-bit value, 2^64 - 1, must still parse. One more, 18446744073709551616, is
       // refused in the Refusals table.
       o.shuffle_seed = UINT64_MAX;
     }},
    {{"--shuffle-seed=0"},
     [](Options& o) {
       o.shuffle = true;
       // Zero is a real seed. The field is an optional, so a seed of 0 must stay distinct from no
       // seed at all.
       o.shuffle_seed = 0;
     }},
    {{"--fail-fast"}, [](Options& o) { o.fail_fast = true; }},
    {{"--timeout", "0.5"}, [](Options& o) { o.timeout_seconds = 0.5; }},
    {{"--timeout", "0.001"}, [](Options& o) { o.timeout_seconds = 0.001; }},
    {{"--timeout=31536000"}, [](Options& o) { o.timeout_seconds = 31'536'000; }},
    {{"--retries", "0"}, [](Options&) {}},
    {{"--retries=1000"}, [](Options& o) { o.retries = 1000; }},
    {{"--isolate"}, [](Options& o) { o.isolate = true; }},
    {{"--format", "terse"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--format=json", "--format", "pretty"}, [](Options& o) { o.format = Format::Pretty; }},
    {{"--format", "json"}, [](Options& o) { o.format = Format::Json; }},
    {{"--format=tap"}, [](Options& o) { o.format = Format::Tap; }},
    {{"-q"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--quiet"}, [](Options& o) { o.format = Format::Terse; }},
    {{"--report-time"}, [](Options& o) { o.report_time = true; }},
    {{"--junit", "out.xml"}, [](Options& o) { o.junit = "out.xml"; }},
    {{"--rerun-failed", "-"}, [](Options& o) { o.rerun_failed = "-"; }},
    {{"--color", "always"}, [](Options& o) { o.color = ColorMode::Always; }},
    {{"--color=never"}, [](Options& o) { o.color = ColorMode::Never; }},
    {{"--color", "never", "--color", "auto"}, [](Options&) {}},
    {{"-h"}, [](Options& o) { o.help = true; }},
    {{"--help", "x"},
     [](Options& o) {
       // Help does not end the parsing: "x" after it is still collected as a filter. For the same
       // reason an unknown option is refused even when --help stands on the same command line.
       o.help = true;
       o.filters = {"x"};
     }},
};

TEST(ParseOptions, EachOptionSetsWhatItMeans) {
  for (const OptionCase& c : OPTION_CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The expectation starts from the defaults and the whole object is compared, so an option that
    // also touches a field it should leave alone fails its case.
    Options expected;
    c.expect(expected);
    const auto parsed = parse_options(c.arguments);
    // This must be an ASSERT, since the next line dereferences the result. A refused case
    // therefore ends the test, and the cases after it do not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(*parsed == expected);
  }
}

// So that a new option cannot go untested above.
TEST(ParseOptions, EveryOptionOfTheTableHasACase) {
  std::set<std::string_view> written;
  for (const OptionCase& c : OPTION_CASES) {
    for (const std::string_view argument : c.arguments) {
      // Cutting at '=' makes "--skip=b" count as "--skip"; without an '=' find gives npos and the
      // whole argument is kept. Values such as "4" land in the set too, which does no harm because
      // it is only asked for option names.
      written.insert(argument.substr(0, argument.find('=')));
    }
  }
  for (const OptionRow& option : option_table()) {
    for (const std::string_view name : {option.long_name, option.short_name}) {
      // An option without a short or long form has an empty name in its row, which has nothing to
      // be tested and so passes.
      EXPECT_TRUE(name.empty() || written.contains(name)) << name;
    }
  }
}

// The settings of the environment, by name, for a table of cases.
struct Settings {
  // The defaults let a case name just the settings it needs, as in {.threads = "x"}; designated
  // initializers must follow this order of declaration. nullopt means the setting is absent and ""
  // means it is set but empty. The two differ: an empty threads setting is refused, an absent one
  // falls back to the hardware's count.
  std::optional<std::string_view> threads = std::nullopt;
  std::optional<std::string_view> timeout = std::nullopt;
  std::optional<std::string_view> slow = std::nullopt;
  std::optional<std::string_view> no_color = std::nullopt;
  std::optional<std::string_view> shard_count = std::nullopt;
  std::optional<std::string_view> shard_index = std::nullopt;
  std::optional<std::string_view> shard_status_file = std::nullopt;
  std::optional<std::string_view> xml_output_file = std::nullopt;
  std::optional<std::string_view> premature_exit_file = std::nullopt;
  std::optional<std::string_view> test_filter = std::nullopt;
};

// The environment keeps pointers to both streams, so a caller must keep them alive for as long as
// it uses the result.
RunEnvironment environment_with(const Settings& settings, std::ostream& out, std::ostream& err) {
  RunEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.threads_setting = settings.threads;
  environment.timeout_setting = settings.timeout;
  environment.slow_setting = settings.slow;
  environment.no_color_setting = settings.no_color;
  environment.shard_count_setting = settings.shard_count;
  environment.shard_index_setting = settings.shard_index;
  environment.shard_status_file_setting = settings.shard_status_file;
  environment.xml_output_file_setting = settings.xml_output_file;
  environment.premature_exit_file_setting = settings.premature_exit_file;
  environment.test_filter_setting = settings.test_filter;
  // A fixed count keeps the expected width the same on every machine: the Settle cases expect 6
  // wherever neither --test-threads nor a threads setting is given.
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
  // run takes the program's path as its first argument and names the program by the last part of
  // it, which is why the messages expected below begin with "prog: ". settle, called directly
  // further down, takes the arguments without this path.
  std::vector<std::string_view> command = {"/some/where/prog"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(command, table, environment_with(settings, out, err));
  // Calling str() on a moved stream takes its buffer instead of copying it; neither stream is used
  // again.
  return {status, std::move(out).str(), std::move(err).str()};
}

// Every refusal, as a whole run sees it: status 101, nothing on the report, one line on stderr that
// names the program.
TEST(Refusals, EachGivesOneLineAndTheFailureStatus) {
  struct Case {
    std::vector<std::string_view> arguments;
    Settings settings;
    // Only the middle of the line. The loop below adds the "prog: " in front and the hint about
    // --help behind, so a case states just what differs.
    std::string_view reason;
  };
  // Many cases sit right beside a limit: 0.0009 and 31536001 lie just outside the timeout's range,
  // 1001 just above the most retries allowed. Others fix the accepted spelling of numbers: "+2"
  // and "1e3" are refused although general number parsers often take them. For "-q=1" the message
  // quotes the whole argument, while "--list=yes" names the option alone, because that option is
  // known and merely takes no value. Shard index 4 of 4 fails because a harness counts from 0, so
  // 3 is the last.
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
      {{"--format", "xml"}, {}, "--format must be pretty, terse, json or tap, not \"xml\""},
      {{"--format="}, {}, "--format must be pretty, terse, json or tap, not \"\""},
      {{"--color", "sometimes"}, {}, "--color must be auto, always or never, not \"sometimes\""},
      {{"--junit="}, {}, "--junit needs a file name"},
      {{"--rerun-failed", ""}, {}, "--rerun-failed needs a file name"},
      {{"--shuffle-seed", "x"}, {}, "--shuffle-seed must be a whole number, not \"x\""},
      {{"--shuffle-seed", "-1"}, {}, "--shuffle-seed must be a whole number, not \"-1\""},
      {{"--shuffle-seed", "18446744073709551616"},
       {},
       "--shuffle-seed must be a whole number, not \"18446744073709551616\""},
      {{"--timeout", "0"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"0\""},
      {{"--timeout", "0.0009"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"0.0009\""},
      {{"--timeout", "-1"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"-1\""},
      {{"--timeout", "soon"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"soon\""},
      {{"--timeout", "1e3"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"1e3\""},
      {{"--timeout", "."},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \".\""},
      {{"--timeout", "31536001"},
       {},
       "--timeout must be a number of seconds from 0.001 to 31536000, not \"31536001\""},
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
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not \"0\""},
      {{},
       {.timeout = "0.0001"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not \"0.0001\""},
      {{},
       {.slow = "x"},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not \"x\""},
      {{},
       {.slow = ""},
       "ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not \"\""},
      // A shard is K of N, K from 1; a harness's shard index counts from 0 and needs its count.
      {{"--partition", "count:0/4"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"count:0/4\""},
      {{"--partition", "hash:5/4"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"hash:5/4\""},
      {{"--partition", "count:1/0"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"count:1/0\""},
      {{"--partition=count:1/2/3"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"count:1/2/3\""},
      {{"--partition", "count:/2"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"count:/2\""},
      {{"--partition", "count: 1/2"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"count: 1/2\""},
      {{"--partition", "hash:2"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"hash:2\""},
      {{"--partition", "1/2"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"1/2\""},
      {{"--partition", "Count:1/2"},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"Count:1/2\""},
      {{"--partition="},
       {},
       "--partition must be count:K/N or hash:K/N with K from 1 to N, not \"\""},
      {{},
       {.shard_count = "0", .shard_index = "0"},
       "TEST_TOTAL_SHARDS must be a whole number greater than 0, not \"0\""},
      {{},
       {.shard_count = "4", .shard_index = "-1"},
       "TEST_SHARD_INDEX must be a whole number, not \"-1\""},
      {{},
       {.shard_count = "4", .shard_index = "4"},
       "TEST_SHARD_INDEX must be less than TEST_TOTAL_SHARDS (4), not 4"},
      {{}, {.shard_count = "4"}, "TEST_SHARD_INDEX must be set as well as TEST_TOTAL_SHARDS"},
      {{}, {.shard_index = "0"}, "TEST_TOTAL_SHARDS must be set as well as TEST_SHARD_INDEX"},
      // The command line is read first, then the settings in the order --help lists them.
      {{"--frob"}, {.threads = "x"}, "unknown option \"--frob\""},
      {{},
       {.threads = "x", .timeout = "0"},
       "ZOL_CHECK_THREADS must be a whole number greater than 0, not \"x\""},
      {{},
       {.timeout = "0", .slow = "x"},
       "ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not \"0\""},
      {{"--list", "--frob", "--help"}, {}, "unknown option \"--frob\""},
      // A value shows quoted, escapes visible: the line stays one line and sends the terminal
      // nothing it would act on.
      {{"--format", "x\n"}, {}, R"(--format must be pretty, terse, json or tap, not "x\n")"},
      {{"--color", "\x1b[2J"}, {}, R"(--color must be auto, always or never, not "\u{1b}[2J")"},
      {{"--test-threads", "4\xff"},
       {},
       R"(--test-threads must be a whole number greater than 0, not "4\xff")"},
      {{"--timeout=\"1\"\t"},
       {},
       R"(--timeout must be a number of seconds from 0.001 to 31536000, not "\"1\"\t")"},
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
    // Comparing the whole of stderr also shows that nothing else was written. For {"--skip"} it
    // must be exactly "prog: --skip needs a value; try '--help'" and a newline.
    EXPECT_EQ(ran.err, "prog: " + std::string(c.reason) + "; try '--help'\n");
  }
}

// With --require-match a FILTER that selects no check stops the run, or the listing, before it
// starts: one line on stderr, status 101. Without it, the run goes on after a line naming it.
TEST(RequireMatch, AFilterThatSelectsNoCheckIsRefused) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view refused;  // the FILTER named on stderr, or empty for a run that goes on
    std::string_view warned;   // the FILTER named by a run that goes on
  };
  // In the third case "passes" does match a name, but --skip suite has removed that check, so the
  // filter ends up selecting nothing and is refused. With --require-match and no FILTER there is
  // nothing that could fail to match, and the run goes on.
  const Case cases[] = {
      {{"--require-match", "--exact", "suite::pass"}, "suite::pass", ""},
      {{"--require-match", "--list", "passes", "missing"}, "missing", ""},
      {{"--require-match", "--skip", "suite", "passes"}, "passes", ""},
      {{"--require-match", "--exact", "--", "suite::passes"}, "", ""},
      {{"--require-match"}, "", ""},
      {{"--exact", "suite::pass"}, "", "suite::pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Ran ran = run_program(TABLE, c.arguments);
    // An empty `refused` marks a run that goes on. It must then succeed, and stderr holds either
    // the single line about `warned` or, with both fields empty, nothing at all.
    if (c.refused.empty()) {
      EXPECT_EQ(ran.status, EXIT_SUCCESS);
      EXPECT_EQ(ran.err, c.warned.empty() ? std::string()
                                          : "prog: the FILTER \"" + std::string(c.warned) +
                                                "\" selects no check\n");
    } else {
      EXPECT_EQ(ran.status, FAILURE_STATUS);
      // Holds for the --list case as well: "passes" does select a check there, yet none is listed
      // once "missing" is refused.
      EXPECT_EQ(ran.out, "");
      // This refusal ends by naming the option that caused it, and carries no hint about --help,
      // unlike the refusals of the command line.
      EXPECT_EQ(ran.err, "prog: the FILTER \"" + std::string(c.refused) +
                             "\" selects no check (--require-match)\n");
    }
  }
}

// Ten checks, one of them ignored: an ignored check belongs to a shard like the others.
constexpr CheckDescriptor SHARDED[] = {
    {.name = "s::alpha", .function = &passes},
    {.name = "s::beta", .function = &passes},
    {.name = "s::gamma", .function = &passes},
    {.name = "s::delta", .function = &passes},
    {.name = "s::epsilon", .function = &passes},
    {.name = "s::zeta", .function = &passes},
    {.name = "s::eta", .ignored = true, .function = &passes},
    {.name = "s::theta", .function = &passes},
    {.name = "s::iota", .function = &passes},
    {.name = "s::kappa", .function = &passes},
};
// run takes a span of pointers, so this builds one pointer for each entry of SHARDED, in the same
// order, at compile time. A check added to SHARDED joins the table by itself, but the numbers
// written out in the shard summary and listing test then have to change with it.
constexpr auto SHARDED_TABLE = [] {
  std::array<const CheckDescriptor*, std::size(SHARDED)> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = &SHARDED[i];
  }
  return table;
}();

// The names of the checks a JSON report shows run or ignored, in report order.
std::vector<std::string> reported_names(const std::string& report) {
  std::vector<std::string> names;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // The opening quote of the value is part of the pattern, so the name begins right after the
    // match.
    constexpr std::string_view NAME = R"("name":")";
    const std::size_t name = line.find(NAME);
    // Lines without a name, such as the summary, are passed over. Those of the "started" event are
    // left out because a check that runs would otherwise be counted twice, once when it starts and
    // once with its result.
    if (name != std::string::npos && line.find(R"("event":"started")") == std::string::npos) {
      const std::size_t start = name + NAME.size();
      // Takes the text up to the next quote: a line with "name":"s::beta" gives s::beta. This is
      // enough because no name in SHARDED holds a quote that JSON would escape.
      names.push_back(line.substr(start, line.find('"', start) - start));
    }
  }
  return names;
}

// Runs shard `shard` of SHARDED_TABLE, with `more` arguments, of a selection of `selected`
// checks: the names of the checks it ran or ignored, once it has checked that the run passed and
// that its summary names the shard and counts the checks of the others.
std::vector<std::string> run_shard(const std::string& shard,
                                   const std::vector<std::string_view>& more,
                                   std::size_t selected) {
  // --partition has to come before `more`, which may contain "--": after that, "--partition" would
  // be read as a filter. The list holds only a view of `shard`, which the caller's string keeps
  // alive during the run.
  std::vector<std::string_view> arguments = {"--format", "json", "--partition", shard};
  arguments.insert(arguments.end(), more.begin(), more.end());
  const Ran run = run_program(SHARDED_TABLE, arguments);
  EXPECT_EQ(run.status, EXIT_SUCCESS) << run.err;
  std::vector<std::string> names = reported_names(run.out);
  // For count:2/4 of all ten checks the shard reports 3 names, so the summary must contain
  // "shard":"count:2/4","in_other_shards":7 and a comma. The comma ends the number, so that 70
  // could not pass for 7.
  EXPECT_NE(run.out.find(R"("shard":")" + shard + R"(","in_other_shards":)" +
                         std::to_string(selected - names.size()) + ','),
            std::string::npos)
      << run.out;
  return names;
}

// The N shards of a selection run each of its checks exactly once, by count and by hash, in table
// order or shuffled, and each names itself and counts what the others hold.
TEST(Partition, TheShardsOfASelectionRunEachCheckOnce) {
  using Arguments = std::vector<std::string_view>;
  // A multiset, so that a check run by two shards shows up as a duplicate in the comparison
  // instead of vanishing as it would in a set.
  std::multiset<std::string> every;
  for (const CheckDescriptor& check : SHARDED) {
    every.emplace(check.name);
  }
  std::multiset<std::string> but_gamma = every;
  but_gamma.erase("s::gamma");
  // Each selection pairs the extra arguments with the checks they should leave. The last combines
  // a skip with a filter after "--", so the shards must divide the nine checks that remain and not
  // the whole table.
  const std::pair<Arguments, const std::multiset<std::string>*> selections[] = {
      {{}, &every},
      {{"--shuffle-seed", "7"}, &every},
      {{"--skip", "gamma", "--", "s::"}, &but_gamma},
  };
  for (const std::string_view way : {"count", "hash"}) {
    // One shard must hold everything; 3 and 4 do not divide ten evenly; 12 is more than there are
    // checks, so some shards stay empty. run_shard expects success from those too.
    for (const std::size_t count : {1U, 3U, 4U, 12U}) {
      for (const auto& [more, selected] : selections) {
        SCOPED_TRACE(::testing::Message()
                     << way << " of " << count << " with " << ::testing::PrintToString(more));
        std::multiset<std::string> ran;
        // K runs from 1 to N as --partition counts. The expected size by count is (S + N - K) / N,
        // rounded down: for ten checks in 4 shards that is 13/4 = 3, 12/4 = 3, 11/4 = 2 and 10/4 =
        // 2, ten in all. For hash no size is expected, since the names decide it; only the union
        // below is compared.
        for (std::size_t index = 1; index <= count; ++index) {
          const std::vector<std::string> names = run_shard(
              std::string(way) + ':' + std::to_string(index) + '/' + std::to_string(count), more,
              selected->size());
          // By count, shard K holds the K-th selected check and every N-th after it.
          EXPECT_TRUE(way != "count" || names.size() == (selected->size() + count - index) / count)
              << names.size();
          ran.insert(names.begin(), names.end());
        }
        // Equality covers both halves of the promise: a check that no shard ran would be missing
        // from `ran`, and one that two shards ran would be in it twice.
        EXPECT_EQ(ran, *selected);
      }
    }
  }
}

// Without --partition the summary says nothing of shards; with it, the plain summary names the
// shard, and --list lists the shard's checks.
TEST(Partition, ThePlainSummaryAndTheListShowTheShard) {
  const Ran whole = run_program(SHARDED_TABLE, {"-q"});
  EXPECT_EQ(whole.out.find("shard"), std::string::npos) << whole.out;
  // Shard 3 of 4 holds the third and seventh checks, s::gamma and the ignored s::eta, hence 1
  // passed and 1 ignored. The other eight are counted as being in other shards and not as filtered
  // out, which stays 0.
  const Ran shard = run_program(SHARDED_TABLE, {"-q", "--partition", "count:3/4"});
  EXPECT_NE(shard.out.find("test result: ok. 1 passed; 0 failed; 1 ignored; 0 filtered out; shard "
                           "count:3/4, 8 in other shards; finished in "),
            std::string::npos)
      << shard.out;
  // The filter "s::" selects all ten, and shard 2 of 4 takes the second, sixth and tenth of them.
  const Ran list = run_program(SHARDED_TABLE, {"--list", "--partition", "count:2/4", "s::"});
  EXPECT_EQ(list.out, "s::beta: test\ns::zeta: test\ns::kappa: test\n\n3 tests\n");
}

// A table for the listing: a name holding what escapes, a check with a source, an ignored one.
constexpr CheckDescriptor HOSTILE{.name = "a;b [c] \"d\" \\e\tf \xC3\xA9 \xFF",
                                  .source = {.file = "dir/checks.cpp", .start_line = 12},
                                  .function = &passes};
constexpr CheckDescriptor IGNORED{.name = "suite::ignored",
                                  .ignored = true,
                                  .ignore_message = "needs \"hardware\"",
                                  .function = &passes};
// The listing follows the order of this table, so reordering it changes the expected texts below.
constexpr const CheckDescriptor* LISTED[] = {&HOSTILE, &PASSES, &IGNORED};

// The listing, plain and as JSON lines. A JSON name holds valid UTF-8 as it is and escapes what
// JSON must; a byte that is not UTF-8 becomes U+FFFD, as in every JSON report. The last object
// counts the others.
TEST(List, PlainOrAsJsonLines) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view listing;
    std::string_view err;  // a listing of no check names the FILTER
  };
  // The plain listing passes the byte 0xFF through untouched, while the JSON one shows EF BF BD,
  // the UTF-8 form of U+FFFD. That stretch is an ordinary literal between two raw ones because a
  // raw string would not turn \x escapes into bytes. The line breaks inside the raw strings are
  // part of the expected output. An ignored check is listed as ": test" like the others; only JSON
  // marks it.
  const Case cases[] = {
      {{"--list"},
       "a;b [c] \"d\" \\e\tf \xC3\xA9 \xFF: test\nsuite::passes: test\nsuite::ignored: test\n\n3 "
       "tests\n",
       ""},
      {{"--list", "-q", "suite::passes"}, "suite::passes: test\n\n1 test\n", ""},
      {{"--list", "--format", "json"},
       R"({"type":"test","event":"listed","name":"a;b [c] \"d\" \\e\tf )"
       "\xC3\xA9 \xEF\xBF\xBD"
       R"(","ignored":false,"source_file":"dir/checks.cpp","source_line":12}
{"type":"test","event":"listed","name":"suite::passes","ignored":false,"source_file":"","source_line":0}
{"type":"test","event":"listed","name":"suite::ignored","ignored":true,"ignore_message":"needs \"hardware\"","source_file":"","source_line":0}
{"type":"suite","event":"listed","test_count":3}
)",
       ""},
      {{"--list", "--format=json", "--ignored"},
       R"({"type":"test","event":"listed","name":"suite::ignored","ignored":true,"ignore_message":"needs \"hardware\"","source_file":"","source_line":0}
{"type":"suite","event":"listed","test_count":1}
)",
       ""},
      {{"--list", "--format=json", "--exact", "suite::pass"},
       R"({"type":"suite","event":"listed","test_count":0}
)",
       "prog: the FILTER \"suite::pass\" selects no check\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Ran ran = run_program(LISTED, c.arguments);
    // Even the case that lists nothing succeeds, as --require-match is not given; its unmatched
    // FILTER only earns a line on stderr.
    EXPECT_EQ(ran.status, EXIT_SUCCESS);
    EXPECT_EQ(ran.out, c.listing);
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST(Settle, OptionsAndSettingsDecideTheRunTogether) {
  struct Case {
    std::vector<std::string_view> arguments;
    Settings settings;
    // Copied to out_is_terminal below, which is what the colour decision looks at when the mode is
    // auto.
    bool terminal;
    std::size_t width;
    std::optional<double> timeout;
    double slow;
    bool color;
  };
  // With nothing given, the width is the 6 hardware threads of environment_with, there is no
  // timeout, a check counts as slow at 60 seconds and colour is off. Each further case changes one
  // source and expects the other results to stay put. An empty NO_COLOR counts as not set, so
  // "--color always" still gives colour with it.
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
    // Declared before the environment, which points to both streams, so they outlive it.
    std::ostringstream out;
    std::ostringstream err;
    RunEnvironment environment = environment_with(c.settings, out, err);
    environment.out_is_terminal = c.terminal;
    const auto settings = settle(c.arguments, environment);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->width, c.width);
    EXPECT_EQ(settings->options.timeout_seconds, c.timeout);
    // An exact comparison of doubles: the setting's text must parse to the very value the compiler
    // gives the literal in the table.
    EXPECT_EQ(settings->slow_seconds, c.slow);
    EXPECT_EQ(settings->color, c.color);
  }
}

// The settings of `arguments` in an environment with `settings`.
std::expected<RunSettings, std::string> settled(const std::vector<std::string_view>& arguments,
                                                const Settings& settings) {
  // These streams only serve to fill the environment and end with this function, so callers look
  // at nothing but the option values and names in the result.
  std::ostringstream out;
  std::ostringstream err;
  return settle(arguments, environment_with(settings, out, err));
}

// A test harness's settings: its shard when no --partition is given, the status file only then,
// its XML file unless --junit names one, its premature exit file, its filter unless FILTERs are
// given (below). Empty names count as not set.
TEST(Settle, TheHarnessSettingsGiveWayToTheCommandLine) {
  constexpr Partition COUNT_2_OF_3{.by = Partition::By::Count, .index = 2, .count = 3};
  constexpr Partition HASH_1_OF_2{.by = Partition::By::Hash, .index = 1, .count = 2};
  // The harness counts shards from 0 and Partition from 1, so index 1 of 3 here has to come out as
  // COUNT_2_OF_3. Harness shards are always split by count.
  const Settings sharded{.shard_count = "3", .shard_index = "1", .shard_status_file = "status"};
  struct Case {
    std::vector<std::string_view> arguments;
    Settings settings;
    std::optional<Partition> partition;
    std::optional<std::string_view> shard_status_file;
    // This field and the next default to nullopt, so that the cases about shards alone can leave
    // them out.
    std::optional<std::string_view> junit = std::nullopt;
    std::optional<std::string_view> premature_exit_file = std::nullopt;
  };
  // Shard 0 of 1 must give a partition that is set and equal to the default Partition{}, not
  // nullopt: a single shard is still a shard. When --partition overrides the harness, the status
  // file is expected to be dropped too, because it belongs to the harness's own sharding.
  const Case cases[] = {
      {{}, {}, std::nullopt, std::nullopt},
      {{}, sharded, COUNT_2_OF_3, "status"},
      {{}, {.shard_count = "1", .shard_index = "0"}, Partition{}, std::nullopt},
      // --partition wins; the harness's settings are not even read, and its shards not honoured.
      {{"--partition", "hash:1/2"}, sharded, HASH_1_OF_2, std::nullopt},
      {{"--partition", "hash:1/2"},
       {.shard_count = "x", .shard_index = "9", .shard_status_file = "status"},
       HASH_1_OF_2,
       std::nullopt},
      // The status file alone says nothing.
      {{}, {.shard_status_file = "status"}, std::nullopt, std::nullopt},
      {{}, {.xml_output_file = "test.xml"}, std::nullopt, std::nullopt, "test.xml"},
      {{"--junit", "mine.xml"},
       {.xml_output_file = "test.xml"},
       std::nullopt,
       std::nullopt,
       "mine.xml"},
      {{}, {.xml_output_file = ""}, std::nullopt, std::nullopt},
      {{}, {.premature_exit_file = "exit"}, std::nullopt, std::nullopt, std::nullopt, "exit"},
      {{}, {.premature_exit_file = ""}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto settings = settled(c.arguments, c.settings);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->options.partition, c.partition);
    EXPECT_EQ(settings->shard_status_file, c.shard_status_file);
    EXPECT_EQ(settings->options.junit, c.junit);
    EXPECT_EQ(settings->premature_exit_file, c.premature_exit_file);
  }
}

TEST(Settle, TheHarnessFilterIsAFilterWhenTheCommandLineGivesNone) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view test_filter;
    std::vector<std::string_view> filters;
  };
  // The harness's filter is replaced, not joined, by the FILTERs of the command line: {"x", "y"}
  // stays as it is. An empty setting gives no filter, whereas an empty argument on the command
  // line is kept as one.
  const Case cases[] = {
      {{}, "a::b", {"a::b"}},
      {{"x", "y"}, "a::b", {"x", "y"}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto settings = settled(c.arguments, {.test_filter = c.test_filter});
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->options.filters, c.filters);
  }
}

TEST(Settle, TheSeedIsTheGivenOneOrDrawnForShuffle) {
  // A default environment is enough, without streams or settings, because these calls only decide
  // on the seed.
  const RunEnvironment environment;
  const std::vector<std::string_view> seeded = {"--shuffle-seed", "5"};
  EXPECT_EQ(settle(seeded, environment)->options.shuffle_seed, 5U);
  const std::vector<std::string_view> shuffled = {"--shuffle"};
  // A drawn seed has no value to compare with, so only its presence is checked. Without shuffling
  // the field must stay empty, as the line after shows.
  EXPECT_TRUE(settle(shuffled, environment)->options.shuffle_seed.has_value());
  EXPECT_FALSE(settle({}, environment)->options.shuffle_seed.has_value());
}

// A file that cannot be opened gives an empty string and no error, so callers must check for
// emptiness. Binary mode keeps the line ends as they are in the file, which the byte-for-byte
// comparison of the help text needs.
std::string contents(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The --help text that a program named runner_fixture printed before the option table existed.
TEST(Help, IsTheTextUsersKnow) {
  const std::string expected = contents(ZOL_HELP_TEXT);
  // Separates an unreadable or empty file from a wrong help text, which the comparison below would
  // otherwise mix up.
  ASSERT_FALSE(expected.empty());
  for (const std::string_view flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // The command is built by hand because run_program fixes the name "prog", while the expected
    // text was printed by a program named runner_fixture. The trailing --list shows that help wins
    // over a listing.
    const std::vector<std::string_view> arguments = {"build/runner_fixture", flag, "--list"};
    std::ostringstream out;
    std::ostringstream err;
    // A threads setting of "x" would refuse an ordinary run; here it has to pass unnoticed, since
    // help is shown without reading the settings.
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
  // The search starts at the section, so a table with the same heading further up is not taken. If
  // the section is missing, this search starts at npos and finds nothing either.
  const std::size_t table = readme.find("| option | meaning |", section);
  if (section == std::string::npos || table == std::string::npos) {
    return names;
  }
  std::istringstream lines(readme.substr(table));
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the rule
  // The table ends at the first line that does not start with '|', or at the end of the text.
  while (std::getline(lines, line) && line.starts_with('|')) {
    // The cell runs from after the leading '|' to the first " | ". An escaped "\|" between the
    // values of an option has a backslash before it and no space, so it does not end the cell
    // early.
    const std::string cell = line.substr(1, line.find(" | ") - 1);
    // Steps from one piece of code to the next by resuming just past the closing backtick. In
    // "`-q`, `--quiet`" the first round yields -q, and the search then goes on from the comma to
    // the backtick before --quiet.
    for (std::size_t open = cell.find('`'); open != std::string::npos;
         open = cell.find('`', cell.find('`', open + 1) + 1)) {
      const std::string code = cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
      // The name ends at the first space, so "--format pretty\|terse\|json" gives --format; a
      // piece without a space is kept whole.
      names.insert(code.substr(0, code.find(' ')));
    }
  }
  return names;
}

TEST(Readme, TheOptionTableListsEveryOptionAndNoOther) {
  const std::string readme = contents(ZOL_README);
  const std::set<std::string> listed = readme_option_names(readme);
  // Catches an unreadable README as well as a renamed section or table heading, since each of them
  // leaves the set empty.
  ASSERT_FALSE(listed.empty()) << "no option table found in " << ZOL_README;
  std::set<std::string> options;
  for (const OptionRow& option : option_table()) {
    for (const std::string_view name : {option.long_name, option.short_name}) {
      if (!name.empty()) {
        options.emplace(name);
      }
    }
  }
  // Set equality works both ways: an option missing from the README fails, and so does one the
  // README still lists after its removal. Both the long and the short name must be there.
  EXPECT_EQ(listed, options);
  for (const SettingRow& setting : setting_table()) {
    // Settings are held to less than options: the name has to occur somewhere in the README, in no
    // particular table, and a setting that only the README mentions goes unnoticed.
    EXPECT_NE(readme.find(setting.name), std::string::npos) << setting.name;
  }
}

}  // namespace
}  // namespace zol_runner::detail
