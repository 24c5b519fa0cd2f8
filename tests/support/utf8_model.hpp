// UTF-8 decoded and encoded from the code point ranges, written apart from the library's decoder so
// that a fuzz target checking the library with it would need both wrong in the same way to pass a
// fault.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zol_test {

// A decoded character and the number of bytes it took.
struct Character {
  char32_t code_point;
  std::size_t length;
};

// The well-formed UTF-8 character at the front of `bytes`, if there is one: decoded by its length,
// then rejected when overlong, a surrogate or beyond U+10FFFF.
inline std::optional<Character> character_at(std::string_view bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) {
    return Character{lead, 1};
  }
  // By the count of leading one bits: the length, the lead's payload bits, and the smallest code
  // point that needs this length (anything below is an overlong form).
  struct Form {
    unsigned char mask;
    unsigned char marker;
    std::size_t length;
    char32_t smallest;
  };
  constexpr Form FORMS[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& candidate : FORMS) {
    if ((lead & candidate.mask) == candidate.marker) {
      form = &candidate;
    }
  }
  if (form == nullptr) {
    return std::nullopt;
  }
  const std::size_t length = form->length;
  char32_t code_point = lead & static_cast<unsigned char>(~form->mask);
  if (bytes.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0U) != 0x80) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (next & 0x3FU);
  }
  if (code_point < form->smallest || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Character{code_point, length};
}

// Appends `c`, a Unicode scalar value, to `out` in UTF-8.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace zol_test
