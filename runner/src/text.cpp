/*
 * Escapes text for the JSON and XML reports in one pass over its UTF-8. A shared loop decodes one
 * sequence at a time, replaces invalid bytes and copies multi-byte characters unchanged, so the
 * two report writers differ only in the callback that handles ASCII. Quoting for messages takes a
 * separate path, through zol_text.
 */
#include "text.hpp"

#include <zol_text/quoted.hpp>
#include <zol_text/utf8.hpp>

#include <ostream>
#include <sstream>

namespace zol_runner::detail {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Calls `ascii(c)` for each ASCII character and writes every valid longer sequence as it is.
template <class Ascii>
void write_escaped(std::ostream& out, std::string_view text, Ascii ascii) {
  while (!text.empty()) {
    const auto decoded = zol_text::decode_utf8(text);
    if (!decoded) {
      out << REPLACEMENT;
      // Dropping a single byte lets decoding resume at the very next one: a cut-off "\xE2\x82"
      // before "A" gives two replacements, then "A".
      text.remove_prefix(1);
    } else if (decoded->length == 1) {
      ascii(text.front());
      text.remove_prefix(1);
    } else {
      out << text.substr(0, decoded->length);
      text.remove_prefix(decoded->length);
    }
  }
}

void write_hex4(std::ostream& out, unsigned value) {
  constexpr std::string_view digits = "0123456789abcdef";
  out << "\\u00" << digits[(value >> 4) & 0xFU] << digits[value & 0xFU];
}

}  // namespace

void write_json_string(std::ostream& out, std::string_view text) {
  out << '"';
  write_escaped(out, text, [&](char c) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        // JSON would accept a raw 0x7F; it is escaped here all the same.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          write_hex4(out, static_cast<unsigned char>(c));
        } else {
          out << c;
        }
    }
  });
  out << '"';
}

void write_xml_text(std::ostream& out, std::string_view text) {
  write_escaped(out, text, [&](char c) {
    switch (c) {
      case '&':
        out << "&amp;";
        break;
      case '<':
        out << "&lt;";
        break;
      case '>':
        out << "&gt;";
        break;
      case '"':
        out << "&quot;";
        break;
      case '\'':
        out << "&apos;";
        break;
      case '\n':
        out << "&#10;";  // kept as a reference so that attribute values keep their line breaks
        break;
      case '\r':
        // An XML parser reads a raw carriage return as a line feed; the reference preserves it.
        out << "&#13;";
        break;
      case '\t':
        out << "&#9;";
        break;
      default:
        // Tab and both line breaks were handled above; XML 1.0 forbids the remaining controls even
        // as references.
        if (static_cast<unsigned char>(c) < 0x20) {
          out << REPLACEMENT;
        } else {
          out << c;
        }
    }
  });
}

std::string quoted(std::string_view text) {
  std::ostringstream out;
  out << zol_text::Quoted{text};
  return std::move(out).str();
}

}  // namespace zol_runner::detail
