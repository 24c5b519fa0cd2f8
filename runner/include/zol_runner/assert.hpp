// Assertions for checks. A failed assertion throws `AssertionFailure`, which unwinds the check's
// own stack only; the runner catches it on the check's thread and reports the check as failed with
// the failure's message. Each ZOL_ASSERT_* has a ZOL_EXPECT_* beside it that records the same
// message instead and lets the check go on: the check fails when it ends, with every failure it
// recorded, in order, each with its place.
//
//   ZOL_ASSERT(frames.size() > 1);        // "assertion failed: frames.size() > 1"
//   ZOL_ASSERT_EQ(frames.size(), 2048);   // "assertion `left == right` failed\n  left: ..."
//   ZOL_EXPECT_LT(tile, 64);              // "assertion `left < right` failed\n  left: ..."
//   ZOL_ASSERT_NEAR(ratio, 0.5, 1e-9);
//   ZOL_ASSERT_THROWS(parse("x"), std::invalid_argument);
//   auto framed = zol_runner::unwrap(frame_tile(17, data));
//
// Values are shown in their diagnostic rendering, `operator<<` to std::ostream, with a few types
// rendered by the runner itself: bytes and other character-sized integers as numbers, `bool` as
// true or false, floating-point numbers in the fewest digits that read back as the same number,
// and text (std::string, std::string_view, a C string) quoted as the text library quotes it:
// "say \"hi\"\n". A value with no rendering does not compile.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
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
  AssertionFailure(std::string message, std::source_location where, bool unconditional = false)
      : message_(std::move(message)), where_(where), unconditional_(unconditional) {}

  // The whole failure message, e.g. "assertion failed: x > 0".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // Where the failed assertion is written.
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

  // True for the failure that ends a check whose expectations failed: the check fails, even one
  // that is expected to abort.
  [[nodiscard]] bool unconditional() const noexcept { return unconditional_; }

 private:
  std::string message_;
  std::source_location where_;
  bool unconditional_ = false;
};

// Fails the running check with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Records `message` as a failure of the check running on this thread and lets the check go on: it
// fails when it ends, with every failure recorded, in order. On a thread where no check runs
// through the runner's wrappers (ZOL_RUNNER_DEFINE_CHECK, ZOL_CHECK and the others: a thread the
// check started, say), fails at once as `fail` does.
void record_failure(std::string message,
                    std::source_location where = std::source_location::current());

// Text, rendered quoted and compared as text: std::string, std::string_view, C strings.
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

// A value that a failure message can show.
template <class T>
concept Renderable = Text<T> || requires(std::ostream& out, const T& value) { out << value; };

namespace detail {

// Writes `text` as the text library quotes it.
void render_text(std::ostream& out, std::string_view text);

// The text of a value of a Text type; nothing for a null C string.
template <Text T>
constexpr std::optional<std::string_view> text_of(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      return std::nullopt;
    }
  }
  return std::string_view(value);
}

}  // namespace detail

// Writes `value` in its diagnostic rendering (see the top of this header).
template <class T>
void render(std::ostream& out, const T& value) {
  static_assert(Renderable<T>,
                "zol_runner: this value has no rendering for a failure message; give its type an "
                "operator<<(std::ostream&, const T&)");
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (Text<T>) {
    if (const auto text = detail::text_of(value)) {
      detail::render_text(out, *text);
    } else {
      out << "nullptr";
    }
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    out << static_cast<int>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Enough for the shortest form of any long double.
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.write(digits, end - digits);
  } else if constexpr (Renderable<T>) {
    out << value;
  }
}

