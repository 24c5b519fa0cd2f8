// What the check macros put into the program's table of linked checks, read back from the linker's
// section of this test program, and how that table is put in order.
#include <zol_runner/checks.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linked.hpp"

namespace {

// The fixture is built and destroyed inside the check's function, where a test has no object to
// ask, so the tallies live at file scope. A test that reads them sets both to zero first.
int fixtures_built = 0;
int fixtures_destroyed = 0;

// Copying is deleted so that the tallies stay balanced: an implicit copy would be destroyed
// without having been counted as built. `value` is 7 while the check that takes this fixture
// compares it with 8, so the destructor is seen to run after a failing body.
struct Counted {
  Counted() { ++fixtures_built; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { ++fixtures_destroyed; }
  int value = 7;
};

// The constructor fails its own assertion, so no object comes into being and a body that needs one
// has nothing to run with.
struct Refuses {
  Refuses() { ZOL_ASSERT_EQ(1, 2); }
};

// The member `name` ends up in the check's name: the row {"first", 1} gives "unit::named/first".
// The check compares `value` with 1, so the first row passes and the second fails.
struct Row {
  std::string_view name;
  int value;
};
constexpr Row NAMED_ROWS[] = {{"first", 1}, {"second", 2}};
// Plain ints have no `name` member, so these checks are numbered. Twelve of them take the numbers
// to two digits, and 110, at index 10, is the one value the check refuses.
constexpr int NUMBERS[] = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111};

// Set by the body of the check whose fixture fails to build. If it is still false after the call,
// the body was not entered.
bool body_ran = false;

// Holds the line of the macro directly below. Keep the two lines together: a line put between them
// makes the test of source positions fail.
constexpr unsigned PLAIN_LINE = __LINE__ + 1;
ZOL_CHECK("unit::plain") {}
ZOL_CHECK_IGNORED("unit::ignored", "needs a board") {}
ZOL_CHECK_SHOULD_ABORT("unit::aborts", "left == right") { ZOL_ASSERT_EQ(1, 2); }
ZOL_CHECK_EACH("unit::named", NAMED_ROWS, row) { ZOL_ASSERT_EQ(row.value, 1); }
ZOL_CHECK_EACH("unit::numbered", NUMBERS, number) { ZOL_ASSERT_NE(number, 110); }
// Tied to the next line in the same way as PLAIN_LINE.
constexpr unsigned FIXTURE_LINE = __LINE__ + 1;
ZOL_CHECK_WITH(Counted, "unit::with_a_fixture", fixture) { ZOL_ASSERT_EQ(fixture.value, 8); }
ZOL_CHECK_WITH(Refuses, "unit::with_a_fixture_that_fails", fixture) {
  (void)fixture;
  body_ran = true;
}

// For a section whose name is a valid C identifier the linker defines `__start_` and `__stop_`
// symbols at its two ends. The entries between them are pointers to descriptors, not the
// descriptors themselves.
std::span<const zol_runner::CheckDescriptor* const> linked() {
  return {zol_runner::detail::__start_zol_checks, zol_runner::detail::__stop_zol_checks};
}

// A search from the front of the section by exact name. A name that is not there throws with that
// name in the text, so a misspelt check fails its test and does not read past the end.
const zol_runner::CheckDescriptor& linked_check(std::string_view name) {
  const auto found = std::find_if(linked().begin(), linked().end(),
                                  [&](const auto* check) { return check->name == name; });
  if (found == linked().end()) {
    throw std::runtime_error("no linked check " + std::string(name));
  }
  // The first `*` gives the table's entry, the second the descriptor it points to.
  return **found;
}

// What calling the check gives: "" for a pass, else the failure's message.
std::string outcome(const zol_runner::CheckDescriptor& check) {
  // A failure can arrive in two ways, as an error in the returned result or as a thrown
  // AssertionFailure, and both become the same kind of text. Another exception passes through to
  // the caller.
  try {
    const auto result = std::get<zol_runner::CheckFunction>(check.function)();
    return result ? "" : result.error();
  } catch (const zol_runner::AssertionFailure& failure) {
    return failure.message();
  }
}

TEST(LinkedChecks, EveryMacroPutsItsChecksIntoTheProgramsSection) {
  std::vector<std::string_view> names;
  names.reserve(linked().size());
  for (const auto* check : linked()) {
    names.push_back(check->name);
  }
  // Sorted because the order in the section is the linker's. The order is by characters, so
  // "unit::numbered/10" stands before "unit::numbered/2".
  std::sort(names.begin(), names.end());
  // The whole list is compared, so a missing, doubled or extra check fails here. A check added to
  // this program needs its name in this list, at its sorted place.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "unit::aborts", "unit::ignored", "unit::named/first", "unit::named/second",
                       "unit::numbered/0", "unit::numbered/1", "unit::numbered/10",
                       "unit::numbered/11", "unit::numbered/2", "unit::numbered/3",
                       "unit::numbered/4", "unit::numbered/5", "unit::numbered/6",
                       "unit::numbered/7", "unit::numbered/8", "unit::numbered/9", "unit::plain",
                       "unit::with_a_fixture", "unit::with_a_fixture_that_fails"}));
}

