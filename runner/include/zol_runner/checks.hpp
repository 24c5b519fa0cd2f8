// Checks written one line each and gathered when the program is linked: the one header a check
// file includes. It brings the assertions (assert.hpp) and the runner's entry (runner.hpp).
//
//   #include <zol_runner/checks.hpp>
//
//   ZOL_CHECK("framing::cuts_an_image_into_frames") {
//     const std::vector<std::uint8_t> image(2000, 0xAB);
//     ZOL_ASSERT_EQ(zol_runner::unwrap(zol_driver::frame_tile(17, image)).size(), 3072);
//   }
//   ZOL_CHECK_IGNORED("board::boots", "needs a board") { ... }
//   ZOL_CHECK_SHOULD_ABORT("framing::refuses_nothing", "called `Result::unwrap()`") { ... }
//
//   struct Code { std::string_view name; std::uint32_t status; };
//   constexpr Code CODES[] = {{"none", 0x00}, {"memory_error", 0xE0}};
//   ZOL_CHECK_EACH("decoding::status", CODES, code) { ... code.status ... }
//
//   ZOL_CHECK_WITH(Board, "board::answers", board) { ... board ... }
//
// Each macro is written at namespace scope, at the start of a line (the descriptor's source
// position then points at the check's name), and is followed by the check's body. It defines the
// check's descriptor, constant data, and puts a pointer to it in the section "zol_checks", which the
// linker gathers from every object file of the program into one table: no constructor runs
// before `main` and nothing registers at run time. `run_linked` runs that table; the library
// zol_runner_main (CMake: zol::runner_main) holds a `main` that calls it.
//
// The checks run, list and shard in ascending byte order of name, whatever the order of the files
// on the link line. Two checks of one name are refused when the program starts, with one line
// that names both places; so is a program with no check linked in.
//
// The linker takes an object file out of a static library only when the program needs a symbol
// defined there, which nothing of a check is: link a library of checks whole (CMake:
// zol_link_checks; GNU ld: -Wl,--whole-archive; Meson: link_whole; Bazel: alwayslink). A shared
// library's checks are its own and not the program's: keep checks in the program or in static
// libraries.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>
#include <zol_runner/runner.hpp>

namespace zol_runner {

namespace detail {

// The bounds of the section of linked checks, which the linker defines in the program (or the
// shared library) that calls `run_linked`, and leaves null when no check is linked in there.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker gives a section's bounds
[[gnu::weak, gnu::visibility("hidden")]] extern const CheckDescriptor* const __start_zol_checks[];
[[gnu::weak, gnu::visibility("hidden")]] extern const CheckDescriptor* const __stop_zol_checks[];
// NOLINTEND(bugprone-reserved-identifier)
}

// Orders the linked checks by name, refuses two of one name or none at all (one line on stderr,
// then the process ends with FAILURE_STATUS), and runs them as `run_static` does.
void run_linked_checks(std::span<const CheckDescriptor* const> linked);

}  // namespace detail

// Runs the checks linked into this program, in ascending byte order of name, as `run_static` runs
// a table: it returns only when every selected check passed, or when it printed only its help or
// its list. For a `main` of one's own:
//
//   int main(int argc, char** argv) { return zol_runner::start(argc, argv, &zol_runner::run_linked); }
//
// Inline, so that the section it reads is the calling program's.
inline void run_linked() {
  detail::run_linked_checks({detail::__start_zol_checks, detail::__stop_zol_checks});
}

namespace detail {

// Where a check's name is written: line LINE of FILE, its macro's "MACRO(" (and what comes before
// the name) taking the first `before_name` columns.
consteval SourcePosition name_position(std::string_view file, std::size_t line,
                                       std::size_t before_name, std::size_t name_length) {
  return {.file = file,
          .start_line = line,
          .start_column = before_name + 1,
          .end_line = line,
          .end_column = before_name + 1 + name_length};
}

// Fails, from the handler of what building the fixture `fixture` threw, as the fixture's failure:
// "fixture `FIXTURE` failed to build: " and the failure's message (or what was thrown).
[[noreturn]] void fixture_not_built(std::string_view fixture, std::source_location where);

// The check function of ZOL_CHECK_WITH: builds the fixture, calls the body with it, destroys it.
template <class Check>
CheckResult run_with_fixture() {
  return run_recording([] {
    std::optional<typename Check::zol_fixture_type> fixture;
    try {
      fixture.emplace();
    } catch (...) {
      fixture_not_built(Check::zol_fixture_name, Check::zol_where);
    }
    Check::body(*fixture);
  });
}

// A row with a `name` member names its check.
template <class Row>
concept NamedRow = requires(const Row& row) { std::string_view(row.name); };

constexpr std::size_t decimal_length(std::size_t number) {
  std::size_t length = 1;
  for (; number >= 10; number /= 10) {
    ++length;
  }
  return length;
}

// The checks of ZOL_CHECK_EACH: one per element of `Rows`, named "NAME/ROW", ROW being the
// element's `name` member or else its index from 0. Their names are built once, into one array.
template <class Check, const auto& Rows>
struct EachRow {
  using Row = typename Check::zol_row_type;
  static constexpr std::size_t COUNT = std::size(Rows);
  static_assert(COUNT > 0, "zol_runner: ZOL_CHECK_EACH needs at least one row");

