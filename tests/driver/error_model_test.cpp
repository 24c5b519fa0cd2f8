// The driver's and the package library's error types: their alternatives, what they own and
// borrow, how they move, and their one-line renderings.
#include <zol_driver/driver_error.hpp>
#include <zol_package/package_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "rendered.hpp"

namespace {

using zol_driver::DriverError;
using zol_package::PackageError;
using zol_platform::CapnpError;
using zol_platform::CapnpErrorKind;
using zol_platform::ElfError;
using zol_platform::NotInSchema;
using zol_platform::OsError;
using zol_platform::Utf8Error;
using zol_test::rendered;

// The alternatives' order is part of the contract; a reordering must not go unnoticed.
static_assert(
    std::is_same_v<std::variant_alternative_t<0, DriverError::Alternative>, DriverError::Io>);
// Code that asks a variant for its `index()` sees these positions as plain numbers, and the table
// in HoldsTheAlternativeItWasBuiltAs repeats them.
static_assert(
    std::is_same_v<std::variant_alternative_t<1, DriverError::Alternative>, DriverError::Invalid>);
static_assert(
    std::is_same_v<std::variant_alternative_t<2, DriverError::Alternative>, DriverError::Timeout>);
static_assert(
    std::is_same_v<std::variant_alternative_t<3, DriverError::Alternative>, DriverError::Package>);
static_assert(
    std::is_same_v<std::variant_alternative_t<4, DriverError::Alternative>, DriverError::Elf>);
// Together with the five positions above this fixes the whole list: an alternative added at the
// end would pass those checks and fail this one.
static_assert(std::variant_size_v<DriverError::Alternative> == 5);
static_assert(
    std::is_same_v<std::variant_alternative_t<0, PackageError::Alternative>, PackageError::Capnp>);
static_assert(
    std::is_same_v<std::variant_alternative_t<1, PackageError::Alternative>, PackageError::Io>);
static_assert(
    std::is_same_v<std::variant_alternative_t<2, PackageError::Alternative>, PackageError::Utf8>);
static_assert(std::is_same_v<std::variant_alternative_t<3, PackageError::Alternative>,
                             PackageError::SchemaEnum>);
static_assert(std::is_same_v<std::variant_alternative_t<4, PackageError::Alternative>,
                             PackageError::Invalid>);
// Closes the package list as the size check above closes the driver's.
static_assert(std::variant_size_v<PackageError::Alternative> == 5);

// Move-only values without equality.
template <class Error>
constexpr bool is_move_only_value =
    std::is_nothrow_move_constructible_v<Error> && std::is_nothrow_move_assignable_v<Error> &&
    !std::is_copy_constructible_v<Error> && !std::is_copy_assignable_v<Error> &&
    !std::equality_comparable<Error>;
// A move that could throw might leave the variant inside with no value at all, so moves are
// required to be nothrow. Adding a copy operation or an `==` to either type stops the build here.
static_assert(is_move_only_value<DriverError>);
static_assert(is_move_only_value<PackageError>);

// The system's text for an error number differs between platforms, so the expected strings are
// built from it at run time and not written out.
std::string os_message(int number) { return std::system_category().message(number); }

// Used both nested in the table and alone in the PackageError test, so the two renderings are of
// the same error. The quotes in its text make the escaping visible.
PackageError package_invalid() { return PackageError::invalid("no entry \"boot\""); }

// The errors cannot be copied, which a table of ready-made ones would need. A row therefore holds
// a function that makes a new error at each call, and the lambdas below can serve because they
// capture nothing.
struct DriverCase {
  std::string_view label;
  DriverError (*make)();
  std::string expected;
};

// Every alternative of both types, each package alternative nested in `Package`.
const DriverCase DRIVER_CASES[] = {
    {"Io", [] { return DriverError::io("open device", OsError(ENOENT)); },
     "Io { operation: \"open device\", source: OsError { number: " + std::to_string(ENOENT) +
         ", message: \"" + os_message(ENOENT) + "\" } }"},
    {"Io with an operation that needs escapes",
     [] { return DriverError::io("wait\tmark", OsError(EINTR)); },
     R"(Io { operation: "wait\tmark", source: OsError { number: )" + std::to_string(EINTR) +
         ", message: \"" + os_message(EINTR) + "\" } }"},
    {"Invalid from framing", [] { return DriverError::invalid("cannot frame empty tile image"); },
     R"(Invalid("cannot frame empty tile image"))"},
    {"Invalid with escapes", [] { return DriverError::invalid("bad \"tile\"\n"); },
     R"(Invalid("bad \"tile\"\n"))"},
    {"Timeout", [] { return DriverError::timeout("no mark after 5 s"); },
     R"(Timeout("no mark after 5 s"))"},
    {"Timeout with an empty text", [] { return DriverError::timeout(""); }, R"(Timeout(""))"},
    {"Elf", [] { return DriverError::elf(ElfError{"bad magic"}); },
     R"(Elf(ElfError("bad magic")))"},
    {"Package(Capnp)",
     [] {
       // The kind carries a number of its own, which the rendering must show as
       // TooManySegments(600) beside the detail text.
       return DriverError::package(
           PackageError::capnp(CapnpError{CapnpErrorKind::too_many_segments(600), "header"}));
     },
     R"(Package(Capnp(CapnpError { kind: TooManySegments(600), detail: "header" })))"},
    {"Package(Io)", [] { return DriverError::package(PackageError::io(OsError(EIO))); },
     "Package(Io(OsError { number: " + std::to_string(EIO) + ", message: \"" + os_message(EIO) +
         "\" }))"},
    {"Package(Utf8)", [] { return DriverError::package(PackageError::utf8(Utf8Error{12, 2})); },
     "Package(Utf8(Utf8Error { valid_prefix: 12, invalid_length: 2 }))"},
    {"Package(Utf8) at the end of input",
     [] { return DriverError::package(PackageError::utf8(Utf8Error{5, std::nullopt})); },
     "Package(Utf8(Utf8Error { valid_prefix: 5, invalid_length: unknown }))"},
    {"Package(SchemaEnum)",
     [] { return DriverError::package(PackageError::schema_enum(NotInSchema{7})); },
     "Package(SchemaEnum(NotInSchema(7)))"},
    {"Package(Invalid)", [] { return DriverError::package(package_invalid()); },
     R"(Package(Invalid("no entry \"boot\"")))"},
};