namespace detail {

// An integer compared by value, whatever its signedness: not bool, not a character type.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// The comparisons of the ordering assertions: the text of the first line of the failure message,
// and the comparison of integers (by value, whatever their signedness) and of other values.
struct Equal {
  static constexpr std::string_view TEXT = "left == right";
  static constexpr bool integers(auto left, auto right) { return std::cmp_equal(left, right); }
  static constexpr bool values(const auto& left, const auto& right) { return left == right; }
};
struct NotEqual {
  static constexpr std::string_view TEXT = "left != right";
  static constexpr bool integers(auto left, auto right) { return std::cmp_not_equal(left, right); }
  static constexpr bool values(const auto& left, const auto& right) { return left != right; }
};
struct Less {
  static constexpr std::string_view TEXT = "left < right";
  static constexpr bool integers(auto left, auto right) { return std::cmp_less(left, right); }
  static constexpr bool values(const auto& left, const auto& right) { return left < right; }
};
struct LessEqual {
  static constexpr std::string_view TEXT = "left <= right";
  static constexpr bool integers(auto left, auto right) { return std::cmp_less_equal(left, right); }
  static constexpr bool values(const auto& left, const auto& right) { return left <= right; }
};
struct Greater {
  static constexpr std::string_view TEXT = "left > right";
  static constexpr bool integers(auto left, auto right) { return std::cmp_greater(left, right); }
  static constexpr bool values(const auto& left, const auto& right) { return left > right; }
};
struct GreaterEqual {
  static constexpr std::string_view TEXT = "left >= right";
  static constexpr bool integers(auto left, auto right) {
    return std::cmp_greater_equal(left, right);
  }
  static constexpr bool values(const auto& left, const auto& right) { return left >= right; }
};

// Whether `Comparison` holds between `left` and `right`: integers by value, texts as texts (a null
// C string equal only to another and before every text), anything else by its own operator.
template <class Comparison, class L, class R>
constexpr bool holds(const L& left, const R& right) {
  if constexpr (Integer<L> && Integer<R>) {
    return Comparison::integers(left, right);
  } else if constexpr (Text<L> && Text<R>) {
    return Comparison::values(text_of(left), text_of(right));
  } else {
    return Comparison::values(left, right);
  }
}

// What a failed assertion does: fail the check at once, or record the failure and go on.
enum class OnFailure : unsigned char { Fail, Record };

inline void failed(OnFailure on_failure, std::string message, std::source_location where) {
  if (on_failure == OnFailure::Fail) {
    fail(std::move(message), where);
  }
  record_failure(std::move(message), where);
}

inline void assert_true(OnFailure on_failure, bool condition, std::string_view condition_text,
                        std::source_location where) {
  if (!condition) {
    failed(on_failure, "assertion failed: " + std::string(condition_text), where);
  }
}

// "assertion `TEXT` failed", then "  left: " and " right: " with the two values.
template <class L, class R>
std::string comparison_message(std::string_view text, const L& left, const R& right) {
  std::ostringstream message;
  message << "assertion `" << text << "` failed\n  left: ";
  render(message, left);
  message << "\n right: ";
  render(message, right);
  return std::move(message).str();
}

template <class Comparison, class L, class R>
void compare(OnFailure on_failure, const L& left, const R& right, std::source_location where) {
  if (!holds<Comparison>(left, right)) {
    failed(on_failure, comparison_message(Comparison::TEXT, left, right), where);
  }
}

// |left - right| <= tolerance, in the widest of the three types and double; two equal values
// (infinities included) are always near, and nothing is near a NaN.
template <class L, class R, class T>
void near(OnFailure on_failure, const L& left, const R& right, const T& tolerance,
          std::source_location where) {
  static_assert(std::is_arithmetic_v<L> && std::is_arithmetic_v<R> && std::is_arithmetic_v<T>,
                "zol_runner: ZOL_ASSERT_NEAR and ZOL_EXPECT_NEAR compare numbers");
  using Number = std::common_type_t<L, R, T, double>;
  const auto l = static_cast<Number>(left);
  const auto r = static_cast<Number>(right);
  const Number difference = std::abs(l - r);
  if (l == r || difference <= static_cast<Number>(tolerance)) {
    return;
  }
  std::ostringstream message;
  message << comparison_message("|left - right| <= tolerance", left, right) << "\n  diff: ";
  render(message, difference);
  message << " (tolerance ";
  render(message, tolerance);
  message << ')';
  failed(on_failure, std::move(message).str(), where);
}

// What the exception being handled is, for a failure message: its type and, for a
// std::exception, its what() quoted ("std::runtime_error: \"device vanished\"").
[[nodiscard]] std::string current_exception_text();

// "assertion `EXPRESSION throws WHAT` failed\n  threw: THREW".
[[nodiscard]] std::string throw_message(std::string_view expression, std::string_view what,
                                        std::string_view threw);

// Passes when `expression()` throws an `Exception`. A failed assertion inside it goes on as the
// failure it is, unless `Exception` is AssertionFailure.
template <class Exception, class Expression>
void throws(OnFailure on_failure, const Expression& expression, std::string_view expression_text,
            std::string_view exception_text, std::source_location where) {
  std::string threw;
  try {
    try {
      expression();
    } catch (const Exception&) {
      return;
    }
    threw = "nothing";
  } catch (const AssertionFailure&) {
    throw;
  } catch (...) {
    threw = current_exception_text();
  }
  failed(on_failure, throw_message(expression_text, exception_text, threw), where);
}

// Passes when `expression()` throws nothing. A failed assertion inside it goes on as the failure it
// is.
template <class Expression>
void throws_nothing(OnFailure on_failure, const Expression& expression,
                    std::string_view expression_text, std::source_location where) {
  std::string threw;
  try {
    expression();
    return;
  } catch (const AssertionFailure&) {
    throw;
  } catch (...) {
    threw = current_exception_text();
  }
  failed(on_failure, throw_message(expression_text, "nothing", threw), where);
}

}  // namespace detail

// Fails with "assertion failed: " followed by `condition_text` unless `condition` holds.
inline void assert_true(bool condition, std::string_view condition_text,
                        std::source_location where = std::source_location::current()) {
  detail::assert_true(detail::OnFailure::Fail, condition, condition_text, where);
}

// Equal as values: integers by value whatever their signedness, texts as texts.
template <class L, class R>
constexpr bool values_equal(const L& left, const R& right) {
  return detail::holds<detail::Equal>(left, right);
}