TEST(LinkedChecks, DescribeWhatTheirMacroSays) {
  const auto& plain = linked_check("unit::plain");
  EXPECT_FALSE(plain.ignored);
  EXPECT_EQ(plain.expected_abort.kind, zol_runner::ExpectedAbort::Kind::No);
  EXPECT_EQ(plain.source.file, __FILE__);
  EXPECT_EQ(plain.source.start_line, PLAIN_LINE);
  EXPECT_EQ(plain.source.end_line, PLAIN_LINE);
  // ZOL_CHECK("unit::plain"): the name's quotes included.
  EXPECT_EQ(plain.source.start_column, 11U);
  // `ZOL_CHECK(` takes ten columns, so the name's opening quote is at column 11. The eleven
  // characters of the name and two quotes make 13, and the end column, 24, is one past the closing
  // quote.
  EXPECT_EQ(plain.source.end_column, 11U + 13U);
  EXPECT_EQ(outcome(plain), "");

  const auto& ignored = linked_check("unit::ignored");
  EXPECT_TRUE(ignored.ignored);
  EXPECT_EQ(ignored.ignore_message, "needs a board");

  const auto& aborts = linked_check("unit::aborts");
  EXPECT_EQ(aborts.expected_abort.kind, zol_runner::ExpectedAbort::Kind::WithMessage);
  EXPECT_EQ(aborts.expected_abort.message, "left == right");
  // Called directly, the function still gives its plain failure. The expected abort is data in the
  // descriptor, which the call does not apply.
  EXPECT_EQ(outcome(aborts), "assertion `left == right` failed\n  left: 1\n right: 2");

  // ZOL_CHECK_WITH(Counted, "unit::with_a_fixture", ...
  const auto& with = linked_check("unit::with_a_fixture");
  EXPECT_EQ(with.source.start_line, FIXTURE_LINE);
  // `ZOL_CHECK_WITH(Counted, ` is 24 characters long, so the name begins at column 25: the
  // position is that of the name, not of the fixture type before it.
  EXPECT_EQ(with.source.start_column, 25U);
}

