/*
 * Renders a PackageError to a stream: the operator visits the alternative the error holds, and
 * overload resolution picks the render function that passes its label and payload to
 * write_alternative.
 */
#include <zol_package/package_error.hpp>

#include <zol_text/quoted.hpp>
#include <zol_text/write.hpp>

#include <ostream>
#include <type_traits>

namespace zol_package {
namespace {

// Errors are move-only: a change that makes the type copyable stops the build here.
static_assert(!std::is_copy_constructible_v<PackageError> &&
              !std::is_copy_assignable_v<PackageError>);
static_assert(std::is_nothrow_move_constructible_v<PackageError> &&
              std::is_nothrow_move_assignable_v<PackageError>);

// One overload per alternative: a new alternative does not compile until it renders.
std::ostream& render(std::ostream& out, const PackageError::Capnp& capnp) {
  return zol_text::write_alternative(out, "Capnp", capnp.error);
}
std::ostream& render(std::ostream& out, const PackageError::Io& io) {
  return zol_text::write_alternative(out, "Io", io.error);
}
std::ostream& render(std::ostream& out, const PackageError::Utf8& utf8) {
  return zol_text::write_alternative(out, "Utf8", utf8.error);
}
std::ostream& render(std::ostream& out, const PackageError::SchemaEnum& schema_enum) {
  return zol_text::write_alternative(out, "SchemaEnum", schema_enum.value);
}
std::ostream& render(std::ostream& out, const PackageError::Invalid& invalid) {
  // This payload goes through Quoted, while the other alternatives pass theirs on unchanged.
  return zol_text::write_alternative(out, "Invalid", zol_text::Quoted{invalid.text});
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  // The explicit return type matters: plain deduction would drop the reference and try to return a
  // std::ostream by value, which cannot be copied.
  return std::visit(
      [&out](const auto& alternative) -> std::ostream& { return render(out, alternative); },
      error.alternative());
}

}  // namespace zol_package