// Fails with the three-line equality message unless `left` equals `right`.
template <class L, class R>
void assert_equal(const L& left, const R& right,
                  std::source_location where = std::source_location::current()) {
  detail::compare<detail::Equal>(detail::OnFailure::Fail, left, right, where);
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

// The assertions. Each fails the check with the message shown unless its condition holds; each
// ZOL_EXPECT_* beside it records that message and lets the check go on.

// "assertion failed: CONDITION", the condition's text.
#define ZOL_ASSERT(condition) ::zol_runner::assert_true(static_cast<bool>(condition), #condition)
#define ZOL_EXPECT(condition)                                                    \
  ::zol_runner::detail::assert_true(::zol_runner::detail::OnFailure::Record,     \
                                    static_cast<bool>(condition), #condition, \
                                    ::std::source_location::current())

// "assertion failed: TEXT": for a condition whose text must read otherwise than the C++ expression.
#define ZOL_ASSERT_TEXT(condition, text) \
  ::zol_runner::assert_true(static_cast<bool>(condition), (text))
#define ZOL_EXPECT_TEXT(condition, text)                                                          \
  ::zol_runner::detail::assert_true(::zol_runner::detail::OnFailure::Record,                      \
                                    static_cast<bool>(condition), (text),                         \
                                    ::std::source_location::current())

// "assertion `left == right` failed", then "  left: " and " right: " with the two values; likewise
// with !=, <, <=, > and >=.
#define ZOL_ASSERT_EQ(left, right) ::zol_runner::assert_equal((left), (right))
#define ZOL_ASSERT_NE(left, right) ZOL_COMPARE_(Fail, NotEqual, left, right)
#define ZOL_ASSERT_LT(left, right) ZOL_COMPARE_(Fail, Less, left, right)
#define ZOL_ASSERT_LE(left, right) ZOL_COMPARE_(Fail, LessEqual, left, right)
#define ZOL_ASSERT_GT(left, right) ZOL_COMPARE_(Fail, Greater, left, right)
#define ZOL_ASSERT_GE(left, right) ZOL_COMPARE_(Fail, GreaterEqual, left, right)
#define ZOL_EXPECT_EQ(left, right) ZOL_COMPARE_(Record, Equal, left, right)
#define ZOL_EXPECT_NE(left, right) ZOL_COMPARE_(Record, NotEqual, left, right)
#define ZOL_EXPECT_LT(left, right) ZOL_COMPARE_(Record, Less, left, right)
#define ZOL_EXPECT_LE(left, right) ZOL_COMPARE_(Record, LessEqual, left, right)
#define ZOL_EXPECT_GT(left, right) ZOL_COMPARE_(Record, Greater, left, right)
#define ZOL_EXPECT_GE(left, right) ZOL_COMPARE_(Record, GreaterEqual, left, right)

// |left - right| <= tolerance: "assertion `|left - right| <= tolerance` failed", the two values,
// then "  diff: " with the difference and the tolerance.
#define ZOL_ASSERT_NEAR(left, right, tolerance)                                                \
  ::zol_runner::detail::near(::zol_runner::detail::OnFailure::Fail, (left), (right), (tolerance), \
                             ::std::source_location::current())
#define ZOL_EXPECT_NEAR(left, right, tolerance)                                       \
  ::zol_runner::detail::near(::zol_runner::detail::OnFailure::Record, (left), (right), \
                             (tolerance), ::std::source_location::current())

// EXPRESSION throws a TYPE (caught as `const TYPE&`): otherwise "assertion `EXPRESSION throws
// TYPE` failed", then "  threw: " and "nothing" or what it threw instead.
#define ZOL_ASSERT_THROWS(expression, Type) ZOL_THROWS_(Fail, expression, Type)
#define ZOL_EXPECT_THROWS(expression, Type) ZOL_THROWS_(Record, expression, Type)

// EXPRESSION throws nothing: otherwise "assertion `EXPRESSION throws nothing` failed", then
// "  threw: " and what it threw.
#define ZOL_ASSERT_NO_THROW(expression) ZOL_NO_THROW_(Fail, expression)
#define ZOL_EXPECT_NO_THROW(expression) ZOL_NO_THROW_(Record, expression)

// Implementation details follow.
#define ZOL_COMPARE_(on_failure, comparison, left, right)                              \
  ::zol_runner::detail::compare<::zol_runner::detail::comparison>(                     \
      ::zol_runner::detail::OnFailure::on_failure, (left), (right),                   \
      ::std::source_location::current())
#define ZOL_THROWS_(on_failure, expression, Type)                                          \
  ::zol_runner::detail::throws<Type>(                                                      \
      ::zol_runner::detail::OnFailure::on_failure, [&] { static_cast<void>(expression); }, \
      #expression, #Type, ::std::source_location::current())
#define ZOL_NO_THROW_(on_failure, expression)                                              \
  ::zol_runner::detail::throws_nothing(                                                    \
      ::zol_runner::detail::OnFailure::on_failure, [&] { static_cast<void>(expression); }, \
      #expression, ::std::source_location::current())
