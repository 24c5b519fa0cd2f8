// Assertions for checks. A failed assertion throws `AssertionFailure`, which unwinds the check's
// own stack only; the runner catches it on the check's thread and reports the check as failed with
// the failure's message.
//
//   ZOL_ASSERT(frames.size() > 1);        // "assertion failed: frames.size() > 1"
//   ZOL_ASSERT_EQ(frames.size(), 2048);   // "assertion `left == right` failed\n  left: ..."
//   auto framed = zol_runner::unwrap(frame_tile(17, data));
//
// Values are shown in their diagnostic rendering, `operator<<` to std::ostream; bytes and other
// character-sized integers show as numbers.
#pragma once

#include <concepts>
#include <expected>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zol_runner {

// Thrown by a failed assertion. Deliberately not a std::exception, so that code under check that
// catches std::exception cannot swallow a failure.
class AssertionFailure {
 public:
  AssertionFailure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  // The whole failure message, e.g. "assertion failed: x > 0".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // Where the failed assertion is written.
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Fails the running check with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Fails with "assertion failed: " followed by `condition_text` unless `condition` holds.
inline void assert_true(bool condition, std::string_view condition_text,
                        std::source_location where = std::source_location::current()) {
  if (!condition) {
    fail("assertion failed: " + std::string(condition_text), where);
  }
}

// Writes `value` in its diagnostic rendering; character-sized integers as numbers.
template <class T>
void render(std::ostream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    out << static_cast<int>(value);
  } else {
    out << value;
  }
}

// Equal as values; integers compare by value whatever their signedness.
template <class L, class R>
constexpr bool values_equal(const L& left, const R& right) {
  if constexpr (std::is_integral_v<L> && std::is_integral_v<R> && !std::is_same_v<L, bool> &&
                !std::is_same_v<R, bool>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}

// Fails with the three-line equality message unless `left` equals `right`.
template <class L, class R>
void assert_equal(const L& left, const R& right,
                  std::source_location where = std::source_location::current()) {
  if (!values_equal(left, right)) {
    std::ostringstream message;
    message << "assertion `left == right` failed\n  left: ";
    render(message, left);
    message << "\n right: ";
    render(message, right);
    fail(std::move(message).str(), where);
  }
}

// The value of `result`; fails with "called `Result::unwrap()` on an `Err` value: " and the error's
// rendering when it holds an error.
template <class T, class E>
T unwrap(std::expected<T, E>&& result,
         std::source_location where = std::source_location::current()) {
  if (!result) {
    std::ostringstream message;
    message << "called `Result::unwrap()` on an `Err` value: ";
    render(message, result.error());
    fail(std::move(message).str(), where);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

}  // namespace zol_runner

// Fails the check with "assertion failed: " and the condition's text unless it holds.
#define ZOL_ASSERT(condition) ::zol_runner::assert_true(static_cast<bool>(condition), #condition)

// Fails the check with "assertion failed: " and `text` unless `condition` holds: for a condition
// whose text must read otherwise than the C++ expression.
#define ZOL_ASSERT_TEXT(condition, text) \
  ::zol_runner::assert_true(static_cast<bool>(condition), (text))

// Fails the check with the equality message, left then right, unless they are equal.
#define ZOL_ASSERT_EQ(left, right) ::zol_runner::assert_equal((left), (right))