TEST(DriverError, RendersEveryAlternativeOnOneLine) {
  for (const DriverCase& row : DRIVER_CASES) {
    SCOPED_TRACE(row.label);
    // `make()` returns a temporary that lives until the end of this statement; the text kept from
    // it is a string of its own.
    const std::string text = rendered(row.make());
    EXPECT_EQ(text, row.expected);
    // The row "Invalid with escapes" holds a real newline. It has to come out as a backslash and
    // an `n`, or the message would break a log line in two.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// A package error renders the same alone as nested: `Package(...)` adds only its own frame.
TEST(PackageError, RendersAloneAsInsideAPackageError) {
  EXPECT_EQ(rendered(package_invalid()), R"(Invalid("no entry \"boot\""))");
  // 65535 is the largest value of 16 bits, so a value read as signed would show as -1.
  EXPECT_EQ(rendered(PackageError::schema_enum(NotInSchema{65535})),
            "SchemaEnum(NotInSchema(65535))");
  // This kind has no number, so it renders as the bare word Failed, without parentheses.
  EXPECT_EQ(rendered(PackageError::capnp(CapnpError{CapnpErrorKind::failed(), "x"})),
            R"(Capnp(CapnpError { kind: Failed, detail: "x" }))");
}

TEST(DriverError, HoldsTheAlternativeItWasBuiltAs) {
  // One index for each row of DRIVER_CASES, in the table's order: two rows each of Io, Invalid and
  // Timeout, then Elf, then six of Package. Elf stands before Package in the table, which is why 4
  // comes before the 3s.
  const std::size_t expected_index[] = {0, 0, 1, 1, 2, 2, 4, 3, 3, 3, 3, 3, 3};
  // A row added to the table without its index stops the test here, before the loop would read
  // past the end of the shorter array.
  ASSERT_EQ(std::size(expected_index), std::size(DRIVER_CASES));
  for (std::size_t i = 0; i < std::size(DRIVER_CASES); ++i) {
    SCOPED_TRACE(DRIVER_CASES[i].label);
    EXPECT_EQ(DRIVER_CASES[i].make().alternative().index(), expected_index[i]);
  }
}

// The static operation text is borrowed, not copied: the view points into the literal itself.
TEST(DriverError, IoBorrowsItsOperationAndKeepsItsSource) {
  // Kept as a pointer so that the test can compare addresses as well as characters.
  static constexpr const char* OPERATION = "replay configuration";
  const DriverError error = DriverError::io(OPERATION, OsError(ETIMEDOUT));
  const auto* io = std::get_if<DriverError::Io>(&error.alternative());
  // `get_if` gives null when another alternative is held, so the test must stop here before it
  // reads through the pointer.
  ASSERT_NE(io, nullptr);
  // The address is what proves the borrowing. A copy of the text would pass the next comparison
  // and fail this one. It also means that the text given to `io` has to outlive the error.
  EXPECT_EQ(io->operation.view().data(), OPERATION);
  EXPECT_EQ(io->operation.view(), "replay configuration");
  EXPECT_EQ(io->source.number(), ETIMEDOUT);
}

// Invalid and Timeout own their texts: changing or freeing the caller's buffer afterwards must not
// reach the error.
TEST(DriverError, InvalidAndTimeoutOwnACopyOfTheirText) {
  std::string text = "tile 17 is not attached to this device";
  DriverError invalid = DriverError::invalid(text);
  DriverError timeout = DriverError::timeout(text);
  PackageError package = PackageError::invalid(text);
  // Overwrites the characters in place before the buffer is given up, since the new text has the
  // same length. An error that had merely borrowed the text would now read a row of `#`, even
  // where freed memory still held its old bytes.
  text.assign(text.size(), '#');
  text.shrink_to_fit();
  text = {};

  // Invalid is read through its payload here, while the other two are read through their
  // renderings, which show the same text.
  const auto* invalid_text = std::get_if<DriverError::Invalid>(&invalid.alternative());
  ASSERT_NE(invalid_text, nullptr);
  EXPECT_EQ(invalid_text->text, "tile 17 is not attached to this device");
  EXPECT_EQ(rendered(timeout), R"(Timeout("tile 17 is not attached to this device"))");
  EXPECT_EQ(rendered(package), R"(Invalid("tile 17 is not attached to this device"))");
}

TEST(DriverError, PackageAndElfPayloadsCanBeReadBack) {
  // Two variants lie inside one another: the outer one holds a PackageError, which has
  // alternatives of its own. The test opens them in turn and checks each step before it reads on.
  const DriverError package = DriverError::package(PackageError::schema_enum(NotInSchema{41}));
  const auto* wrapped = std::get_if<DriverError::Package>(&package.alternative());
  ASSERT_NE(wrapped, nullptr);
  const auto* schema_enum = std::get_if<PackageError::SchemaEnum>(&wrapped->error.alternative());
  ASSERT_NE(schema_enum, nullptr);
  EXPECT_EQ(schema_enum->value.value, 41);

  static constexpr const char* MESSAGE = "section header out of range";
  const DriverError elf = DriverError::elf(ElfError{MESSAGE});
  const auto* reader = std::get_if<DriverError::Elf>(&elf.alternative());
  ASSERT_NE(reader, nullptr);
  // The ELF reader's message is borrowed like the operation text of Io: the same address, not just
  // equal characters.
  EXPECT_EQ(reader->error.message.view().data(), MESSAGE);
}

// Long texts, so that their buffers are on the heap and a double free or a use after a move shows
// under the sanitizers.
constexpr std::string_view LONG_TEXT =
    "a text well past any small-string buffer, so that it lives on the heap";

// Each alternative moved out of, then the moved-from value reused and destroyed.
TEST(DriverError, MovedFromErrorsCanBeAssignedAndDestroyed) {
  using Make = DriverError (*)();
  // Every alternative of DriverError is here, with heap-owning text wherever the alternative can
  // own one. Io and Elf borrow their texts and cover the moves that have no text to hand over.
  const Make makers[] = {
      [] { return DriverError::io("open device", OsError(ENOENT)); },
      [] { return DriverError::invalid(LONG_TEXT); },
      [] { return DriverError::timeout(LONG_TEXT); },
      [] {
        return DriverError::package(
            PackageError::capnp(CapnpError{CapnpErrorKind::failed(), std::string(LONG_TEXT)}));
      },
      [] { return DriverError::package(PackageError::invalid(LONG_TEXT)); },
      [] { return DriverError::elf(ElfError{"bad magic"}); },
  };
  for (const Make make : makers) {
    DriverError original = make();
    // Rendered before the first move, as the text that must survive each later one.
    const std::string expected = rendered(original);

    DriverError moved = std::move(original);
    EXPECT_EQ(rendered(moved), expected);

    original = DriverError::invalid(LONG_TEXT);  // assigning to a moved-from error
    EXPECT_EQ(rendered(original), "Invalid(\"" + std::string(LONG_TEXT) + "\")");

    // The target owns a heap text of its own, which the assignment has to release before or while
    // it takes over the other error.
    DriverError target = DriverError::timeout(LONG_TEXT);
    target = std::move(moved);  // replaces a heap-owning alternative
    EXPECT_EQ(rendered(target), expected);

    // Empties `target` as well; `moved` was emptied by the assignment above. The error itself now
    // lives in `other`, and the last comparison shows that assigning between the two emptied ones
    // did not touch it. All four are destroyed at the end of the round.
    DriverError other = std::move(target);
    // NOLINTNEXTLINE(bugprone-use-after-move): using the moved-from error is the point
    target = std::move(moved);  // a moved-from error assigned to a moved-from error
    EXPECT_EQ(rendered(other), expected);
  }
}

TEST(PackageError, MovedFromErrorsCanBeAssignedAndDestroyed) {
  PackageError original =
      PackageError::capnp(CapnpError{CapnpErrorKind::failed(), std::string(LONG_TEXT)});
  PackageError moved = std::move(original);
  original = PackageError::invalid(LONG_TEXT);
  // Two things at once: `moved` changes from Capnp to Invalid and has to release the text of its
  // old alternative, and `original` is moved out of for the second time.
  moved = std::move(original);
  EXPECT_EQ(rendered(moved), "Invalid(\"" + std::string(LONG_TEXT) + "\")");
  // A moved-from error takes an alternative that owns no text. Nothing of the earlier Invalid may
  // remain in the rendering.
  original = PackageError::utf8(Utf8Error{1, 1});
  EXPECT_EQ(rendered(original), "Utf8(Utf8Error { valid_prefix: 1, invalid_length: 1 })");
}

}  // namespace
