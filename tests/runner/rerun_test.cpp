// Reading an earlier run's report for --rerun-failed, and narrowing a selection to what failed.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "rerun.hpp"
#include "selection.hpp"

namespace zol_runner::detail {
namespace {

using Names = std::vector<std::string>;

// The five checks end in five ways, which shows what each last event means to the reader: failed
// and not_run count as failed, while ok, flaky and ignored count as done. The slow event settles
// nothing, since the ok after it decides s::passes. The closing suite event makes the run whole
// even though it reports a failure itself.
constexpr std::string_view JSON_RUN =
    R"({"type":"suite","event":"started","test_count":5}
{"type":"test","event":"ignored","name":"s::ignored","message":"needs a board"}
{"type":"test","event":"started","name":"s::passes"}
{"type":"test","event":"slow","name":"s::passes","running_for":60}
{"type":"test","event":"ok","name":"s::passes","exec_time":0.000001,"attempts":1}
{"type":"test","event":"started","name":"s::fails"}
{"type":"test","event":"failed","name":"s::fails","exec_time":1e-3,"attempts":2,"failures":["a","b"],"message":"b"}
{"type":"test","event":"started","name":"s::flaky"}
{"type":"test","event":"flaky","name":"s::flaky","exec_time":0.5,"attempts":2,"failures":["a"]}
{"type":"test","event":"not_run","name":"s::not_run"}
{"type":"suite","event":"failed","passed":1,"failed":1,"flaky":1,"ignored":1,"filtered_out":0,"not_run":1,"exec_time":1.0}
)";

// Both s::ignored and s::not_run are written as skipped, so only the "not run:" message tells that
// the second one has to run again. A flakyFailure leaves its check done, while failure and error
// do not. The tag-like text in the XML comment and in the CDATA section must not be read as
// elements, and the last name must be decoded: &#x41; is A and &#233; is é, the bytes C3 A9.
constexpr std::string_view JUNIT_RUN = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- written by <another> tool -->
<testsuites name="prog" tests="6" failures="2" errors="1" time="1.0">
  <testsuite name="prog" tests="6" failures="2" errors="1" skipped="2">
    <testcase name="s::passes" classname="s" time="0.1"/>
    <testcase name='s::fails'>
      <failure message="x &lt; 1" type="assertion">failed at s.cpp:3:&#10;x &lt; 1</failure>
      <rerunFailure message="x" type="assertion"><![CDATA[<not a tag>]]></rerunFailure>
    </testcase>
    <testcase name="s::errs"><error message="boom"/></testcase>
    <testcase name="s::flaky"><flakyFailure type="timeout">timed out</flakyFailure></testcase>
    <testcase name="s::ignored"><skipped message="needs a board"/></testcase>
    <testcase name="s::not_run"><skipped message="not run: --fail-fast stopped the run"/></testcase>
    <testcase name="&quot;q&quot; &#x41;&#233;"><failure/></testcase>
  </testsuite>
</testsuites>
)";

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// A JSON report whose check's event holds a value of arrays nested `depth` deep, the event's
// object included.
std::string nested_report(std::size_t depth) {
  // The event's own braces are the first level, so only depth - 1 brackets are added: 64 gives 63
  // arrays inside one object. The depth must be at least 1, as 0 would wrap around in the unsigned
  // subtraction. No closing suite event follows, so a report that is accepted reads as not whole.
  return "{\"type\":\"suite\",\"event\":\"started\"}\n"
         "{\"type\":\"test\",\"event\":\"failed\",\"name\":\"s::deep\",\"extra\":" +
         std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
}

