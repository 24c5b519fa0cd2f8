// The assertions' messages, pinned for each assertion in its failing form and its recording form
// (ZOL_EXPECT_*), and what a check's wrapper makes of recorded failures.
#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using zol_runner::AssertionFailure;

// A value with a rendering of its own.
struct Tile {
  int number = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
  // Gives the text a failure message shows for a Tile: the row comparing Tile{17} with Tile{18}
  // expects "left: Tile(17)".
  friend std::ostream& operator<<(std::ostream& out, const Tile& tile) {
    return out << "Tile(" << tile.number << ")";
  }
};

// The quotes inside the text are there to be escaped: the expected messages show them as \"0\"
// within the outer quotes.
[[noreturn]] void throw_runtime_error() { throw std::runtime_error("device \"0\" vanished"); }
// An int has no what(), so the expected message names only the type, "threw: int", and not the
// value 42.
[[noreturn]] void throw_int() { throw 42; }
// std::stoi gives three outcomes the rows use: "12" parses, "x" throws std::invalid_argument, and
// "99999999999" is too large for a 32-bit int and throws std::out_of_range, which derives from
// std::logic_error. The message row for "x" expects what() to be exactly "stoi", the wording of
// libstdc++.
int parse(const char* text) { return std::stoi(text); }

// Every ordered comparison with NaN is false, so the rows using it must fail even where both sides
// are NaN.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Infinity minus infinity is NaN, so the passing row with two infinities and tolerance 0.0 needs
// more than |left - right| <= tolerance: equal values have to count as near.
constexpr double INFINITE = std::numeric_limits<double>::infinity();

// What a failure that `run` raised says; `failed` is false when it raised none.
struct Caught {
  bool failed = false;
  std::string message;
  std::string file;
  unsigned line = 0;
  // False for a lone ZOL_ASSERT_* failure, true for the failure a check ends with once an
  // expectation was recorded in it.
  bool unconditional = false;
};

// Catches AssertionFailure alone. Any other exception leaves through here and fails the calling
// test, unless that test expects it.
Caught failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const AssertionFailure& failure) {
    // Copied into strings that the result owns, as the exception object is gone once the handler
    // ends.
    return {.failed = true,
            .message = failure.message(),
            .file = failure.where().file_name(),
            .line = failure.where().line(),
            .unconditional = failure.unconditional()};
  }
  return {};
}

// The failure a check's wrapper ends with after `run` recorded or raised its failures.
Caught failure_of_check(const std::function<void()>& run) {
  // `run_recording` either returns a result or throws. What it throws as an AssertionFailure is
  // caught by `failure_of`; the expectation on the result is reached only when it returned, and
  // then the result must hold a value.
  return failure_of([&] {
    const zol_runner::CheckResult result = zol_runner::detail::run_recording(run);
    EXPECT_TRUE(result.has_value());
  });
}

struct Failing {
  // Names the row in the trace that gtest prints when one of its checks fails.
  std::string_view what;
  std::function<void()> fail;    // the ZOL_ASSERT_* form
  std::function<void()> record;  // the ZOL_EXPECT_* form of the same assertion
  // The whole message, compared exactly, line breaks and the alignment of "left" and "right"
  // included.
  std::string_view message;
};

// Both forms of one assertion: ZOL_ASSERT##KIND(...) and ZOL_EXPECT##KIND(...).
#define BOTH(KIND, ...) [] { ZOL_ASSERT##KIND(__VA_ARGS__); }, [] { ZOL_EXPECT##KIND(__VA_ARGS__); }

