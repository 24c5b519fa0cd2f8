/*
 * Renders a DriverError as text: the stream operator visits the error's active alternative, and
 * overload resolution picks the matching render function, which writes the alternative's name and
 * contents to the caller's stream.
 */
#include <zol_driver/driver_error.hpp>

#include <zol_text/quoted.hpp>
#include <zol_text/write.hpp>

#include <ostream>
#include <string_view>
#include <type_traits>

namespace zol_driver {
namespace {

using zol_text::write_raw;

static_assert(!std::is_copy_constructible_v<DriverError> &&
              !std::is_copy_assignable_v<DriverError>);
// With moves that cannot throw, a std::expected holding this error can switch between value and
// error without ending up with neither.
static_assert(std::is_nothrow_move_constructible_v<DriverError> &&
              std::is_nothrow_move_assignable_v<DriverError>);

// One overload per alternative: a new alternative does not compile until it renders.
std::ostream& render(std::ostream& out, const DriverError::Io& io) {
  // Written piece by piece because two named fields are shown, where the other alternatives pass a
  // single value to write_alternative.
  write_raw(out, "Io { operation: ");
  out << io.operation;
  write_raw(out, ", source: ");
  out << io.source;
  return write_raw(out, " }");
}
std::ostream& render(std::ostream& out, const DriverError::Invalid& invalid) {
  return zol_text::write_alternative(out, "Invalid", zol_text::Quoted{invalid.text});
}
std::ostream& render(std::ostream& out, const DriverError::Timeout& timeout) {
  return zol_text::write_alternative(out, "Timeout", zol_text::Quoted{timeout.text});
}
std::ostream& render(std::ostream& out, const DriverError::Package& package) {
  return zol_text::write_alternative(out, "Package", package.error);
}
std::ostream& render(std::ostream& out, const DriverError::Elf& elf) {
  return zol_text::write_alternative(out, "Elf", elf.error);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DriverError& error) {
  // The explicit return type matters: a deduced one would drop the reference and try to copy the
  // stream, which does not compile.
  return std::visit(
      [&out](const auto& alternative) -> std::ostream& { return render(out, alternative); },
      error.alternative());
}

}  // namespace zol_driver
