// The report writers on fixed runs: what each format writes, what the summary counts, the
// listing, the JUnit file, and the frames a supervised child sends its supervisor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/runner.hpp>

#include "isolate/wire.hpp"
#include "report.hpp"

namespace zol_runner::detail {
namespace {

using namespace std::chrono_literals;

// Each descriptor here points at this function, even suite::fails and suite::flaky. The tests hand
// the report ready-made outcomes, so a check's verdict comes from the outcome passed with it and
// not from this body.
CheckResult passes() { return {}; }

// Kept apart from PASSES because the listing test needs the descriptor's address and the
// supervised test pairs the same descriptor with table position 4.
constexpr CheckDescriptor PASSES_DESCRIPTOR{.name = "suite::passes", .function = &passes};
// PASSES, FAILS, FLAKY, NOT_RUN and ODD all carry 0 as their second value. The fixed runs give the
// real position as the first argument of the check_ calls, so the summary's table order has to
// come from that argument.
const RunnableCheck PASSES{PASSES_DESCRIPTOR, 0};
const RunnableCheck FAILS{CheckDescriptor{.name = "suite::fails", .function = &passes}, 0};
const RunnableCheck FLAKY{CheckDescriptor{.name = "suite::flaky", .function = &passes}, 0};
// A bare descriptor and not a RunnableCheck, since check_ignored() and list() take descriptors.
constexpr CheckDescriptor IGNORED{.name = "suite::ignored",
                                  .ignored = true,
                                  .ignore_message = "needs a board",
                                  .function = &passes};
const RunnableCheck NOT_RUN{CheckDescriptor{.name = "suite::not_run", .function = &passes}, 0};
// Outside any scope, and with characters that each machine-readable format must escape.
constexpr CheckDescriptor ODD_DESCRIPTOR{.name = "odd \"<&>' #\\", .function = &passes};
const RunnableCheck ODD{ODD_DESCRIPTOR, 0};

// What a finished report leaves behind, held by value so that a test can compare it after the
// report and its streams are gone.
struct Written {
  int status;
  std::string out;
  std::string err;
};

// One run of each kind of result, reported out of table order: the summary puts the failures
// back in table order. `settings.format` and the other writer settings vary.
Written report_fixed_run(ReportSettings settings) {
  // The six checks take positions 0 to 5 once each, reported in the order 3, 5, 0, 1, 2, 4. Their
  // results add up to the announced total: 1 passed, 2 failed, 1 flaky, 1 ignored and 1 not run. A
  // check added here changes the total, the plan line and the summary of each expected text.
  std::ostringstream out;
  std::ostringstream err;
  Report report(out, err, settings);
  report.run_started(6);
  report.check_ignored(3, IGNORED);
  // A notice and not a result: it adds a line to the output but nothing to the counts, and it
  // comes before the start of the attempt it announces.
  report.check_run_again_alone(ODD);
  report.check_started(ODD);
  // One failure for each of the two attempts. The first has no location, so its text has no
  // "failed at" line; the second has one. The 2500us show both precisions: 0.002500 in JSON and
  // JUnit, and 0.003 where times have three decimals.
  report.check_finished(5, ODD,
                        {.verdict = Verdict::Failed,
                         .failures = {{FailureKind::Exception, "bad\nreading", ""},
                                      {FailureKind::Assertion, "bad again", "odd.cpp:9"}},
                         .attempts = 2,
                         .duration = 2500us});
  report.check_started(PASSES);
  report.check_slow(PASSES, 0.5);
  // The odd digits test rounding: 1234567ns is written as 0.001235 with six decimals and as 0.001
  // with three.
  report.check_finished(
      0, PASSES,
      {.verdict = Verdict::Passed, .failures = {}, .attempts = 1, .duration = 1234567ns});
  report.check_started(FAILS);
  // A single attempt, so the summary heads this failure with the bare name, without the "(attempt
  // 1)" that the odd check gets.
  report.check_finished(
      1, FAILS,
      {.verdict = Verdict::Failed,
       .failures = {{FailureKind::Assertion, "assertion failed: x", "suite.cpp:12"}},
       .attempts = 1,
       .duration = 3ms});
  report.check_started(FLAKY);
  // Two attempts but one failure: the second attempt passed. The "passed on attempt 2" in the
  // output therefore follows from the attempts value, not from the number of failures.
  report.check_finished(2, FLAKY,
                        {.verdict = Verdict::Flaky,
                         .failures = {{FailureKind::Timeout, "timed out after 1 s", ""}},
                         .attempts = 2,
                         .duration = 4ms});
  report.check_not_run(4, NOT_RUN);
  // The 7 are the checks filtered out; they are shown in the summary but are not part of the six.
  // finish() writes the summary, so it must run before the streams are read below.
  const int status = report.finish(7, 1250ms);
  return {status, std::move(out).str(), std::move(err).str()};
}

// The line that says the odd check runs again alone, in the human-readable formats.
constexpr std::string_view ODD_RUNS_AGAIN =
    "test odd \"<&>' #\\ was running when the process died with others running; it runs again "
    "alone\n";

// What the human-readable formats write after the verdicts: the same for pretty and terse.
constexpr std::string_view SUMMARY = R"(
flaky:

---- suite::flaky (attempt 1) ----
timed out after 1 s

flaky:
    suite::flaky

failures:

---- suite::fails ----
failed at suite.cpp:12:
assertion failed: x

---- odd "<&>' #\ (attempt 1) ----
bad
reading

---- odd "<&>' #\ (attempt 2) ----
failed at odd.cpp:9:
bad again

failures:
    suite::fails
    odd "<&>' #\

1 check did not run: --fail-fast stopped the run after a failure
)";

TEST(ReportWriters, EachFormatWritesTheWholeRun) {
  // count_flaky puts the "1 flaky" part into the human-readable summary line. A later test leaves
  // it unset and expects a line without that part.
  const ReportSettings plain{.program = "prog", .count_flaky = true, .shuffle_seed = 42};
  // Each case repeats the same fixed run with other writer settings, so a difference between two
  // expected texts comes from the settings alone.
  struct Case {
    std::string_view name;
    ReportSettings settings;
    std::string expected;
  };
  // Colour codes wrap just the verdict word, never the name or the time. Terse writes one
  // character for a result (i ignored, F failed, . passed, f flaky) and ends a started row before
  // a full line, hence "F", the slow notice, then ".Ff"; a check that did not run gets no
  // character. TAP numbers its points in the order reported, not by table position, and writes
  // flaky, ignored and not-run checks as "ok".
  const Case cases[] = {
      {"pretty", plain,
       "\nrunning 6 tests\nshuffle seed: 42\n"
       "test suite::ignored ... ignored, needs a board\n" +
           std::string(ODD_RUNS_AGAIN) +
           "test odd \"<&>' #\\ ... FAILED\n"
           "test suite::passes has been running for over 0.5 seconds\n"
           "test suite::passes ... ok\n"
           "test suite::fails ... FAILED\n"
           "test suite::flaky ... FLAKY (passed on attempt 2)\n" +
           std::string(SUMMARY) +
           "\ntest result: FAILED. 1 passed; 2 failed; 1 flaky; 1 ignored; 7 filtered out; 1 not "
           "run; finished in 1.25s\n\n"},
      {"pretty, coloured, with times",
       {.program = "prog",
        .color = true,
        .report_time = true,
        .count_flaky = true,
        .shuffle_seed = 42},
       "\nrunning 6 tests\nshuffle seed: 42\n"
       "test suite::ignored ... \x1b[33mignored\x1b[0m, needs a board\n" +
           std::string(ODD_RUNS_AGAIN) +
           "test odd \"<&>' #\\ ... \x1b[31mFAILED\x1b[0m <0.003s>\n"
           "test suite::passes has been running for over 0.5 seconds\n"
           "test suite::passes ... \x1b[32mok\x1b[0m <0.001s>\n"
           "test suite::fails ... \x1b[31mFAILED\x1b[0m <0.003s>\n"
           "test suite::flaky ... \x1b[33mFLAKY\x1b[0m (passed on attempt 2) <0.004s>\n" +
           std::string(SUMMARY) +
           "\ntest result: \x1b[31mFAILED\x1b[0m. 1 passed; 2 failed; 1 flaky; 1 ignored; 7 "
           "filtered out; 1 not run; finished in 1.25s\n\n"},
      {"terse",
       {.program = "prog", .format = Format::Terse, .count_flaky = true, .shuffle_seed = 42},
       "\nrunning 6 tests\nshuffle seed: 42\n"
       "i\n" +
           std::string(ODD_RUNS_AGAIN) +
           "F\ntest suite::passes has been running for over 0.5 seconds\n.Ff\n" +
           std::string(SUMMARY) +
           "\ntest result: FAILED. 1 passed; 2 failed; 1 flaky; 1 ignored; 7 filtered out; 1 not "
           "run; finished in 1.25s\n\n"},
      {"json",
       {.program = "prog", .format = Format::Json, .count_flaky = true, .shuffle_seed = 42},
       R"({"type":"suite","event":"started","test_count":6,"shuffle_seed":42}
{"type":"test","event":"ignored","name":"suite::ignored","message":"needs a board"}
{"type":"test","event":"run_again","name":"odd \"<&>' #\\","reason":"the process died while it ran with others"}
{"type":"test","event":"started","name":"odd \"<&>' #\\"}
{"type":"test","event":"failed","name":"odd \"<&>' #\\","exec_time":0.002500,"attempts":2,"failures":["bad\nreading","failed at odd.cpp:9:\nbad again"],"message":"failed at odd.cpp:9:\nbad again"}
{"type":"test","event":"started","name":"suite::passes"}
{"type":"test","event":"slow","name":"suite::passes","running_for":0.5}
{"type":"test","event":"ok","name":"suite::passes","exec_time":0.001235,"attempts":1}
{"type":"test","event":"started","name":"suite::fails"}
{"type":"test","event":"failed","name":"suite::fails","exec_time":0.003000,"attempts":1,"failures":["failed at suite.cpp:12:\nassertion failed: x"],"message":"failed at suite.cpp:12:\nassertion failed: x"}
{"type":"test","event":"started","name":"suite::flaky"}
{"type":"test","event":"flaky","name":"suite::flaky","exec_time":0.004000,"attempts":2,"failures":["timed out after 1 s"]}
{"type":"test","event":"not_run","name":"suite::not_run"}
{"type":"suite","event":"failed","passed":1,"failed":2,"flaky":1,"ignored":1,"filtered_out":7,"not_run":1,"exec_time":1.250000}
)"},
      // '#' and '\' are escaped in descriptions, as TAP readers unescape them; the YAML block
      // holds the last failure's message and where it happened. Every line that is not a test
      // point is a comment. Colour never reaches a TAP reader.
      {"tap",
       {.program = "prog",
        .format = Format::Tap,
        .color = true,
        .count_flaky = true,
        .shuffle_seed = 42},
       R"(TAP version 13
1..6
# shuffle seed: 42
ok 1 - suite::ignored # SKIP needs a board
# test odd "<&>' \#\\ was running when the process died with others running; it runs again alone
not ok 2 - odd "<&>' \#\\
  ---
  message: "bad again"
  type: assertion
  at: "odd.cpp:9"
  attempts: 2
  failures:
    - "bad\nreading"
    - "failed at odd.cpp:9:\nbad again"
  ...
# test suite::passes has been running for over 0.5 seconds
ok 3 - suite::passes
not ok 4 - suite::fails
  ---
  message: "assertion failed: x"
  type: assertion
  at: "suite.cpp:12"
  attempts: 1
  ...
ok 5 - suite::flaky # flaky: passed on attempt 2
  ---
  attempts: 2
  failures:
    - "timed out after 1 s"
  ...
ok 6 - suite::not_run # SKIP not run: --fail-fast stopped the run
# test result: FAILED. 1 passed; 2 failed; 1 flaky; 1 ignored; 7 filtered out; 1 not run; finished in 1.25s
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written written = report_fixed_run(c.settings);
    EXPECT_EQ(written.out, c.expected);
    // Failed checks belong to the report itself; the error stream stays empty as long as the
    // report can be written.
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(written.status, FAILURE_STATUS);
  }
}

// With no seed and no count_flaky, the human-readable formats drop both parts, and also the "not
// run" part when its count is zero. JSON leaves out the seed but keeps "flaky" and "not_run" as
// zeros, so a reader finds the same counters in each final event.
TEST(ReportWriters, APassingRunEndsOkWithoutFlakyCountOrSeed) {
  const std::pair<Format, std::string_view> cases[] = {
      {Format::Pretty,
       "\nrunning 1 test\ntest suite::passes ... ok\n\n"
       "test result: ok. 1 passed; 0 failed; 0 ignored; 0 filtered out; finished in 0.01s\n\n"},
      {Format::Terse,
       "\nrunning 1 test\n.\n\n"
       "test result: ok. 1 passed; 0 failed; 0 ignored; 0 filtered out; finished in 0.01s\n\n"},
      {Format::Json,
       "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":1}\n"
       "{\"type\":\"test\",\"event\":\"started\",\"name\":\"suite::passes\"}\n"
       "{\"type\":\"test\",\"event\":\"ok\",\"name\":\"suite::passes\",\"exec_time\":0.000000,"
       "\"attempts\":1}\n"
       "{\"type\":\"suite\",\"event\":\"ok\",\"passed\":1,\"failed\":0,\"flaky\":0,\"ignored\":0,"
       "\"filtered_out\":0,\"not_run\":0,\"exec_time\":0.010000}\n"},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    std::ostringstream out;
    std::ostringstream err;
    Report report(out, err, {.program = "prog", .format = format});
    report.run_started(1);
    report.check_started(PASSES);
    // An empty outcome stands for a pass on the first attempt that took no time, as the JSON line
    // shows with "attempts":1 and an exec_time of 0.000000.
    report.check_finished(0, PASSES, {});
    EXPECT_EQ(report.finish(0, 10ms), EXIT_SUCCESS);
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(ReportWriters, LinesReachTheDestinationWholeAndOnlyOnAFlush) {
  std::ostringstream out;
  std::ostringstream err;
  Report report(out, err, {.program = "prog"});
  report.run_started(2);
  // The opening lines are already in the stream here, without a flush() from the test. The copy is
  // the baseline that shows the next line being held back.
  const std::string started = out.str();
  EXPECT_EQ(started, "\nrunning 2 tests\n");
  report.check_finished(0, PASSES, {});
  EXPECT_EQ(out.str(), started);
  // pending() counts the bytes held back, here the 26 of the one finished line, its newline
  // included. After flush() it must be back to zero, or the line could be written twice.
  EXPECT_EQ(report.pending(), std::string_view("test suite::passes ... ok\n").size());
  report.flush();
  EXPECT_EQ(out.str(), started + "test suite::passes ... ok\n");
  EXPECT_EQ(report.pending(), 0U);
}

TEST(ReportWriters, EachFormatListsTheSelectedChecks) {
  const CheckDescriptor* const table[] = {&IGNORED, &ODD_DESCRIPTOR, &PASSES_DESCRIPTOR};
  // Indexes into the table, which pick both the checks and their order: 1 and then 0 list the odd
  // check before suite::ignored. suite::passes at index 2 is not selected, so the total is 2.
  const std::size_t positions[] = {1, 0};
  // TAP shares this plain listing, so the odd name keeps its '#' and '\' unescaped here, unlike in
  // a TAP run. JSON still escapes it.
  constexpr std::string_view PLAIN = "odd \"<&>' #\\: test\nsuite::ignored: test\n\n2 tests\n";
  const std::pair<Format, std::string_view> cases[] = {
      {Format::Pretty, PLAIN},
      {Format::Terse, PLAIN},
      {Format::Tap, PLAIN},
      {Format::Json,
       R"({"type":"test","event":"listed","name":"odd \"<&>' #\\","ignored":false,"source_file":"","source_line":0}
{"type":"test","event":"listed","name":"suite::ignored","ignored":true,"ignore_message":"needs a board","source_file":"","source_line":0}
{"type":"suite","event":"listed","test_count":2}
)"},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    std::ostringstream out;
    std::ostringstream err;
    // A listing writes no JUnit file, whatever the settings say.
    Report report(out, err, {.program = "prog", .format = format, .junit = "/nonexistent/x.xml"});
    // Had the report tried to write the JUnit file at that path, it would have failed, and the
    // status and the error stream would show it.
    EXPECT_EQ(report.list(table, positions), EXIT_SUCCESS);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(err.str(), "");
  }
}

// A supervised child's report: frames, which its supervisor reads back, and no text.
TEST(SupervisedReport, SendsItsSupervisorAFrameForEachCheckItFollows) {
  // The table positions 4 and 9 differ from the indexes 0 and 1 on purpose. Frames name a check by
  // its index in this array: finishing the check at position 9 must give FinishedFrame{1, ...},
  // and not running the one at position 4 gives NotRunFrame{0}.
  const RunnableCheck checks[] = {{PASSES_DESCRIPTOR, 4}, {ODD_DESCRIPTOR, 9}};
  const Outcome failed{.verdict = Verdict::Failed,
                       .failures = {{FailureKind::Assertion, "assertion failed: x", "a.cpp:3"}},
                       .attempts = 1,
                       .duration = 2ms};
  const Outcome passed{.verdict = Verdict::Passed, .failures = {}, .attempts = 1, .duration = 1ms};
  struct Case {
    std::string_view name;
    bool starts;       // the supervisor asks for each check's start
    Outcome outcome;   // of checks[1]
    bool interrupted;  // the run was interrupted once checks[0] had not run
    int status;
  };
  // The last case has the same passing outcome as the second, so its failure status can come only
  // from the interrupt.
  const Case cases[] = {
      {"a failure, with starts", true, failed, false, FAILURE_STATUS},
      {"a pass, without starts", false, passed, false, EXIT_SUCCESS},
      {"a pass, then an interrupt", false, passed, true, FAILURE_STATUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    Report report(out, err, {.program = "prog", .to_supervisor = ToSupervisor{checks, c.starts}});
    // A started frame carries the moment of the start, which the test cannot predict. The clock
    // readings on either side of check_started() give the range it must lie in.
    const Clock::time_point before = Clock::now();
    report.run_started(3);
    report.check_ignored(0, IGNORED);  // the supervisor reports those itself
    report.check_started(checks[1]);
    const Clock::time_point after = Clock::now();
    // The report takes seconds as a floating-point number; the frame is expected to hold the same
    // time as 500ms.
    report.check_slow(checks[1], 0.5);
    report.check_run_again_alone(checks[1]);  // only a supervisor runs a check again alone
    report.check_finished(9, checks[1], c.outcome);
    if (c.interrupted) {
      report.interrupted("SIGINT");
    }
    report.check_not_run(4, checks[0]);
    EXPECT_EQ(report.finish(0, 1ms), c.status);
    EXPECT_EQ(err.str(), "");

    FrameReader reader;
    reader.add(out.str());
    std::vector<Frame> frames;
    // next() wraps its result twice, and both layers must hold a value for a frame to be there;
    // the loop stops at the first empty one. Since that alone does not tell a clean end from a
    // broken one, the pending() check below requires that no input is left over.
    for (auto frame = reader.next(std::size(checks)); frame && *frame;
         frame = reader.next(std::size(checks))) {
      frames.push_back(std::move(**frame));
    }
    // The calls for the run's start, the ignored check, the second run alone, the interrupt and
    // the end add no frame to this list. The rest keep the order of the calls.
    std::vector<Frame> expected = {SlowFrame{1, 500ms}, FinishedFrame{1, c.outcome},
                                   NotRunFrame{0}};
    if (c.starts) {
      // These two assertions end the test early, because front() on an empty vector is undefined
      // and the pointer is dereferenced right after.
      ASSERT_FALSE(frames.empty());
      const auto* started = std::get_if<StartedFrame>(&frames.front());
      ASSERT_NE(started, nullptr);
      EXPECT_GE(started->at, before);
      EXPECT_LE(started->at, after);
      // The received frame itself goes into the expected list, as its time is known only from the
      // output; the two bounds above have checked that time. It goes first because check_started()
      // came before the slow notice.
      expected.insert(expected.begin(), *started);
    }
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(reader.pending(), 0U);
  }
}

// A run interrupted by SIGTERM while suite::fails ran, before suite::not_run started, and after
// suite::passes passed: the run fails, whatever the checks that ran did.
Written report_interrupted_run(ReportSettings settings) {
  std::ostringstream out;
  std::ostringstream err;
  Report report(out, err, settings);
  report.run_started(3);
  report.check_finished(0, PASSES, {});
  // An interrupted check has the verdict Failed with a failure of its own kind, so it is counted
  // under "1 failed" and not among those that did not run.
  report.check_finished(1, FAILS,
                        {.verdict = Verdict::Failed,
                         .failures = {{.kind = FailureKind::Interrupted,
                                       .message = "interrupted by SIGTERM",
                                       .location = {}}},
                         .attempts = 1,
                         .duration = 5ms});
  report.check_not_run(2, NOT_RUN);
  // Comes after check_not_run(), yet the summary and the JUnit file give the interruption as the
  // reason that check did not run. The reason can thus not be settled when the check is reported.
  // This call must still come before finish(), which writes the summary.
  report.interrupted("SIGTERM");
  const int status = report.finish(0, 20ms);
  return {status, std::move(out).str(), std::move(err).str()};
}

TEST(ReportWriters, AnInterruptedRunFailsAndItsSummaryNamesTheSignal) {
  // Just the endings, from the first line that depends on the interruption. The JSON one begins
  // with a newline so that the final event has to be a line of its own.
  const std::pair<Format, std::string_view> cases[] = {
      {Format::Pretty,
       "\n1 check did not run: the run was interrupted by SIGTERM\n\n"
       "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 filtered out; 1 not run; "
       "interrupted by SIGTERM; finished in 0.02s\n\n"},
      {Format::Json,
       "\n{\"type\":\"suite\",\"event\":\"failed\",\"passed\":1,\"failed\":1,\"flaky\":0,"
       "\"ignored\":0,\"filtered_out\":0,\"not_run\":1,\"interrupted\":\"SIGTERM\","
       "\"exec_time\":0.020000}\n"},
  };
  for (const auto& [format, ending] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    const Written written = report_interrupted_run({.program = "prog", .format = format});
    EXPECT_EQ(written.status, FAILURE_STATUS);
    // The whole output is printed on a mismatch, since the comparison itself yields only true or
    // false.
    EXPECT_TRUE(written.out.ends_with(ending)) << written.out;
  }
}

// A fresh folder, removed with what it holds.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp() overwrites the six X characters in place, so the pattern has to be a writable
    // string that ends in them.
    std::string pattern = (std::filesystem::temp_directory_path() / "runner_test.XXXXXX").string();
    // An empty path marks a folder that could not be made. Tests must assert that it is not empty
    // before they build paths from it.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TemporaryFolder() {
    if (!path_.empty()) {
      std::filesystem::remove_all(path_);
    }
  }
  // A copy would remove the same folder in its own destructor, while the original is still in use.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string contents(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
  // so a missing report shows up as a failed comparison.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The names in `folder`, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no specified order, so they are sorted to make comparisons
  // stable.
  std::ranges::sort(names);
  return names;
}

TEST(JUnitReport, HoldsEveryCheckInTableOrderWithEachAttempt) {
  const TemporaryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = (folder.path() / "report.xml").string();
  const Written written = report_fixed_run({.program = "prog", .junit = path});
  EXPECT_EQ(written.status, FAILURE_STATUS);
  EXPECT_EQ(written.err, "");
  // The file follows table order, 0 to 5, although the run reported position 3 first. skipped="2"
  // is the ignored check plus the one not run. The flaky check is not among the two failures: its
  // failed attempt is a flakyFailure. For the odd check the first attempt is the failure and the
  // second a rerunFailure. Newlines are written as &#10;, in text as well as in attributes.
  EXPECT_EQ(contents(path), R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="prog" tests="6" failures="2" errors="0" time="1.250">
  <testsuite name="prog" tests="6" failures="2" errors="0" skipped="2" time="1.250">
    <testcase name="suite::passes" classname="suite" time="0.001235"/>
    <testcase name="suite::fails" classname="suite" time="0.003000">
      <failure message="assertion failed: x" type="assertion">failed at suite.cpp:12:&#10;assertion failed: x</failure>
    </testcase>
    <testcase name="suite::flaky" classname="suite" time="0.004000">
      <flakyFailure message="timed out after 1 s" type="timeout">timed out after 1 s</flakyFailure>
    </testcase>
    <testcase name="suite::ignored" classname="suite" time="0.000000">
      <skipped message="needs a board"/>
    </testcase>
    <testcase name="suite::not_run" classname="suite" time="0.000000">
      <skipped message="not run: --fail-fast stopped the run"/>
    </testcase>
    <testcase name="odd &quot;&lt;&amp;&gt;&apos; #\" classname="prog" time="0.002500">
      <failure message="bad&#10;reading" type="exception">bad&#10;reading</failure>
      <rerunFailure message="bad again" type="assertion">failed at odd.cpp:9:&#10;bad again</rerunFailure>
    </testcase>
  </testsuite>
</testsuites>
)");
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"report.xml"});  // no temporary left
}

