// Building blocks for diagnostic renderings: unformatted writes that allocate nothing.
//
// A rendering must read the same whatever the caller did to the stream, so names and numbers are
// written unformatted: the stream's width, base, fill and sign flags never apply.
//
//   zol_text::write_raw(out, "Retries(");
//   zol_text::write_decimal(out, count);
//   zol_text::write_raw(out, ")");
#pragma once

#include <charconv>
#include <concepts>
#include <ostream>
#include <string_view>

namespace zol_text {

// Writes the bytes of `text` as they are. Like any output operator it uses up the stream's width,
// without padding, so that the width does not fall to whatever the caller writes next. On a failed
// stream it does nothing.
inline std::ostream& write_raw(std::ostream& out, std::string_view text) {
  out.width(0);
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Writes `value` in decimal digits, with a leading '-' when negative and nothing else.
template <std::integral Integer>
std::ostream& write_decimal(std::ostream& out, Integer value) {
  // Enough for the 20 digits of a 64-bit value and a sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return write_raw(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Writes an alternative with one unnamed payload: its name, "(", the payload's rendering, ")".
template <class Payload>
std::ostream& write_alternative(std::ostream& out, std::string_view name, const Payload& payload) {
  write_raw(out, name);
  write_raw(out, "(");
  out << payload;
  return write_raw(out, ")");
}

}  // namespace zol_text