  static constexpr std::size_t row_name_length(std::size_t i) {
    if constexpr (NamedRow<Row>) {
      return std::string_view(Rows[i].name).size();
    } else {
      return decimal_length(i);
    }
  }

  // Where each check's name starts in NAMES, and where the last one ends.
  static constexpr std::array<std::size_t, COUNT + 1> STARTS = [] {
    std::array<std::size_t, COUNT + 1> starts{};
    for (std::size_t i = 0; i < COUNT; ++i) {
      starts[i + 1] = starts[i] + Check::zol_name.size() + 1 + row_name_length(i);
    }
    return starts;
  }();

  static constexpr std::array<char, STARTS[COUNT]> NAMES = [] {
    std::array<char, STARTS[COUNT]> names{};
    for (std::size_t i = 0; i < COUNT; ++i) {
      std::size_t at = STARTS[i];
      for (const char c : Check::zol_name) {
        names[at++] = c;
      }
      names[at++] = '/';
      if constexpr (NamedRow<Row>) {
        for (const char c : std::string_view(Rows[i].name)) {
          names[at++] = c;
        }
      } else {
        for (std::size_t number = i, digit = STARTS[i + 1]; digit-- > at; number /= 10) {
          names[digit] = static_cast<char>('0' + number % 10);
        }
      }
    }
    return names;
  }();

  template <std::size_t I>
  static CheckResult run() {
    return run_recording([] { Check::body(Rows[I]); });
  }

  template <std::size_t... I>
  static constexpr std::array<CheckDescriptor, COUNT> descriptors(std::index_sequence<I...>) {
    return {CheckDescriptor{
        .name = std::string_view(NAMES.data() + STARTS[I], STARTS[I + 1] - STARTS[I]),
        .source = Check::zol_source,
        .function = &run<I>}...};
  }
  static constexpr std::array<CheckDescriptor, COUNT> DESCRIPTORS =
      descriptors(std::make_index_sequence<COUNT>{});

  // What goes into the section: a pointer to each descriptor, in the rows' order.
  static constexpr std::array<const CheckDescriptor*, COUNT> ENTRIES = [] {
    std::array<const CheckDescriptor*, COUNT> entries{};
    for (std::size_t i = 0; i < COUNT; ++i) {
      entries[i] = &DESCRIPTORS[i];
    }
    return entries;
  }();
};

}  // namespace detail
}  // namespace zol_runner

// ZOL_CHECK("NAME") { BODY }: a check named NAME.
#define ZOL_CHECK(NAME)                                                   \
  ZOL_CHECK_DEFINE_(ZOL_CHECK, NAME, ZOL_CHECK_ID_(__COUNTER__), false, \
                    ::std::nullopt, (::zol_runner::ExpectedAbort{}))

// ZOL_CHECK_IGNORED("NAME", "WHY") { BODY }: a check that runs only when asked for (--ignored,
// --include-ignored); the report shows WHY beside it.
#define ZOL_CHECK_IGNORED(NAME, WHY)                                              \
  ZOL_CHECK_DEFINE_(ZOL_CHECK_IGNORED, NAME, ZOL_CHECK_ID_(__COUNTER__), true, \
                    ::std::optional<::std::string_view>(WHY),                    \
                    (::zol_runner::ExpectedAbort{}))

// ZOL_CHECK_SHOULD_ABORT("NAME", "TEXT") { BODY }: a check that passes only when it aborts (a
// failed assertion, an exception) with a message that contains TEXT.
#define ZOL_CHECK_SHOULD_ABORT(NAME, TEXT)                                                      \
  ZOL_CHECK_DEFINE_(ZOL_CHECK_SHOULD_ABORT, NAME, ZOL_CHECK_ID_(__COUNTER__), false,          \
                    ::std::nullopt,                                                            \
                    (::zol_runner::ExpectedAbort{                                              \
                        .kind = ::zol_runner::ExpectedAbort::Kind::WithMessage, .message = (TEXT)}))