// Each element is a check of its own that sees that element: named after its `name` member, or
// numbered from 0.
TEST(LinkedChecks, EachRowIsACheckOfItsOwn) {
  EXPECT_EQ(outcome(linked_check("unit::named/first")), "");
  EXPECT_EQ(outcome(linked_check("unit::named/second")),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  for (std::size_t i = 0; i < std::size(NUMBERS); ++i) {
    SCOPED_TRACE(i);
    // The number in the name is the index, not the value: "unit::numbered/10" is the check that
    // sees 110 and fails.
    EXPECT_EQ(outcome(linked_check("unit::numbered/" + std::to_string(i))),
              NUMBERS[i] == 110 ? "assertion `left != right` failed\n  left: 110\n right: 110" : "");
  }
}

TEST(LinkedChecks, AFixtureIsBuiltBeforeItsCheckAndDestroyedAfterWhateverTheVerdict) {
  fixtures_built = 0;
  fixtures_destroyed = 0;
  EXPECT_EQ(outcome(linked_check("unit::with_a_fixture")),
            "assertion `left == right` failed\n  left: 7\n right: 8");
  // Both counts are read after the call has returned, so they cover a fixture whose body failed.
  EXPECT_EQ(fixtures_built, 1);
  EXPECT_EQ(fixtures_destroyed, 1);

  body_ran = false;
  // The constructor's own failure is kept whole behind a prefix that names the fixture type.
  EXPECT_EQ(outcome(linked_check("unit::with_a_fixture_that_fails")),
            "fixture `Refuses` failed to build: assertion `left == right` failed\n  left: 1\n"
            " right: 2");
  EXPECT_FALSE(body_ran);
}

// Descriptors named after `names` (which they borrow), in that order.
std::vector<zol_runner::CheckDescriptor> named(const std::vector<std::string>& names) {
  std::vector<zol_runner::CheckDescriptor> checks;
  checks.reserve(names.size());
  for (const std::string& name : names) {
    // `start_line` is the position in the vector, 0, 1, 2 and so on, so descriptors of equal names
    // still differ in their source.
    checks.push_back({.name = name,
                      .source = {.file = "f.cpp", .start_line = checks.size()},
                      .function = zol_runner::CheckFunction{}});
  }
  return checks;
}

// Lays out pointers as the linked table has them, orders them and copies the names out. The
// pointers lead into `checks`, which must stay unchanged until the copying is done.
std::vector<std::string> names_in_order(const std::vector<zol_runner::CheckDescriptor>& checks) {
  std::vector<const zol_runner::CheckDescriptor*> linked;
  linked.reserve(checks.size());
  for (const auto& check : checks) {
    linked.push_back(&check);
  }
  std::vector<std::string> names;
  names.reserve(checks.size());
  for (const auto* check : zol_runner::detail::in_name_order(linked)) {
    names.emplace_back(check->name);
  }
  return names;
}

TEST(LinkedOrder, IsByNameWhateverRunsTheLinkerLeft) {
  std::vector<std::string> many;
  many.reserve(1000);
  // Text order differs from counting order here: "many::10" comes before "many::2", so even this
  // list is not sorted to begin with.
  for (int i = 0; i < 1000; ++i) {
    many.push_back("many::" + std::to_string(i));
  }
  std::vector<std::string> shuffled = many;
  // The fixed seed makes the shuffle the same from run to run, so a failure can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const std::vector<std::vector<std::string>> orders = {
      {},
      {"a"},
      {"a", "b", "c"},
      {"c", "b", "a"},
      // An object file's checks reversed, then the next one's.
      {"c", "b", "a", "f", "e", "d", "g"},
      {"a", "d", "b", "e", "c", "f"},
      {"b", "a", "b", "a", "a"},
      {"ab", "a", "", "abc", "b"},
      // Names alike in the eight bytes after the prefix they all share, or told apart by a NUL.
      {"x::aaaaaaaaaa2", "y", "x::aaaaaaaaaa1", "x::aaaaaaaaaa10"},
      {std::string("a\0", 2), "b", "a", std::string("a\0\0", 3)},
      many,
      {many.rbegin(), many.rend()},
      shuffled,
  };
  for (const auto& order : orders) {
    // Cut to 80 characters so that a failure does not print a thousand names.
    SCOPED_TRACE(testing::PrintToString(order).substr(0, 80));
    std::vector<std::string> expected = order;
    // The reference is the ordinary order of std::string: bytes compared as unsigned, a prefix
    // before the longer name, and NUL as a byte like the others. Equal names are all kept.
    std::sort(expected.begin(), expected.end());
    // The descriptors borrow their names from `order`, which outlives the whole call.
    EXPECT_EQ(names_in_order(named(order)), expected);
  }
}

TEST(LinkedOrder, SkipsTheGapsACompilerLeavesBetweenEntries) {
  const std::vector<std::string> names = {"b", "a"};
  const auto checks = named(names);
  // The null entry stands for a gap. It must be dropped, so three entries give two ordered ones.
  const std::vector<const zol_runner::CheckDescriptor*> linked = {&checks[0], nullptr, &checks[1]};
  const auto ordered = zol_runner::detail::in_name_order(linked);
  // Stops the test here on a wrong size, since the next line reads element 0.
  ASSERT_EQ(ordered.size(), 2U);
  EXPECT_EQ(ordered[0]->name, "a");
}

TEST(LinkedOrder, FindsTwoChecksOfOneNameWrittenFirstFirst) {
  const std::vector<std::string> names = {"a", "b", "b", "c", "c"};
  auto checks = named(names);
  // The two checks named "b" get sources whose order is the opposite of their order in the list:
  // y.cpp sorts before z.cpp, although its line, 9, is the greater. So checks[2] has to come first
  // in the pair.
  checks[1].source = {.file = "z.cpp", .start_line = 1};
  checks[2].source = {.file = "y.cpp", .start_line = 9};
  std::vector<const zol_runner::CheckDescriptor*> ordered;
  ordered.reserve(checks.size());
  for (const auto& check : checks) {
    ordered.push_back(&check);
  }
  using Pair = std::pair<const zol_runner::CheckDescriptor*, const zol_runner::CheckDescriptor*>;
  // With no pair found this gives two null pointers, so the comparisons below fail and nothing is
  // read from an empty optional.
  const Pair same = zol_runner::detail::first_same_name(ordered).value_or(Pair{});
  EXPECT_EQ(same.first, &checks[2]);
  EXPECT_EQ(same.second, &checks[1]);

  // Takes out one "b" and one "c". What is left is "a", "b", "c", with no name twice.
  ordered.erase(ordered.begin() + 1);
  ordered.pop_back();
  EXPECT_FALSE(zol_runner::detail::first_same_name(ordered).has_value());
}

}  // namespace