// The first row leaves KIND empty, which makes plain ZOL_ASSERT and ZOL_EXPECT. Several rows hold
// only if the macros avoid the built-in behaviour: C++ converts -1 to 4294967295U before
// comparing, so `-1 == 4294967295U` would be true and `0U < -1` too, yet both must fail here; and
// a uint8_t of 65 put into a stream would print as the letter A. The lambdas capture nothing, so a
// row can use only constants and names at namespace scope.
const Failing FAILING[] = {
    {"condition", BOTH(, 2 + 2 == 5), "assertion failed: 2 + 2 == 5"},
    {"condition text", BOTH(_TEXT, false, "frames.iter().all(|f| f.ok())"),
     "assertion failed: frames.iter().all(|f| f.ok())"},
    {"equal", BOTH(_EQ, 1 + 1, 3), "assertion `left == right` failed\n  left: 2\n right: 3"},
    {"equal bytes show as numbers", BOTH(_EQ, std::uint8_t{65}, 66),
     "assertion `left == right` failed\n  left: 65\n right: 66"},
    {"equal by value whatever the signedness", BOTH(_EQ, -1, 4294967295U),
     "assertion `left == right` failed\n  left: -1\n right: 4294967295"},
    {"equal bools", BOTH(_EQ, true, false),
     "assertion `left == right` failed\n  left: true\n right: false"},
    {"equal texts are quoted", BOTH(_EQ, std::string("abc"), "ab\"c\n"),
     "assertion `left == right` failed\n  left: \"abc\"\n right: \"ab\\\"c\\n\""},
    {"a null C string", BOTH(_EQ, static_cast<const char*>(nullptr), std::string_view("")),
     "assertion `left == right` failed\n  left: nullptr\n right: \"\""},
    {"floating-point numbers in the digits that read back", BOTH(_EQ, 0.1 + 0.2, 0.3),
     "assertion `left == right` failed\n  left: 0.30000000000000004\n right: 0.3"},
    {"a value's own rendering", BOTH(_EQ, Tile{17}, Tile{18}),
     "assertion `left == right` failed\n  left: Tile(17)\n right: Tile(18)"},
    {"not equal", BOTH(_NE, 4, 4), "assertion `left != right` failed\n  left: 4\n right: 4"},
    {"not equal texts", BOTH(_NE, std::string("a"), "a"),
     "assertion `left != right` failed\n  left: \"a\"\n right: \"a\""},
    {"less", BOTH(_LT, 3, 2), "assertion `left < right` failed\n  left: 3\n right: 2"},
    {"less by value whatever the signedness", BOTH(_LT, 0U, -1),
     "assertion `left < right` failed\n  left: 0\n right: -1"},
    {"less texts", BOTH(_LT, std::string_view("b"), "a"),
     "assertion `left < right` failed\n  left: \"b\"\n right: \"a\""},
    {"less or equal", BOTH(_LE, 3, 2), "assertion `left <= right` failed\n  left: 3\n right: 2"},
    {"nothing is less or equal to NaN", BOTH(_LE, 1.0, NOT_A_NUMBER),
     "assertion `left <= right` failed\n  left: 1\n right: nan"},
    {"greater", BOTH(_GT, 2, 3), "assertion `left > right` failed\n  left: 2\n right: 3"},
    {"greater or equal", BOTH(_GE, 2, 3),
     "assertion `left >= right` failed\n  left: 2\n right: 3"},
    {"near", BOTH(_NEAR, 1.0, 1.5, 0.1),
     "assertion `|left - right| <= tolerance` failed\n  left: 1\n right: 1.5\n"
     "  diff: 0.5 (tolerance 0.1)"},
    {"near integers", BOTH(_NEAR, 10, 13, 2),
     "assertion `|left - right| <= tolerance` failed\n  left: 10\n right: 13\n"
     "  diff: 3 (tolerance 2)"},
    {"nothing is near NaN", BOTH(_NEAR, NOT_A_NUMBER, NOT_A_NUMBER, 1.0),
     "assertion `|left - right| <= tolerance` failed\n  left: nan\n right: nan\n"
     "  diff: nan (tolerance 1)"},
    {"throws, but nothing was thrown", BOTH(_THROWS, parse("12"), std::invalid_argument),
     "assertion `parse(\"12\") throws std::invalid_argument` failed\n  threw: nothing"},
    {"throws, but another exception", BOTH(_THROWS, throw_runtime_error(), std::invalid_argument),
     "assertion `throw_runtime_error() throws std::invalid_argument` failed\n"
     "  threw: std::runtime_error: \"device \\\"0\\\" vanished\""},
    {"throws, but not a std::exception", BOTH(_THROWS, throw_int(), std::exception),
     "assertion `throw_int() throws std::exception` failed\n  threw: int"},
    {"throws nothing", BOTH(_NO_THROW, parse("x")),
     "assertion `parse(\"x\") throws nothing` failed\n  threw: std::invalid_argument: \"stoi\""},
};

TEST(Assertions, EachFailsWithItsMessageAtItsPlaceAndEachExpectationRecordsTheSame) {
  // Each row is run three times: its asserting form, its expecting form outside a check, and the
  // same expecting form inside one.
  for (const Failing& row : FAILING) {
    SCOPED_TRACE(row.what);
    const auto failed = failure_of(row.fail);
    // Ends the whole test, not just this row: without a failure there is no message to compare,
    // and later rows are not tried.
    ASSERT_TRUE(failed.failed);
    EXPECT_EQ(failed.message, row.message);
    // The place must be that of the macro's use in the table, not one inside the runner's headers.
    EXPECT_EQ(failed.file, __FILE__);
    EXPECT_FALSE(failed.unconditional);

    // Outside a check, an expectation fails at once; inside, it is recorded and the check fails
    // at its end with the same message and place.
    const auto at_once = failure_of(row.record);
    ASSERT_TRUE(at_once.failed);
    EXPECT_EQ(at_once.message, row.message);
    const auto recorded = failure_of_check(row.record);
    ASSERT_TRUE(recorded.failed);
    EXPECT_EQ(recorded.message, row.message);
    // The table holds no line numbers, so the two runs of the same lambda are compared with each
    // other instead.
    EXPECT_EQ(recorded.line, at_once.line);
    EXPECT_TRUE(recorded.unconditional);
  }
}

