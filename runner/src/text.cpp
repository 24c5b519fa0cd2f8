#include "text.hpp"

#include <ostream>

namespace zol_runner::detail {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;   // the bounds of the second byte rule out overlong forms,
  unsigned char high = 0xBF;  // surrogates and code points above U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Calls `ascii(c)` for each ASCII character and writes every valid longer sequence as it is.
template <class Ascii>
void write_escaped(std::ostream& out, std::string_view text, Ascii ascii) {
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text);
    if (length == 0) {
      out << REPLACEMENT;
      text.remove_prefix(1);
    } else if (length == 1) {
      ascii(text.front());
      text.remove_prefix(1);
    } else {
      out << text.substr(0, length);
      text.remove_prefix(length);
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
        out << "&#13;";
        break;
      case '\t':
        out << "&#9;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out << REPLACEMENT;
        } else {
          out << c;
        }
    }
  });
}

}  // namespace zol_runner::detail