TEST(JUnitReport, AClassIsTheNameUpToItsLastScope) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"driver::framing::marks_the_last_frame", "driver::framing"},
      {"suite::passes", "suite"},
      {"outside_any_scope", "prog"},  // the program's name
  };
  Tally tally;
  // The writer is driven directly here, without a Report, so the test itself has to keep the tally
  // up to date and send the closing event.
  JunitWriter junit("prog");
  zol_text::TextBuffer out;
  std::vector<CheckDescriptor> descriptors;
  for (const auto& [name, _] : cases) {
    descriptors.push_back({.name = name, .function = &passes});
  }
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const RunnableCheck check(descriptors[i], i);
    const Outcome outcome;
    // Counted before the write, so that the tally passed along already includes this check.
    tally.add(outcome.verdict);
    junit.write(out, tally, CheckFinished{i, check, outcome});
  }
  // The event that ends the run; the document is read only after it.
  junit.write(out, tally, RunFinished{0, 1ms});
  EXPECT_EQ(out.bytes, "");  // the run's own report takes nothing
  for (const auto& [name, classname] : cases) {
    SCOPED_TRACE(name);
    // The closing quote makes the class match exact: a class cut short to "driver" would not be
    // found in place of "driver::framing".
    const std::string testcase = "<testcase name=\"" + std::string(name) + "\" classname=\"" +
                                 std::string(classname) + "\" ";
    EXPECT_NE(junit.document().find(testcase), std::string_view::npos) << junit.document();
  }
}

