// The texts of the driver's refusals (its Invalid errors and the frame reader's faults), built
// from pieces out of line and cold: the paths that may refuse stay small, and every refusal
// renders its numbers the same way.
//
//   return std::unexpected(detail::invalid({"output of ", size, " bytes cannot hold ..."}));
//   detail::message({"flags ", hex32(flags), ", expected ", hex32(0)});  // "flags 0x08000000, ..."
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <zol_driver/driver_error.hpp>

namespace zol_driver::detail {

// A number written as "0x" and `digits` lower-case hexadecimal digits, leading zeros included.
struct Hex {
  std::uint32_t value;
  int digits;
};

// A 32-bit field as the frame texts show it: "0x" and eight digits.
[[nodiscard]] constexpr Hex hex32(std::uint32_t value) noexcept { return Hex{value, 8}; }

// A piece of a message: text as it is, an unsigned number in decimal, or a `Hex`.
class MessagePiece {
 public:
  MessagePiece(std::string_view text) noexcept : text_(text) {}        // NOLINT: implicit
  MessagePiece(const char* text) noexcept : text_(text) {}             // NOLINT: implicit
  MessagePiece(std::uint64_t number) noexcept : kind_(Kind::Decimal), number_(number) {}  // NOLINT
  MessagePiece(std::uint32_t number) noexcept : MessagePiece(std::uint64_t{number}) {}    // NOLINT
  MessagePiece(Hex number) noexcept                                    // NOLINT: implicit
      : kind_(Kind::Hex), number_(number.value), digits_(number.digits) {}

  // Appends this piece to `out`.
  void append_to(std::string& out) const;

 private:
  enum class Kind : std::uint8_t { Text, Decimal, Hex };
  Kind kind_ = Kind::Text;
  std::string_view text_;
  std::uint64_t number_ = 0;
  int digits_ = 0;
};

// The pieces one after another.
[[nodiscard, gnu::cold, gnu::noinline]] std::string message(
    std::initializer_list<MessagePiece> pieces);

// DriverError::invalid with that message.
[[nodiscard, gnu::cold, gnu::noinline]] DriverError invalid(
    std::initializer_list<MessagePiece> pieces);

}  // namespace zol_driver::detail
