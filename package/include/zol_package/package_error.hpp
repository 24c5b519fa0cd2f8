// The application package library's error type, `PackageError`.
//
// A `PackageError` is one of five alternatives, in this order: a Cap'n Proto error, an
// operating-system error, a UTF-8 decoding error, an enumerant that the schema does not define, and
// an invalid request with an owned text saying why. It is a value: built by one factory per
// alternative, moved to whoever handles it, never copied or compared.
//
//   auto error = zol_package::PackageError::schema_enum(zol_platform::NotInSchema{7});
//   if (std::holds_alternative<zol_package::PackageError::SchemaEnum>(error.alternative())) ...
//   std::cerr << error;   // SchemaEnum(NotInSchema(7))
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <zol_platform/errors.hpp>

namespace zol_package {

class [[nodiscard]] PackageError {
 public:
  // The message library failed.
  struct Capnp {
    zol_platform::CapnpError error;
  };
  // The operating system failed.
  struct Io {
    zol_platform::OsError error;
  };
  // A text was not valid UTF-8.
  struct Utf8 {
    zol_platform::Utf8Error error;
  };
  // A message held an enumerant number that the schema does not define.
  struct SchemaEnum {
    zol_platform::NotInSchema value;
  };
  // The request was invalid; the text says why.
  struct Invalid {
    std::string text;
  };

  // The alternatives, in their fixed order.
  using Alternative = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  // The factories that take a platform value take it over; none allocates, the move of the Cap'n
  // Proto error's detail included.
  static PackageError capnp(zol_platform::CapnpError error) noexcept {
    return PackageError(Capnp{std::move(error)});
  }
  static PackageError io(zol_platform::OsError error) noexcept { return PackageError(Io{error}); }
  static PackageError utf8(zol_platform::Utf8Error error) noexcept {
    return PackageError(Utf8{error});
  }
  static PackageError schema_enum(zol_platform::NotInSchema value) noexcept {
    return PackageError(SchemaEnum{value});
  }

  // Stores an owned copy of `text`, which may be any text; the only allocation of this type.
  static PackageError invalid(std::string_view text) {
    return PackageError(Invalid{std::string(text)});
  }

  PackageError(PackageError&&) noexcept = default;
  PackageError& operator=(PackageError&&) noexcept = default;
  PackageError(const PackageError&) = delete;
  PackageError& operator=(const PackageError&) = delete;
  ~PackageError() = default;

  // The alternative held and its payload: `std::get_if<PackageError::Io>(&error.alternative())`.
  [[nodiscard]] const Alternative& alternative() const noexcept { return alternative_; }

 private:
  explicit PackageError(Alternative alternative) noexcept : alternative_(std::move(alternative)) {}

  Alternative alternative_;
};

// Writes the one-line rendering: the alternative's name and its payload in parentheses, e.g.
// `Capnp(CapnpError { kind: Failed, detail: "truncated" })`, `Io(OsError { number: 5, message:
// "Input/output error" })`, `Utf8(Utf8Error { valid_prefix: 3, invalid_length: 1 })`,
// `SchemaEnum(NotInSchema(7))`, `Invalid("no such entry")`. Texts are quoted
// (zol_text::Quoted). Allocates nothing; stops at the first failure of `out`, which keeps its
// failed state.
std::ostream& operator<<(std::ostream& out, const PackageError& error);

}  // namespace zol_package
