// The renderings of the stand-ins for the platform's error values.
#include <zol_platform/errors.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "rendered.hpp"

namespace {

using zol_platform::CapnpError;
using zol_platform::CapnpErrorKind;
using zol_platform::ElfError;
using zol_platform::NotInSchema;
using zol_platform::OsError;
using zol_platform::Utf8Error;
using zol_test::rendered;

// The message must be the platform's own, compared with what std::error_code says, never with a
// copy of libc's wording.
TEST(PlatformValues, OsErrorShowsItsNumberAndThePlatformsMessage) {
  // 0, 99999 and -1 stand beside real error numbers to show that one without a named error still
  // renders with its number and whatever message the platform gives.
  for (const int number : {ENOENT, EACCES, ETIMEDOUT, 0, 99999, -1}) {
    SCOPED_TRACE(number);
    const OsError error(number);
    EXPECT_EQ(error.code(), std::error_code(number, std::system_category()));
    EXPECT_EQ(rendered(error), "OsError { number: " + std::to_string(number) + ", message: \"" +
                                   std::system_category().message(number) + "\" }");
  }
}

TEST(PlatformValues, RenderTheirWholePayload) {
  struct Case {
    // Owns its text because rendered() returns a temporary that a view would outlive; the expected
    // side can be a view, since literals last for the whole program.
    std::string rendering;
    std::string_view expected;
  };
  // The largest unsigned values of 16, 32 and 64 bits (65535, 4294967295 and 18446744073709551615)
  // would come out wrong if a payload were narrowed or printed as signed. In the raw strings, \n
  // is a backslash followed by an n, so a real newline in the detail must be rendered escaped.
  const Case cases[] = {
      {rendered(CapnpErrorKind::failed()), "Failed"},
      {rendered(CapnpErrorKind::overloaded()), "Overloaded"},
      {rendered(CapnpErrorKind::disconnected()), "Disconnected"},
      {rendered(CapnpErrorKind::unimplemented()), "Unimplemented"},
      {rendered(CapnpErrorKind::message_too_large(4294967295)), "MessageTooLarge(4294967295)"},
      {rendered(CapnpErrorKind::too_many_segments(513)), "TooManySegments(513)"},
      {rendered(CapnpErrorKind::invalid_segment_id(0)), "InvalidSegmentId(0)"},
      {rendered(CapnpError{CapnpErrorKind::failed(), "truncated \"root\"\n"}),
       R"(CapnpError { kind: Failed, detail: "truncated \"root\"\n" })"},
      {rendered(CapnpError{CapnpErrorKind::invalid_segment_id(7), ""}),
       R"(CapnpError { kind: InvalidSegmentId(7), detail: "" })"},
      {rendered(Utf8Error{3, 1}), "Utf8Error { valid_prefix: 3, invalid_length: 1 }"},
      {rendered(Utf8Error{0, std::nullopt}),
       "Utf8Error { valid_prefix: 0, invalid_length: unknown }"},
      {rendered(Utf8Error{18446744073709551615U, 255}),
       "Utf8Error { valid_prefix: 18446744073709551615, invalid_length: 255 }"},
      {rendered(NotInSchema{0}), "NotInSchema(0)"},
      {rendered(NotInSchema{65535}), "NotInSchema(65535)"},
      {rendered(ElfError{"bad \"magic\""}), R"(ElfError("bad \"magic\""))"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(row.rendering, row.expected);
  }
}

// Numbers are decimal whatever the caller did to the stream, and the width pads nothing.
TEST(PlatformValues, IgnoreTheStreamsWidthAndFlags) {
  std::ostringstream out;
  // With the flags obeyed, 255 would print as ff. The width must also be cleared by the time the
  // value is written: a leftover 40 would pad the single space after it with 39 asterisks. It is
  // set again for the second value because the first has used it up.
  out << std::hex << std::showpos << std::setfill('*') << std::setw(40) << Utf8Error{255, 17} << ' '
      << std::setw(40) << NotInSchema{10};
  EXPECT_EQ(std::move(out).str(),
            "Utf8Error { valid_prefix: 255, invalid_length: 17 } NotInSchema(10)");
}

TEST(PlatformValues, OnlyTheValuedCapnpKindsCarryANumber) {
  EXPECT_EQ(CapnpErrorKind::failed().value(), std::nullopt);
  EXPECT_EQ(CapnpErrorKind::unimplemented().value(), std::nullopt);
  EXPECT_EQ(CapnpErrorKind::too_many_segments(9).value(), 9U);
  // A number of 0 is still a number: it must stay distinct from the nullopt of the kinds that
  // carry none.
  EXPECT_EQ(CapnpErrorKind::invalid_segment_id(0).value(), 0U);
  EXPECT_EQ(CapnpErrorKind::invalid_segment_id(0).tag(), CapnpErrorKind::Tag::InvalidSegmentId);
}

}  // namespace
