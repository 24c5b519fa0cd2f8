// Check descriptors: what a check program hands to the runner.
//
// A check program keeps a constant table of descriptors, built at compile time, and passes it to
// `zol_runner::run_static` (see runner.hpp). Nothing registers checks at run time.
//
// clang-format off
//   #define MY_CHECK(name) ZOL_RUNNER_DEFINE_CHECK(MY_CHECK, "tests::" #name, name)
//
//   MY_CHECK(adds_numbers) {
//     ZOL_ASSERT_EQ(1 + 1, 2);
//   }
//
//   constexpr const zol_runner::CheckDescriptor* TABLE[] = {&adds_numbers_check};
// clang-format on
//
// Most programs wrap ZOL_RUNNER_DEFINE_CHECK in a macro of their own, as MY_CHECK here, that adds
// their name prefix; the macro passes its own name first, so that the descriptor's source position
// points at the check's name.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace zol_runner {

// What a check function returns: nothing on a pass, the failure message on a failure.
using CheckResult = std::expected<void, std::string>;

// A plain check: takes nothing, returns its verdict. It may also fail by throwing (an assertion).
using CheckFunction = CheckResult (*)();

// Handed to a benchmark function. This runner runs no benchmarks, so nothing can be done with it.
class Bencher;

// A benchmark function. A table that holds one stops the run: only plain checks are supported.
using BenchmarkFunction = CheckResult (*)(Bencher&);

// Where a check is defined: a path relative to the project root and the span of the check's name
// in it. Lines are 1-based; columns are 1-based, the end column just past the name's last
// character.
struct SourcePosition {
  std::string_view file;
  std::size_t start_line = 0;
  std::size_t start_column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
};

// Whether the check is meant to fail by aborting (throwing an assertion failure or an exception).
struct ExpectedAbort {
  enum class Kind : unsigned char {
    No,           // an abort is a failure
    Yes,          // the check passes only if it aborts
    WithMessage,  // the check passes only if it aborts with a message containing `message`
  };
  Kind kind = Kind::No;
  std::string_view message;
};

// What kind of check this is; it changes nothing about how it runs.
enum class CheckKind : unsigned char { Unit, Integration, Documentation, Unknown };

// One entry of a check table: plain constant data that lives for the whole run.
struct CheckDescriptor {
  std::string_view name;  // what reports print and name filters match
  bool ignored = false;   // skipped unless --ignored or --include-ignored
  std::optional<std::string_view> ignore_message =
      std::nullopt;  // printed beside "ignored" when present
  SourcePosition source = {};
  ExpectedAbort expected_abort = {};
  bool compile_fail = false;  // a check that lives in the build: selected and listed, never called
  bool no_run = false;        // likewise
  CheckKind kind = CheckKind::Unit;
  std::variant<CheckFunction, BenchmarkFunction> function;
};

namespace detail {

struct RecordedFailures;

// The failures recorded (ZOL_EXPECT_*, `record_failure`) by the check running on this thread, from
// this object's making to its end: made at the start of a check's wrapper, it is where this
// thread's records go until it is destroyed (then to the one before it, if any).
class Expectations {
 public:
  Expectations() noexcept;
  Expectations(const Expectations&) = delete;
  Expectations& operator=(const Expectations&) = delete;
  ~Expectations();

  // Ends a check that returned: when a failure was recorded, throws an unconditional
  // AssertionFailure with every one, in order, each with its place (the first one's is the
  // failure's own place).
  void conclude() const;
  // Ends a check that threw, from the handler that caught it: rethrows the exception as it was
  // when nothing was recorded, else throws the records as `conclude` does, with what was thrown
  // after them.
  [[noreturn]] void conclude_after_throw() const;

  // Records a failure; the first record makes the list.
  void record(std::string message, std::source_location where);

 private:
  Expectations* previous_;
  std::unique_ptr<RecordedFailures> recorded_;
};

// Calls `body` and passes, or fails as it threw and with the failures it recorded.
template <class Body>
CheckResult run_recording(const Body& body) {
  const Expectations expectations;
  try {
    body();
  } catch (...) {
    expectations.conclude_after_throw();
  }
  expectations.conclude();
  return {};
}

}  // namespace detail

// Calls `Body` and passes: a check body fails by throwing (a failed assertion) or by recording
// failures (a failed expectation), which fail the check once it ends.
template <void (*Body)()>
CheckResult run_body() {
  return detail::run_recording(Body);
}

}  // namespace zol_runner

// Defines the check function FUNCTION and, beside it, the constexpr descriptor FUNCTION##_check
// named NAME. MACRO is the name of the macro that the definition is written with (this one, or a
// wrapper); written at the start of a line, the descriptor's source position is exact.
#define ZOL_RUNNER_DEFINE_CHECK(MACRO, NAME, FUNCTION)                                         \
  void FUNCTION();                                                                             \
  inline constexpr ::zol_runner::CheckDescriptor FUNCTION##_check{                             \
      .name = (NAME),                                                                          \
      .ignored = false,                                                                        \
      .ignore_message = ::std::nullopt,                                                        \
      .source = {.file = __FILE__,                                                             \
                 .start_line = __LINE__,                                                       \
                 .start_column = sizeof(#MACRO "("),                                           \
                 .end_line = __LINE__,                                                         \
                 .end_column = sizeof(#MACRO "(") + sizeof(#FUNCTION) - 1},                    \
      .expected_abort = {.kind = ::zol_runner::ExpectedAbort::Kind::No, .message = {}},        \
      .compile_fail = false,                                                                   \
      .no_run = false,                                                                         \
      .kind = ::zol_runner::CheckKind::Unit,                                                   \
      .function = &::zol_runner::run_body<&FUNCTION>, /* NOLINT(bugprone-macro-parentheses) */ \
  };                                                                                           \
  void FUNCTION()
