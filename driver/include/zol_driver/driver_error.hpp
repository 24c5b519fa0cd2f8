// The driver library's error type, `DriverError`.
//
// An operation that can fail returns `std::expected<T, DriverError>`. A `DriverError` is one of
// five alternatives, in this order: an operating-system failure tagged with the driver operation
// that got it, an invalid request, a timeout, a failure of the application package library, and a
// failure of the ELF object-file reader. It is a value: built by one factory per alternative, moved
// to the caller, released by its last holder, never copied or compared.
//
//   using zol_driver::DriverError;
//   auto error = DriverError::invalid("cannot frame empty tile image");
//   if (const auto* invalid = std::get_if<DriverError::Invalid>(&error.alternative())) {
//     use(invalid->text);
//   }
//   std::cerr << error;   // Invalid("cannot frame empty tile image")
//
//   return std::unexpected(DriverError::io("open device", zol_platform::OsError(errno)));
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <zol_package/package_error.hpp>
#include <zol_platform/errors.hpp>
#include <zol_text/quoted.hpp>

namespace zol_driver {

class [[nodiscard]] DriverError {
 public:
  // The operating system failed a driver operation.
  struct Io {
    zol_text::StaticText operation;  // the driver operation that failed, e.g. "open device"
    zol_platform::OsError source;    // what the operating system reported
  };
  // The request was invalid; the text says why.
  struct Invalid {
    std::string text;
  };
  // A time limit ran out; the text comes from the operation that timed out.
  struct Timeout {
    std::string text;
  };
  // The application package library failed.
  struct Package {
    zol_package::PackageError error;
  };
  // The ELF object-file reader failed.
  struct Elf {
    zol_platform::ElfError error;
  };

  // The alternatives, in their fixed order.
  using Alternative = std::variant<Io, Invalid, Timeout, Package, Elf>;

  // Borrows `operation`, static text that is never freed, and takes over `source`.
  static DriverError io(zol_text::StaticText operation, zol_platform::OsError source) noexcept {
    return DriverError(Io{operation, source});
  }

  // Store an owned copy of `text`, which may be any text, e.g. a literal or a built message.
  static DriverError invalid(std::string_view text) {
    return DriverError(Invalid{std::string(text)});
  }
  static DriverError timeout(std::string_view text) {
    return DriverError(Timeout{std::string(text)});
  }

  // Take over the wrapped error; neither allocates.
  static DriverError package(zol_package::PackageError error) noexcept {
    return DriverError(Package{std::move(error)});
  }
  static DriverError elf(zol_platform::ElfError error) noexcept { return DriverError(Elf{error}); }

  DriverError(DriverError&&) noexcept = default;
  DriverError& operator=(DriverError&&) noexcept = default;
  DriverError(const DriverError&) = delete;
  DriverError& operator=(const DriverError&) = delete;
  ~DriverError() = default;

  // The alternative held and its payload: `std::get_if<DriverError::Io>(&error.alternative())`.
  [[nodiscard]] const Alternative& alternative() const noexcept { return alternative_; }

 private:
  explicit DriverError(Alternative alternative) noexcept : alternative_(std::move(alternative)) {}

  Alternative alternative_;
};

// Writes the one-line rendering. `Io` shows its named fields,
//   Io { operation: "open device", source: OsError { number: 2, message: "No such file or ..." } }
// and every other alternative its name and its payload in parentheses:
//   Invalid("cannot frame empty tile image")   Timeout("no mark after 5 s")
//   Package(Invalid("no such entry"))           Elf(ElfError("bad magic"))
// Texts are quoted (zol_text::Quoted); a package error renders as its own `operator<<` does.
// Allocates nothing; stops at the first failure of `out`, which keeps its failed state.
std::ostream& operator<<(std::ostream& out, const DriverError& error);

}  // namespace zol_driver
