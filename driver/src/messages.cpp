/*
 * Renders refusal texts by appending each piece in turn to one string, which `invalid` then wraps
 * in a DriverError.
 */
#include "messages.hpp"

#include <charconv>

namespace zol_driver::detail {

void MessagePiece::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out += text_;
      return;
    case Kind::Decimal: {
      // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
      // out of room.
      char digits[20];
      const auto end = std::to_chars(digits, digits + sizeof digits, number_).ptr;
      out.append(digits, end);
      return;
    }
    case Kind::Hex: {
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, number_, 16).ptr;
      const auto length = static_cast<int>(end - digits);
      out += "0x";
      // to_chars drops leading zeros: 0x08000000 gives seven digits, so a width of 8 adds one
      // zero. A number longer than its width is kept whole.
      out.append(static_cast<std::size_t>(digits_ > length ? digits_ - length : 0), '0');
      out.append(digits, end);
      return;
    }
  }
}

std::string message(std::initializer_list<MessagePiece> pieces) {
  std::string text;
  for (const MessagePiece& piece : pieces) {
    piece.append_to(text);
  }
  return text;
}

DriverError invalid(std::initializer_list<MessagePiece> pieces) {
  return DriverError::invalid(message(pieces));
}

}  // namespace zol_driver::detail
