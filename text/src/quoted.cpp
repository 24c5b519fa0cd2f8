/*
 * Walks the text once, decoding a character at a time, and writes it between double quotes. Two
 * indices bound a run of characters that need no escape; when an escape is due, the pending run
 * goes out first, so the output keeps the text's order. Static texts take the same path.
 */
#include <zol_text/quoted.hpp>
#include <zol_text/unicode.hpp>
#include <zol_text/utf8.hpp>
#include <zol_text/write.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace zol_text {
namespace {

// Pads by at most one zero, so `min_digits` must be 1 or 2: for value 7 and two digits, to_chars
// gives "7", which moves to the second place behind a '0'.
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
    const std::optional<Utf8Sequence> decoded = decode_utf8(text.substr(position));
    if (!decoded) {
      flush_run();
      write_raw(out, "\\x");
      write_hex(out, static_cast<std::uint8_t>(text[position]), 2);
      // Skipping one byte, not the whole failed sequence, lets the next byte be judged afresh: E2
      // 82 at the end of the text becomes \xe2\x82, the second being a stray continuation byte.
      run_start = ++position;
      continue;
    }
    const std::string_view escape = short_escape(decoded->code_point);
    // The double quote and the backslash are printable, so a short escape has to be ruled out
    // before the printable test counts.
    if (escape.empty() && shows_as_itself(decoded->code_point)) {
      position += decoded->length;
      continue;
    }
    flush_run();
    if (!escape.empty()) {
      write_raw(out, escape);
    } else {
      write_raw(out, "\\u{");
      write_hex(out, static_cast<std::uint32_t>(decoded->code_point), 1);
      write_raw(out, "}");
    }
    position += decoded->length;
    run_start = position;
  }
  flush_run();
  return write_raw(out, "\"");
}

std::ostream& operator<<(std::ostream& out, StaticText text) { return out << Quoted{text.view()}; }

}  // namespace zol_text
