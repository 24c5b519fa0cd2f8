// Texts in diagnostic renderings: the one text quoting of the system, and static texts.
//
// Every text inside a diagnostic rendering, owned or static, is written by `Quoted`: between double
// quotes, with escapes that keep the rendering on one line and make every character visible.
//
//   out << zol_text::Quoted{"say \"hi\"\n"};   // writes "say \"hi\"\n" with the backslashes
//
//   constexpr zol_text::StaticText OPERATION = "open device";   // only static storage fits
//   out << OPERATION;                                                // writes "open device"
#pragma once

#include <iosfwd>
#include <string_view>

namespace zol_text {

// A text to be written quoted; it borrows `text` for the duration of the output statement.
//
// The text is read as UTF-8 and written between double quotes (") as follows:
//   - a double quote and a backslash each get a backslash before them: \" and \\;
//   - tab, line feed, carriage return and NUL are written as \t, \n, \r and \0;
//   - a combining mark (Unicode Grapheme_Extend) and any code point that is not printable (see
//     `is_printable` in unicode.hpp: the controls, DEL, format characters, separators other than
//     U+0020, surrogates, private use and unassigned code points) are written as \u{...}, the code
//     point in lower-case hexadecimal without leading zeros, e.g. \u{301} or \u{7f};
//   - every other character, the single quote and printable non-ASCII characters included, is
//     written as itself;
//   - each byte that is not part of a well-formed UTF-8 sequence (a stray continuation byte, a
//     truncated sequence, an overlong form, an encoded surrogate, a value above U+10FFFF, the
//     bytes F5-FF) is written as \x and two lower-case hexadecimal digits, e.g. \xff.
//
// So the output is always valid UTF-8 and holds no line break, and undoing the escapes gives back
// the exact bytes of the text: \xNN only ever stands for a raw byte and \u{...} only for a
// well-formed character.
struct Quoted {
  std::string_view text;
};

// Writes `quoted` by the rules above, straight to `out`, allocating nothing; ignores the stream's
// width and formatting flags. Stops at the first failure of `out`, which keeps its failed state.
std::ostream& operator<<(std::ostream& out, Quoted quoted);

// A view of text that lives for the whole program, such as a string literal: the name of an
// operation or a fixed message that a value carries without owning it. It borrows and never frees.
// Its constructors run at compile time, so a text in automatic or dynamic storage does not compile.
class StaticText {
 public:
  // From a NUL-terminated literal or static array; the NUL is not part of the text.
  consteval StaticText(const char* text) noexcept : text_(text) {}  // NOLINT: implicit on purpose

  // From a view of static storage, e.g. a `constexpr std::string_view` at namespace scope.
  consteval StaticText(std::string_view text) noexcept : text_(text) {}  // NOLINT: implicit

  // The text.
  [[nodiscard]] constexpr std::string_view view() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// Writes the text quoted, as `Quoted` does.
std::ostream& operator<<(std::ostream& out, StaticText text);

}  // namespace zol_text