// Like Failing but with no message, as neither form may raise anything.
struct Passing {
  std::string_view what;
  std::function<void()> fail;
  std::function<void()> record;
};

// The counterparts of the failing rows, with the edges that must still hold: -1 is less than 0U by
// value, a null C string sorts before even the empty text, and a difference equal to the tolerance
// is near (|10 - 12| = 2 with tolerance 2).
const Passing PASSING[] = {
    {"equal", BOTH(_EQ, 2, 2)},
    {"equal by value whatever the signedness", BOTH(_EQ, 4294967295U, std::int64_t{4294967295})},
    {"texts compare by their text, not their address", BOTH(_EQ, "abc", std::string("abc"))},
    {"two null C strings", BOTH(_EQ, static_cast<const char*>(nullptr),
                                static_cast<const char*>(nullptr))},
    {"not equal", BOTH(_NE, 1, 2)},
    {"less by value whatever the signedness", BOTH(_LT, -1, 0U)},
    {"a null C string comes before every text", BOTH(_LT, static_cast<const char*>(nullptr), "")},
    {"less or equal", BOTH(_LE, 2, 2)},
    {"greater", BOTH(_GT, 3, 2)},
    {"greater or equal", BOTH(_GE, 2, 2)},
    {"near", BOTH(_NEAR, 1.0, 1.05, 0.1)},
    {"near at the tolerance", BOTH(_NEAR, 10, 12, 2)},
    {"equal infinities are near", BOTH(_NEAR, INFINITE, INFINITE, 0.0)},
    {"throws", BOTH(_THROWS, parse("x"), std::invalid_argument)},
    {"throws a derived exception", BOTH(_THROWS, parse("99999999999"), std::logic_error)},
    {"throws nothing", BOTH(_NO_THROW, parse("12"))},
};

TEST(Assertions, PassWhenTheyHold) {
  for (const Passing& row : PASSING) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(failure_of(row.fail).failed);
    // An expectation wrongly recorded would surface here, when the wrapper ends.
    EXPECT_FALSE(failure_of_check(row.record).failed);
  }
}

TEST(Assertions, UnwrapShowsTheErrorsRendering) {
  const auto failed = failure_of([] {
    // `unwrap` has to throw here. Should it return, the next line reports a failure of its own,
    // and `failed` stays false.
    const int value =
        zol_runner::unwrap(std::expected<int, std::string>(std::unexpect, "no tile"));
    ADD_FAILURE() << "unwrapped " << value;
  });
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(failed.message, "called `Result::unwrap()` on an `Err` value: \"no tile\"");
  // With a value present, `unwrap` gives that value back.
  EXPECT_EQ(zol_runner::unwrap(std::expected<int, std::string>(5)), 5);
}

// An assertion that fails inside the expression of ZOL_ASSERT_THROWS is that failure, not an
// exception the expression threw, whatever type is expected.
TEST(Assertions, AFailureInsideAnExpectedThrowGoesOn) {
  // The inner assertion's own message must come out, with no "throws std::exception" text around
  // it.
  const auto failed = failure_of([] { ZOL_ASSERT_THROWS(ZOL_ASSERT(1 > 2), std::exception); });
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(failed.message, "assertion failed: 1 > 2");
  // Naming AssertionFailure itself as the expected type is different: the inner failure then
  // counts as the awaited throw, and the assertion passes.
  const auto caught = failure_of([] { ZOL_ASSERT_THROWS(ZOL_ASSERT(1 > 2), AssertionFailure); });
  EXPECT_FALSE(caught.failed);
}

// Gives the line of the statement below the call, so each call must stand directly above the
// expectation it locates: `line_after(20)` is 21. A line put between the two breaks the
// comparison.
int line_after(int line) { return line + 1; }