TEST(JUnitReport, AnInterruptedRunSaysWhyTheChecksLeftDidNotRun) {
  const TemporaryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = (folder.path() / "report.xml").string();
  const Written written = report_interrupted_run({.program = "prog", .junit = path});
  EXPECT_EQ(written.status, FAILURE_STATUS);
  const std::string report = contents(path);
  // The three checks split into one pass, one failure (the interrupted check) and one skipped. The
  // search text stops before the time attribute, which this test does not compare.
  EXPECT_NE(report.find(R"(<testsuite name="prog" tests="3" failures="1" errors="0" skipped="1")"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"(<failure message="interrupted by SIGTERM" type="interrupted">)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"(<skipped message="not run: the run was interrupted"/>)"),
            std::string::npos)
      << report;
}

TEST(JUnitReport, AFileThatCannotBeWrittenFailsAPassingRunWithOneLine) {
  const TemporaryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // Its parent folder does not exist, and the report is expected to fail rather than create it.
  const std::string missing = (folder.path() / "missing" / "report.xml").string();
  const std::string taken = folder.path().string();  // a folder, which a file cannot replace
  const std::pair<std::string, std::string> cases[] = {
      {missing,
       "prog: cannot write the JUnit report to \"" + missing + "\": No such file or directory\n"},
      {taken, "prog: cannot write the JUnit report to \"" + taken + "\": Is a directory\n"},
  };
  for (const auto& [path, line] : cases) {
    SCOPED_TRACE(path);
    std::ostringstream out;
    std::ostringstream err;
    Report report(out, err, {.program = "prog", .junit = path});
    report.run_started(1);
    report.check_finished(0, PASSES, {});
    // The only check passed, so the failure status comes from the JUnit file alone.
    EXPECT_EQ(report.finish(0, 1ms), FAILURE_STATUS);
    EXPECT_EQ(err.str(), line);
    // Neither a partial report nor the missing parent folder may be left in the folder. This also
    // keeps the first case from changing what the second one finds.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zol_runner::detail
