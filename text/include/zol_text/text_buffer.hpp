// Text gathered in memory for one write, with numbers rendered without an iostream's locale and
// state lookups.
//
//   zol_text::TextBuffer line;
//   line << "finished in " << zol_text::Fixed{seconds, 2} << "s\n";
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zol_text {

// Text gathered in memory for one write: appending a piece costs a copy, and a number is rendered
// with std::to_chars, without the locale and state lookups of an iostream. Clearing keeps the
// storage, so that a buffer reused for every burst of lines allocates only while it grows.
struct TextBuffer {
  std::string bytes;

  TextBuffer& operator<<(std::string_view piece) {
    bytes.append(piece);
    return *this;
  }
  TextBuffer& operator<<(const char* piece) { return *this << std::string_view(piece); }
  TextBuffer& operator<<(char character) {
    bytes.push_back(character);
    return *this;
  }
  TextBuffer& operator<<(std::size_t number);
  // As an ostream with its default settings writes it (six significant digits, "%g").
  TextBuffer& operator<<(double number);
};

// `value` with exactly `decimals` decimals, rounded as printf's "%.*f" rounds it.
struct Fixed {
  double value;
  int decimals;
};
TextBuffer& operator<<(TextBuffer& out, Fixed number);

}  // namespace zol_text
