// Escaping of arbitrary text (check names, failure messages) for machine-readable reports (JSON
// strings, XML text), and the project's quoting of a value echoed in a message, as one string. Text
// that is not valid UTF-8 is written with U+FFFD in place of each invalid byte, so that the reports
// stay valid whatever bytes a check puts in its message.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <zol_text/text_buffer.hpp>
#include <zol_text/utf8.hpp>

namespace zol_text {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Hands each character of `text` to `emit` (called with std::string_view pieces): as
// `escape(code_point)` gives it when that is not empty, else as it is; and U+FFFD for each byte
// that is not part of a well-formed UTF-8 sequence. Allocates nothing.
template <class Escape, class Emit>
void emit_escaped(std::string_view text, Escape escape, Emit& emit) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded) {
      emit(REPLACEMENT);
    } else if (const std::string_view escaped = escape(decoded->code_point); !escaped.empty()) {
      emit(escaped);
    } else {
      emit(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

// How `code_point` is written in a JSON string: its escape, or empty when it stands as itself.
// `room` holds a \u00XX escape.
constexpr std::string_view json_escape(char32_t code_point, std::array<char, 6>& room) noexcept {
  switch (code_point) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    default:
      if (code_point >= 0x20 && code_point != 0x7F) {
        return {};
      }
      constexpr std::string_view digits = "0123456789abcdef";
      room = {'\\', 'u', '0', '0', digits[(code_point >> 4) & 0xFU], digits[code_point & 0xFU]};
      return {room.data(), room.size()};
  }
}

// Hands `text` to `emit` (called with std::string_view pieces) as a JSON string, quotes included.
// Allocates nothing and calls nothing but `emit`, so that a signal handler can use it.
template <class Emit>
void emit_json_string(std::string_view text, Emit&& emit) {
  std::array<char, 6> room{};
  emit(std::string_view("\""));
  emit_escaped(
      text, [&](char32_t code_point) { return json_escape(code_point, room); }, emit);
  emit(std::string_view("\""));
}

// Appends `code_point`, a Unicode scalar value, to `out` in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Writes `text` as a JSON string, quotes included.
void write_json_string(std::ostream& out, std::string_view text);
void write_json_string(TextBuffer& out, std::string_view text);

// Writes `text` escaped for XML character data and attribute values. Characters that XML 1.0 does
// not allow (the C0 controls other than tab, line feed and carriage return, U+FFFE and U+FFFF) are
// written as U+FFFD, so the document stays well-formed.
void write_xml_text(std::ostream& out, std::string_view text);

// `text` as the project's quoting writes it (Quoted): between double quotes, every
// control character, escape sequence and invalid byte shown as a visible escape, on one line.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zol_text