TEST(EarlierRun, ReadsWhatFailedOrDidNotRunFromEitherReport) {
  // The joined texts live in named strings because a Case holds only views of them; a temporary
  // would be gone before the loop reads it.
  const std::string json_after_mark = std::string(BYTE_ORDER_MARK) + std::string(JSON_RUN);
  const std::string junit_after_mark = std::string(BYTE_ORDER_MARK) + std::string(JUNIT_RUN);
  // This is the deepest nesting still accepted. The refusal test below uses 65, so the two pin the
  // limit from both sides.
  const std::string deepest = nested_report(64);
  struct Case {
    std::string_view name;
    std::string_view text;
    // Names are compared as a vector, so they must come in the order of the report. A check that
    // started but has no final event belongs here too.
    Names failed;
    Names done;
    // For JSON this tells whether the closing suite event was there. Truncated XML never gets this
    // far: it is refused with an error instead.
    bool whole;
  };
  const Case cases[] = {
      {"a whole JSON report", JSON_RUN, {"s::fails", "s::not_run"},
       {"s::ignored", "s::passes", "s::flaky"}, true},
      // The run died while s::b ran: only its start is there, and no summary.
      {"a JSON report cut short",
       "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":3}\n"
       "{\"type\":\"test\",\"event\":\"started\",\"name\":\"s::a\"}\n"
       "{\"type\":\"test\",\"event\":\"ok\",\"name\":\"s::a\"}\n"
       "{\"type\":\"test\",\"event\":\"started\",\"name\":\"s::b\"}\n",
       {"s::b"}, {"s::a"}, false},
      {"JSON escapes in a name",
       "{\"type\":\"suite\",\"event\":\"started\"}\r\n\n"
       "{ \"name\" : \"\\u00e9\\ud83d\\ude00\\\\\\\"\\n\\/\", \"event\":\"failed\",\"type\":\"test\"}\n"
       "{\"type\":\"suite\",\"event\":\"ok\"}",
       {"\xC3\xA9\xF0\x9F\x98\x80\\\"\n/"}, {}, true},
      {"a JUnit report", JUNIT_RUN,
       {"s::fails", "s::errs", "s::not_run", "\"q\" A\xC3\xA9"},
       {"s::passes", "s::flaky", "s::ignored"}, true},
      // A UTF-8 byte order mark may come first.
      {"a JSON report after a byte order mark", json_after_mark, {"s::fails", "s::not_run"},
       {"s::ignored", "s::passes", "s::flaky"}, true},
      {"a JUnit report after a byte order mark", junit_after_mark,
       {"s::fails", "s::errs", "s::not_run", "\"q\" A\xC3\xA9"},
       {"s::passes", "s::flaky", "s::ignored"}, true},
      {"JSON nested as deep as it is read", deepest, {"s::deep"}, {}, false},
      {"a lone testsuite with nothing failed",
       "<testsuite name=\"p\" tests=\"1\" failures=\"0\" errors=\"0\"><testcase name=\"a\"/>"
       "</testsuite>",
       {}, {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto earlier = read_earlier_run(c.text);
    // This has to be an ASSERT, since the lines below dereference the result, which is undefined
    // when it holds an error.
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    EXPECT_EQ(earlier->failed, c.failed);
    EXPECT_EQ(earlier->done, c.done);
    EXPECT_EQ(earlier->whole, c.whole);
  }
}

TEST(EarlierRun, RefusesWhatIsNoReportOfARunWithTheReason) {
  const std::string too_deep = nested_report(65);
  // Without the mark the wrong closing tag is at byte 24, counted from 1: 12 bytes of <testsuites>
  // and 11 of <testsuite> come before it. The mark's three bytes move it to 27.
  const std::string bad_xml_after_mark =
      std::string(BYTE_ORDER_MARK) + "<testsuites><testsuite></testsuites>";
  const std::string two_marks = std::string(BYTE_ORDER_MARK) + std::string(BYTE_ORDER_MARK) + "{}";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "it is empty"},
      {" \n", "it is empty"},
      {"running 2 tests\n", "it is neither a JSON nor a JUnit report"},
      {"{\"type\":\"test\",\"event\":\"listed\",\"name\":\"a\"}\n",
       "it is not the JSON report of a run: its first line is not the run's start"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"type\":\"test\",\"name\":\"a\",}\n",
       "line 2 is not a JSON object"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"name\":\"\\x\"}\n",
       "line 2 is not a JSON object"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"name\":\"\\udc00\"}\n",
       "line 2 is not a JSON object"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"n\":01}\n", "line 2 is not a JSON object"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"type\":\"suite\"} x\n",
       "line 2 is not a JSON object"},
      {"{\"type\":\"suite\",\"event\":\"started\"}\n{\"type\":\"test\",\"event\":\"ok\"}\n",
       "line 2 is not an event of a check"},
      {"<html><body/></html>", "it is not a JUnit report: its root element is <html>"},
      {"<testsuites><testsuite name=\"p\">", "it is not whole XML: it ends inside an element"},
      {"<testsuites><testsuite></testsuites>", "it is not well-formed XML at byte 24"},
      {"<testsuites><testcase name=\"&nope;\"/></testsuites>",
       "it is not well-formed XML at byte 13"},
      {"<testsuites><testcase name=\"a/></testsuites>", "it is not well-formed XML at byte 13"},
      {"<testsuites><testcase/></testsuites>", "a testcase has no name at byte 13"},
      {"<testsuites/><testsuites/>", "it is not well-formed XML at byte 14"},
      {too_deep, "line 2 nests arrays and objects deeper than 64, more than the runner reads"},
      // The byte order mark counts among the bytes of the file; only one is passed over.
      {bad_xml_after_mark, "it is not well-formed XML at byte 27"},
      {two_marks, "it is neither a JSON nor a JUnit report"},
      {BYTE_ORDER_MARK, "it is empty"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto earlier = read_earlier_run(text);
    ASSERT_FALSE(earlier.has_value());
    EXPECT_EQ(earlier.error(), reason);
  }
}

