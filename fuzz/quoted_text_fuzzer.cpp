// Feeds arbitrary bytes to the text quoting and checks what every rendering promises:
//   - the output is valid UTF-8 and holds no control character, so it stays on one line;
//   - undoing the escapes gives back the input, byte for byte;
//   - nothing is escaped without need, and nothing that needs an escape is left bare.
// The decoder here (utf8_model.hpp) is written independently of the library's, from the code point
// ranges, so that both would have to be wrong in the same way for a fault to pass.
#include <zol_text/quoted.hpp>
#include <zol_text/unicode.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "utf8_model.hpp"

namespace {

using zol_test::append_utf8;
using zol_test::Character;
using zol_test::character_at;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "quoted text fuzzer: %s\ninput:  %zu bytes\noutput: %.*s\n", what,
               input.size(), static_cast<int>(output.size()), output.data());
  std::abort();
}

bool shows_as_itself(char32_t c) {
  return c != U'"' && c != U'\\' && zol_text::is_printable(c) && !zol_text::is_grapheme_extend(c);
}

std::optional<std::uint32_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint32_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint32_t>(c - 'a' + 10);
  }
  return std::nullopt;  // upper case is not in the escape grammar
}

// Undoes the quoting of `output`, checking its grammar on the way; fails on anything outside it.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one loop reads as the grammar does
std::string unquote(std::string_view input, std::string_view output) {
  if (output.size() < 2 || output.front() != '"' || output.back() != '"') {
    fail("not between double quotes", input, output);
  }
  std::string text;
  std::string_view rest = output.substr(1, output.size() - 2);
  while (!rest.empty()) {
    if (rest[0] != '\\') {
      const std::optional<Character> c = character_at(rest);
      if (!c) {
        fail("output is not valid UTF-8", input, output);
      }
      if (!shows_as_itself(c->code_point)) {
        fail("a character that needs an escape is written bare", input, output);
      }
      text.append(rest.substr(0, c->length));
      rest.remove_prefix(c->length);
      continue;
    }
    if (rest.size() < 2) {
      fail("a backslash ends the text", input, output);
    }
    const char kind = rest[1];
    rest.remove_prefix(2);
    switch (kind) {
      case '"':
        text += '"';
        continue;
      case '\\':
        text += '\\';
        continue;
      case 't':
        text += '\t';
        continue;
      case 'n':
        text += '\n';
        continue;
      case 'r':
        text += '\r';
        continue;
      case '0':
        text += '\0';
        continue;
      case 'x': {
        const auto high = rest.size() >= 2 ? hex_digit(rest[0]) : std::nullopt;
        const auto low = rest.size() >= 2 ? hex_digit(rest[1]) : std::nullopt;
        if (!high || !low) {
          fail("\\x without two lower-case hex digits", input, output);
        }
        // The byte must really begin no well-formed character where it stood in the input.
        if (character_at(input.substr(std::min(text.size(), input.size())))) {
          fail("a byte of a well-formed character is escaped as \\x", input, output);
        }
        text += static_cast<char>(*high << 4 | *low);
        rest.remove_prefix(2);
        continue;
      }
      case 'u': {
        const std::size_t close = rest.find('}');
        if (rest.empty() || rest[0] != '{' || close == std::string_view::npos || close < 2 ||
            close > 7 || rest[1] == '0') {
          fail("\\u not followed by {hex digits without leading zeros}", input, output);
        }
        char32_t code_point = 0;
        for (std::size_t i = 1; i < close; ++i) {
          const auto digit = hex_digit(rest[i]);
          if (!digit) {
            fail("\\u{...} holds something other than lower-case hex digits", input, output);
          }
          code_point = code_point << 4 | *digit;
        }
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
          fail("\\u{...} names no Unicode scalar value", input, output);
        }
        if (shows_as_itself(code_point) || code_point == U'"' || code_point == U'\\' ||
            code_point == U'\t' || code_point == U'\n' || code_point == U'\r') {
          fail("\\u{...} escapes a character that has a shorter form", input, output);
        }
        append_utf8(text, code_point);
        rest.remove_prefix(close + 1);
        continue;
      }
      default:
        fail("unknown escape", input, output);
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  out << zol_text::Quoted{input};
  const std::string output = out.str();
  if (!out) {
    fail("the stream failed", input, output);
  }
  if (unquote(input, output) != input) {
    fail("undoing the escapes does not give back the input", input, output);
  }
  return 0;
}