// ZOL_CHECK_EACH("NAME", ROWS, row) { BODY }: a check of its own for each element of ROWS, a
// constant array at namespace scope, named "NAME/ROW" (ROW: the element's `name` member, or else
// its index counted from 0), whose body sees the element as `const ROW_TYPE& row`.
#define ZOL_CHECK_EACH(NAME, ROWS, ROW) ZOL_CHECK_EACH_(NAME, ROWS, ROW, ZOL_CHECK_ID_(__COUNTER__))

// ZOL_CHECK_WITH(FIXTURE, "NAME", fixture) { BODY }: a check whose body sees a FIXTURE, built
// (value-initialised) before it and destroyed after it whatever the verdict, as `FIXTURE& fixture`.
// A failure or an exception while the fixture is built fails the check as the fixture's.
#define ZOL_CHECK_WITH(FIXTURE, NAME, VARIABLE) \
  ZOL_CHECK_WITH_(FIXTURE, NAME, VARIABLE, ZOL_CHECK_ID_(__COUNTER__))

// Implementation details follow. Each check is a struct of its own, named after a counter, in an
// anonymous namespace: its body is the struct's static member function, defined after the macro.
// Some arguments are names or types, which no parentheses may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZOL_CHECK_CONCAT_(a, b) a##b
#define ZOL_CHECK_ID_(COUNTER) ZOL_CHECK_CONCAT_(zol_check_, COUNTER)
#define ZOL_CHECK_LINKED_ [[gnu::used, gnu::retain, gnu::section("zol_checks"), gnu::aligned(8)]]
#define ZOL_CHECK_POSITION_(BEFORE_NAME, NAME) \
  ::zol_runner::detail::name_position(__FILE__, __LINE__, sizeof(BEFORE_NAME) - 1, \
                                      sizeof(#NAME) - 1)

#define ZOL_CHECK_DEFINE_(MACRO, NAME, ID, IGNORED, WHY, ABORT)                       \
  namespace {                                                                          \
  struct ID {                                                                          \
    static void body();                                                                \
    static constexpr ::zol_runner::CheckDescriptor zol_descriptor{                     \
        .name = (NAME),                                                                \
        .ignored = (IGNORED),                                                         \
        .ignore_message = (WHY),                                                       \
        .source = ZOL_CHECK_POSITION_(#MACRO "(", NAME),                               \
        .expected_abort = (ABORT),                                                     \
        .function = &::zol_runner::run_body<&body>,                                    \
    };                                                                                 \
  };                                                                                   \
  ZOL_CHECK_LINKED_ constexpr const ::zol_runner::CheckDescriptor* ZOL_CHECK_CONCAT_( \
      ID, _entry) = &ID::zol_descriptor;                                               \
  }                                                                                    \
  void ID::body()

#define ZOL_CHECK_EACH_(NAME, ROWS, ROW, ID)                                              \
  namespace {                                                                             \
  struct ID {                                                                             \
    using zol_row_type = ::std::remove_cvref_t<decltype((ROWS)[0])>;                      \
    static constexpr ::std::string_view zol_name = (NAME);                                \
    static constexpr ::zol_runner::SourcePosition zol_source =                            \
        ZOL_CHECK_POSITION_("ZOL_CHECK_EACH(", NAME);                                     \
    static void body(const zol_row_type& ROW);                                            \
  };                                                                                      \
  ZOL_CHECK_LINKED_ constexpr auto ZOL_CHECK_CONCAT_(ID, _entries) =                     \
      ::zol_runner::detail::EachRow<ID, ROWS>::ENTRIES;                                   \
  }                                                                                       \
  void ID::body(const ID::zol_row_type& ROW)

#define ZOL_CHECK_WITH_(FIXTURE, NAME, VARIABLE, ID)                                       \
  namespace {                                                                             \
  struct ID {                                                                             \
    using zol_fixture_type = FIXTURE;                                                     \
    static constexpr ::std::string_view zol_fixture_name = #FIXTURE;                      \
    static constexpr ::std::source_location zol_where = ::std::source_location::current(); \
    static void body(zol_fixture_type& VARIABLE);                                          \
    static constexpr ::zol_runner::CheckDescriptor zol_descriptor{                        \
        .name = (NAME),                                                                   \
        .source = ZOL_CHECK_POSITION_("ZOL_CHECK_WITH(" #FIXTURE ", ", NAME),             \
        .function = &::zol_runner::detail::run_with_fixture<ID>,                          \
    };                                                                                    \
  };                                                                                      \
  ZOL_CHECK_LINKED_ constexpr const ::zol_runner::CheckDescriptor* ZOL_CHECK_CONCAT_(    \
      ID, _entry) = &ID::zol_descriptor;                                                  \
  }                                                                                       \
  void ID::body(ID::zol_fixture_type& VARIABLE)
// NOLINTEND(bugprone-macro-parentheses)