CheckResult passes() { return {}; }

constexpr CheckDescriptor A{.name = "s::a", .function = &passes};
constexpr CheckDescriptor B{.name = "s::b", .function = &passes};
// A byte that is not UTF-8, which a report writes as U+FFFD, and a character XML does not allow.
constexpr CheckDescriptor ODD{.name = "s::\xFF\x01", .function = &passes};
// Selections refer to checks by their index here: s::a is 0, s::b is 1 and the odd name is 2.
// Adding an entry also changes the 3 from which the test below computes filtered_out.
constexpr const CheckDescriptor* TABLE[] = {&A, &B, &ODD};

// With a whole report only the failed checks stay. With one cut short, everything not known to be
// done stays: s::b is done, so 0 and 2 are kept, although only s::a is listed as failed.
TEST(EarlierRun, NarrowsASelectionToWhatFailedThere) {
  struct Case {
    std::string_view name;
    // The shape decides how a name of this program is spelled before it is compared: JSON keeps
    // the \x01 of the odd name, while XML replaces it with a second U+FFFD.
    EarlierRun earlier;
    std::vector<std::size_t> selected;  // before narrowing: what the other options chose
    std::vector<std::size_t> kept;
  };
  // Narrowing only removes. With {1, 2} selected and both s::a and s::b failed, just 1 is left:
  // s::a is not brought back, and its absence from the selection is no error.
  const Case cases[] = {
      {"the failed checks",
       {.shape = EarlierRun::Shape::Json, .failed = {"s::b"}, .done = {"s::a"}, .whole = true},
       {0, 1, 2},
       {1}},
      {"names as JSON writes them",
       {.shape = EarlierRun::Shape::Json,
        .failed = {"s::\xEF\xBF\xBD\x01"},
        .done = {},
        .whole = true},
       {0, 1, 2},
       {2}},
      {"names as XML writes them",
       {.shape = EarlierRun::Shape::JUnit,
        .failed = {"s::\xEF\xBF\xBD\xEF\xBF\xBD"},
        .done = {},
        .whole = true},
       {0, 1, 2},
       {2}},
      {"narrowed further by the other options",
       {.shape = EarlierRun::Shape::Json, .failed = {"s::a", "s::b"}, .done = {}, .whole = true},
       {1, 2},
       {1}},
      {"nothing failed",
       {.shape = EarlierRun::Shape::Json, .failed = {}, .done = {"s::a"}, .whole = true},
       {0, 1, 2},
       {}},
      // A run that died: what it never reached may not have run.
      {"a report cut short",
       {.shape = EarlierRun::Shape::Json, .failed = {"s::a"}, .done = {"s::b"}, .whole = false},
       {0, 1, 2},
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Positions and filtered_out together cover the whole table, and narrowing must keep it so:
    // {1, 2} starts with 1 filtered out, and ends with 2 once only {1} is kept. The selection is
    // built anew for each case because it is changed in place.
    Selection selection{
        .positions = c.selected, .filtered_out = 3 - c.selected.size(), .unmatched = {}};
    // Keeping nothing is a success as well, as the case where nothing failed shows.
    ASSERT_TRUE(narrow_to_earlier_run(selection, TABLE, c.earlier).has_value());
    EXPECT_EQ(selection.positions, c.kept);
    EXPECT_EQ(selection.filtered_out, 3 - c.kept.size());
  }
}

TEST(EarlierRun, RefusesAFailedCheckThisProgramDoesNotHold) {
  Selection selection{.positions = {0, 1, 2}, .filtered_out = 0, .unmatched = {}};
  const EarlierRun earlier{
      .shape = EarlierRun::Shape::Json, .failed = {"s::a", "s::gone\n"}, .done = {}, .whole = true};
  const auto narrowed = narrow_to_earlier_run(selection, TABLE, earlier);
  ASSERT_FALSE(narrowed.has_value());
  // In the raw string \n is a backslash and an n, whereas the name itself holds a real newline:
  // the reason escapes it and so stays on one line.
  EXPECT_EQ(narrowed.error(), R"(it names "s::gone\n", which is not a check of this program)");
  // One unknown name refuses the whole narrowing. Although s::a would have matched, the positions
  // stay as they were.
  EXPECT_EQ(selection.positions, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace zol_runner::detail
