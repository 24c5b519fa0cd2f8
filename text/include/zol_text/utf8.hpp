// UTF-8 decoding, one character at a time: the one decoder of the system, used by the text quoting
// and by every writer that must tell well-formed UTF-8 from other bytes.
//
//   std::string_view rest = text;
//   while (!rest.empty()) {
//     if (const auto decoded = zol_text::decode_utf8(rest)) {
//       use(decoded->code_point);
//       rest.remove_prefix(decoded->length);
//     } else {
//       use_byte(rest.front());   // not the start of a well-formed sequence
//       rest.remove_prefix(1);
//     }
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zol_text {

// A well-formed UTF-8 sequence: the code point it encodes and its length in bytes, 1 to 4.
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// Decodes the well-formed UTF-8 sequence at the front of `bytes`.
//
// Empty when `bytes` is empty or does not begin with a well-formed sequence, as the Unicode
// Standard defines them: a continuation byte (80-BF) in front, the bytes C0, C1 and F5-FF that
// never occur, a sequence cut short by the end of `bytes` or by a byte that is not a continuation,
// an overlong form, an encoded surrogate (U+D800-U+DFFF) and a value above U+10FFFF are all
// rejected. Allocates nothing.
[[nodiscard]] constexpr std::optional<Utf8Sequence> decode_utf8(std::string_view bytes) noexcept {
  if (bytes.empty()) {
    return std::nullopt;
  }
  const auto byte_at = [bytes](std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
  };
  const std::uint8_t lead = byte_at(0);
  if (lead < 0x80) {
    return Utf8Sequence{lead, 1};
  }
  // The ranges of the second byte are narrowed for some leads, so that overlong forms, surrogates
  // and values above U+10FFFF are rejected here, never decoded.
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    if (lead == 0xE0) {
      second_low = 0xA0;  // below: overlong
    } else if (lead == 0xED) {
      second_high = 0x9F;  // above: a surrogate
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    if (lead == 0xF0) {
      second_low = 0x90;  // below: overlong
    } else if (lead == 0xF4) {
      second_high = 0x8F;  // above: beyond U+10FFFF
    }
  } else {
    return std::nullopt;  // a continuation byte, C0, C1 or F5-FF
  }
  if (bytes.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte_at(i);
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (next < low || next > high) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (next & 0x3FU);
  }
  return Utf8Sequence{code_point, length};
}

}  // namespace zol_text