TEST(RecordedFailures, EndTheCheckWithEveryFailureInOrderEachWithItsPlace) {
  int first = 0;
  int second = 0;
  bool went_on = false;
  const auto failed = failure_of_check([&] {
    first = line_after(__LINE__);
    ZOL_EXPECT_EQ(1, 2);
    second = line_after(__LINE__);
    ZOL_EXPECT(false);
    // Reached only if both expectations returned rather than threw.
    went_on = true;
  });
  ASSERT_TRUE(failed.failed);
  EXPECT_TRUE(went_on);
  // The first failure gives the combined failure its place; its line does not appear in the
  // message, where only the later failure is introduced by "failed at" and its own place.
  EXPECT_EQ(failed.line, static_cast<unsigned>(first));
  EXPECT_EQ(failed.message, "assertion `left == right` failed\n  left: 1\n right: 2\nfailed at " +
                                   std::string(__FILE__) + ":" + std::to_string(second) +
                                   ":\nassertion failed: false");
  EXPECT_TRUE(failed.unconditional);
}

TEST(RecordedFailures, ComeBeforeTheAssertionThatEndsTheCheck) {
  int last = 0;
  const auto failed = failure_of_check([&] {
    ZOL_EXPECT_GT(1, 2);
    last = line_after(__LINE__);
    // Throws, which ends the check; its failure is added after the one recorded above and brings
    // its place along.
    ZOL_ASSERT_LT(3, 2);
    ZOL_EXPECT(false);  // never reached
  });
  ASSERT_TRUE(failed.failed);
  EXPECT_EQ(failed.message, "assertion `left > right` failed\n  left: 1\n right: 2\nfailed at " +
                                   std::string(__FILE__) + ":" + std::to_string(last) +
                                   ":\nassertion `left < right` failed\n  left: 3\n right: 2");
  // The recorded expectation decides this, although the assertion that ended the check would not
  // be unconditional on its own.
  EXPECT_TRUE(failed.unconditional);
}

TEST(RecordedFailures, ComeBeforeWhatTheCheckThrewAfterThem) {
  const auto failed = failure_of_check([] {
    ZOL_EXPECT(false);
    // The wrapper has to turn this into an AssertionFailure that carries both texts; a
    // std::runtime_error would pass straight through `failure_of`.
    throw_runtime_error();
  });
  ASSERT_TRUE(failed.failed);
  // The thrown exception is introduced by "then the check threw" and has no file or line, unlike a
  // later assertion's failure.
  EXPECT_EQ(failed.message,
            "assertion failed: false\n"
            "then the check threw std::runtime_error: \"device \\\"0\\\" vanished\"");
}

// With nothing recorded, the wrapper is not in the way: what the check threw reaches the runner as
// it was thrown, and an assertion's failure keeps its place and is not unconditional.
TEST(RecordedFailures, WithoutAnyWhatTheCheckThrowsGoesOnAsItIs) {
  // Checked with EXPECT_THROW because `failure_of` does not catch a std::runtime_error. The
  // ADD_FAILURE inside runs only if the wrapper returned.
  EXPECT_THROW(
      {
        const auto result = zol_runner::detail::run_recording(throw_runtime_error);
        ADD_FAILURE() << "returned " << result.has_value();
      },
      std::runtime_error);
  const auto failed = failure_of_check([] { ZOL_ASSERT(false); });
  ASSERT_TRUE(failed.failed);
  EXPECT_FALSE(failed.unconditional);
  // A check that neither records nor throws makes the wrapper return a result holding a value.
  EXPECT_TRUE(zol_runner::detail::run_recording([] {}).has_value());
}

// Once a check's wrapper has returned, its thread records nothing more for it: an expectation
// there fails at once.
TEST(RecordedFailures, StopAtTheEndOfTheirCheck) {
  // Must come before the next line, on the same thread: it runs a recording to its end, so that
  // any recording left on would show there.
  EXPECT_TRUE(failure_of_check([] { ZOL_EXPECT(false); }).failed);
  // No wrapper is active here. Were the failure still being recorded, nothing would be thrown and
  // `failed` would be false.
  EXPECT_TRUE(failure_of([] { ZOL_EXPECT(false); }).failed);
  // A check run inside another records into its own, and the outer one's go on after it.
  const auto outer = failure_of_check([] {
    // The inner wrapper's failure is caught inside the outer check, which therefore goes on to its
    // own expectation.
    EXPECT_TRUE(failure_of_check([] { ZOL_EXPECT_EQ(1, 2); }).failed);
    ZOL_EXPECT(false);
  });
  ASSERT_TRUE(outer.failed);
  // Compared whole, so any trace of the inner check's `1 == 2` failure in the outer one would
  // show.
  EXPECT_EQ(outer.message, "assertion failed: false");
}

}  // namespace
