#include <zol_platform/errors.hpp>
#include <zol_text/quoted.hpp>
#include <zol_text/write.hpp>

#include <cstring>  // strerror_r
#include <ostream>
#include <string_view>
#include <utility>

namespace zol_platform {
namespace {

using zol_text::Quoted;
using zol_text::write_decimal;
using zol_text::write_raw;

// strerror_r comes in two forms: the GNU one returns the message, which may or may not be in the
// buffer, and the POSIX one returns a status and always fills the buffer.
[[maybe_unused]] const char* message_from(const char* message, const char* /*buffer*/) noexcept {
  return message;
}
[[maybe_unused]] const char* message_from(int status, const char* buffer) noexcept {
  return status == 0 ? buffer : "Unknown error";
}

std::string_view name(CapnpErrorKind::Tag tag) noexcept {
  using enum CapnpErrorKind::Tag;
  switch (tag) {
    case Failed:
      return "Failed";
    case Overloaded:
      return "Overloaded";
    case Disconnected:
      return "Disconnected";
    case Unimplemented:
      return "Unimplemented";
    case MessageTooLarge:
      return "MessageTooLarge";
    case TooManySegments:
      return "TooManySegments";
    case InvalidSegmentId:
      return "InvalidSegmentId";
  }
  std::unreachable();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, OsError error) {
  // The message is formatted here, into the stack, rather than by `code().message()`, which
  // would build a std::string; strerror_r writes the same text and is safe on any thread.
  char buffer[256];
  const char* message = message_from(strerror_r(error.number(), buffer, sizeof buffer), buffer);
  write_raw(out, "OsError { number: ");
  write_decimal(out, error.number());
  write_raw(out, ", message: ");
  out << Quoted{message};
  return write_raw(out, " }");
}

std::ostream& operator<<(std::ostream& out, CapnpErrorKind kind) {
  write_raw(out, name(kind.tag()));
  if (const auto value = kind.value()) {
    write_raw(out, "(");
    write_decimal(out, *value);
    write_raw(out, ")");
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const CapnpError& error) {
  write_raw(out, "CapnpError { kind: ");
  out << error.kind;
  write_raw(out, ", detail: ");
  out << Quoted{error.detail};
  return write_raw(out, " }");
}

std::ostream& operator<<(std::ostream& out, Utf8Error error) {
  write_raw(out, "Utf8Error { valid_prefix: ");
  write_decimal(out, error.valid_prefix);
  write_raw(out, ", invalid_length: ");
  if (error.invalid_length) {
    write_decimal(out, *error.invalid_length);
  } else {
    write_raw(out, "unknown");
  }
  return write_raw(out, " }");
}

std::ostream& operator<<(std::ostream& out, NotInSchema value) {
  write_raw(out, "NotInSchema(");
  write_decimal(out, value.value);
  return write_raw(out, ")");
}

std::ostream& operator<<(std::ostream& out, ElfError error) {
  write_raw(out, "ElfError(");
  out << error.message;
  return write_raw(out, ")");
}

}  // namespace zol_platform
