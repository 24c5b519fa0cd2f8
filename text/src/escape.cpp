/*
 * Splits text into UTF-8 characters with emit_escaped and hands each piece to a small lambda that
 * writes it to a stream or appends it to a buffer. JSON and XML supply different escape functions
 * to the same walk, so invalid bytes come out alike in both. The string form of the project's
 * quoting instead renders through Quoted into a string stream.
 */
#include <zol_text/escape.hpp>

#include <zol_text/quoted.hpp>
#include <zol_text/write.hpp>

#include <ostream>
#include <sstream>

namespace zol_text {

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    // The high bits go in the lead byte and six bits in each later one: U+00E9 gives 0xC0 | 3 =
    // 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

void write_json_string(std::ostream& out, std::string_view text) {
  emit_json_string(text, [&](std::string_view piece) { write_raw(out, piece); });
}

void write_json_string(TextBuffer& out, std::string_view text) {
  emit_json_string(text, [&](std::string_view piece) { out.bytes.append(piece); });
}

namespace {

// How `code_point` is written in XML character data and attribute values: its escape, or empty
// when it stands as itself.
std::string_view xml_escape(char32_t code_point) noexcept {
  switch (code_point) {
    case U'&':
      return "&amp;";
    case U'<':
      return "&lt;";
    case U'>':
      return "&gt;";
    case U'"':
      return "&quot;";
    case U'\'':
      return "&apos;";
    case U'\n':
      return "&#10;";  // kept as a reference so that attribute values keep their line breaks
    case U'\r':
      return "&#13;";
    case U'\t':
      return "&#9;";
    case U'\uFFFE':
    case U'\uFFFF':
      return REPLACEMENT;  // no XML characters
    default:
      // Tab, line feed and carriage return were taken by the cases above, so this test catches
      // only the other C0 controls; an empty view tells emit_escaped to copy the character's own
      // bytes.
      return code_point < 0x20 ? REPLACEMENT : std::string_view();
  }
}

}  // namespace

void write_xml_text(std::ostream& out, std::string_view text) {
  const auto emit = [&](std::string_view piece) { write_raw(out, piece); };
  emit_escaped(text, &xml_escape, emit);
}

std::string quoted(std::string_view text) {
  std::ostringstream out;
  out << Quoted{text};
  return std::move(out).str();
}

}  // namespace zol_text
