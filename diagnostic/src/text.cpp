#include <zol_diagnostic/text.hpp>
#include <zol_diagnostic/unicode.hpp>
#include <zol_diagnostic/write.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace zol_diagnostic {
namespace {

// One step of UTF-8 decoding: the code point at the front of the input and how many bytes it took,
// or a length of 0 when the front byte does not begin a well-formed sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

std::uint8_t byte_at(std::string_view text, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(text[index]);
}

// The well-formed sequences of the Unicode Standard (table "Well-Formed UTF-8 Byte Sequences"):
// the ranges of the second byte are narrowed so that overlong forms, surrogates and values above
// U+10FFFF are all rejected here, never decoded.
Decoded decode(std::string_view text) noexcept {
  const std::uint8_t lead = byte_at(text, 0);
  if (lead < 0x80) {
    return {lead, 1};
  }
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
    return {};  // a continuation byte, C0, C1 or F5-FF
  }
  if (text.size() < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte_at(text, i);
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (next < low || next > high) {
      return {};
    }
    code_point = (code_point << 6) | (next & 0x3FU);
  }
  return {code_point, length};
}

std::ostream& write_hex(std::ostream& out, std::uint32_t value, int min_digits) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  if (end - digits < min_digits) {
    digits[1] = digits[0];
    digits[0] = '0';
    end = digits + min_digits;
  }
  return write_raw(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The two-character escape of a code point, or an empty view when it has none.
std::string_view short_escape(char32_t code_point) noexcept {
  switch (code_point) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\t':
      return "\\t";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\0':
      return "\\0";
    default:
      return {};
  }
}

bool shows_as_itself(char32_t code_point) noexcept {
  // Printable ASCII is by far the common case; it needs no table.
  if (code_point < 0x80) {
    return code_point >= 0x20 && code_point < 0x7F;
  }
  return is_printable(code_point) && !is_grapheme_extend(code_point);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Quoted quoted) {
  const std::string_view text = quoted.text;
  write_raw(out, "\"");
  // Characters that show as themselves are gathered into runs and written with one call.
  std::size_t run_start = 0;
  std::size_t position = 0;
  const auto flush_run = [&] { write_raw(out, text.substr(run_start, position - run_start)); };
  while (position < text.size() && out) {
    const Decoded decoded = decode(text.substr(position));
    if (decoded.length == 0) {
      flush_run();
      write_raw(out, "\\x");
      write_hex(out, byte_at(text, position), 2);
      run_start = ++position;
      continue;
    }
    const std::string_view escape = short_escape(decoded.code_point);
    if (escape.empty() && shows_as_itself(decoded.code_point)) {
      position += decoded.length;
      continue;
    }
    flush_run();
    if (!escape.empty()) {
      write_raw(out, escape);
    } else {
      write_raw(out, "\\u{");
      write_hex(out, static_cast<std::uint32_t>(decoded.code_point), 1);
      write_raw(out, "}");
    }
    position += decoded.length;
    run_start = position;
  }
  flush_run();
  return write_raw(out, "\"");
}

std::ostream& operator<<(std::ostream& out, StaticText text) { return out << Quoted{text.view()}; }

}  // namespace zol_diagnostic
