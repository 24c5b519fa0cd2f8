// The text layer: the quoting, its character classes, the UTF-8 decoder and the unformatted writes.
#include <zol_text/quoted.hpp>
#include <zol_text/unicode.hpp>
#include <zol_text/utf8.hpp>
#include <zol_text/write.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "rendered.hpp"

namespace {

using namespace std::string_view_literals;
using zol_test::rendered;
using zol_text::decode_utf8;
using zol_text::Quoted;
using zol_text::StaticText;

struct QuotingCase {
  std::string_view label;
  std::string_view text;
  std::string_view quoted;
};

// Expected forms are written from the quoting rules, one behaviour per row.
constexpr QuotingCase QUOTING_CASES[] = {
    {"empty", "", R"("")"},
    {"plain ASCII", "cannot frame empty tile image", R"("cannot frame empty tile image")"},
    {"double quote", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(C:\tmp)", R"("C:\\tmp")"},
    {"escape-like text stays distinguishable", R"(\x41\u{41})", R"("\\x41\\u{41}")"},
    {"tab", "a\tb", R"("a\tb")"},
    {"line feed", "a\nb", R"("a\nb")"},
    {"carriage return", "a\rb", R"("a\rb")"},
    {"NUL, also before a digit", "a\0001"sv, R"("a\01")"},  // octal escape: NUL, then '1'
    {"other C0 controls", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
    {"DEL", "\x7f", R"("\u{7f}")"},
    {"C1 control", "\u0085", R"("\u{85}")"},
    {"single quote", "it's", R"("it's")"},
    {"accented letters", "na\u00efve caf\u00e9", "\"na\u00efve caf\u00e9\""},
    {"CJK letters", "\u4e2d\u6587", "\"\u4e2d\u6587\""},
    {"emoji", "\U0001f600", "\"\U0001f600\""},
    {"combining mark alone", "\u0301", R"("\u{301}")"},
    {"combining mark after a letter", "e\u0301", R"("e\u{301}")"},
    {"spacing mark that does not extend", "\u0915\u0903", "\"\u0915\u0903\""},
    {"emoji with a skin tone, not a combining mark", "\U0001f44d\U0001f3fd",
     "\"\U0001f44d\U0001f3fd\""},
    {"zero width joiner", "a\u200db", R"("a\u{200d}b")"},
    {"byte order mark", "\ufeff", R"("\u{feff}")"},
    {"no-break space", "1\u00a0km", R"("1\u{a0}km")"},
    {"line separator", "a\u2028b", R"("a\u{2028}b")"},
    {"private use", "\ue000", R"("\u{e000}")"},
    {"unassigned", "\u0378", R"("\u{378}")"},
    {"largest code point, a noncharacter", "\U0010ffff", R"("\u{10ffff}")"},
    {"lone continuation byte", "\x80", R"("\x80")"},
    {"truncated sequence, then an ASCII a", "\xe2\x82\x61", R"("\xe2\x82a")"},
    {"truncated sequence at the end", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
    {"overlong three-byte NUL", "\xe0\x80\x80", R"("\xe0\x80\x80")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"bytes never in UTF-8", "\xf5\xff", R"("\xf5\xff")"},
    {"invalid byte between characters", "\u00e9\xff\u00e9", "\"\u00e9\\xff\u00e9\""},
    {"single hex digit is padded", "\x05\x85", R"("\u{5}\x85")"},
};

TEST(Quoted, WritesEachCharacterByTheQuotingRules) {
  for (const QuotingCase& row : QUOTING_CASES) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(rendered(Quoted{row.text}), row.quoted);
  }
}

// A static text is a text too: it must go through the same quoting, not be written raw.
TEST(Quoted, StaticTextIsQuotedTheSameWay) {
  static constexpr StaticText TEXT = "tab\there";
  EXPECT_EQ(rendered(TEXT), R"("tab\there")");
  EXPECT_EQ(TEXT.view(), "tab\there");
}

// The stream's formatting state belongs to the caller; a rendering must read the same regardless,
// and the width must not linger to pad the caller's next output (the ' ' here).
TEST(Writes, IgnoreTheStreamsWidthAndFlags) {
  std::ostringstream out;
  out << std::hex << std::showpos << std::uppercase << std::setfill('*') << std::setw(40)
      << Quoted{"a\x01"} << ' ';
  out.width(40);
  zol_text::write_decimal(out, 255);
  out << ' ';
  zol_text::write_decimal(out, -17);
  EXPECT_EQ(out.width(), 0);  // used up, as by any output operator, so it cannot pad what follows
  EXPECT_EQ(std::move(out).str(), R"("a\u{1}" 255 -17)");
}

struct DecodeCase {
  std::string_view label;
  std::string_view bytes;
  std::optional<char32_t> code_point;  // empty: not a well-formed sequence
  std::size_t length;
};

// The first and last value of each sequence length, and each way a sequence can be ill-formed on
// either side of its boundary. Bytes after the first sequence are never part of it.
constexpr DecodeCase DECODE_CASES[] = {
    {"empty", "", std::nullopt, 0},
    {"NUL", "\0"sv, U'\0', 1},
    {"last one-byte", "\x7f", 0x7F, 1},
    {"only the first of several characters", "ab", U'a', 1},
    {"lone continuation, lowest", "\x80", std::nullopt, 0},
    {"lone continuation, highest", "\xbf", std::nullopt, 0},
    {"C0, an overlong lead", "\xc0\x80", std::nullopt, 0},
    {"C1, an overlong lead", "\xc1\xbf", std::nullopt, 0},
    {"first two-byte", "\xc2\x80", 0x80, 2},
    {"last two-byte", "\xdf\xbf", 0x7FF, 2},
    {"two-byte then an invalid byte", "\xc3\xa9\xff", 0xE9, 2},
    {"two-byte cut short", "\xc2", std::nullopt, 0},
    {"two-byte with ASCII second", "\xc2\x41", std::nullopt, 0},
    {"two-byte with a lead second", "\xc2\xc2\x80", std::nullopt, 0},
    {"overlong three-byte", "\xe0\x9f\xbf", std::nullopt, 0},
    {"first three-byte", "\xe0\xa0\x80", 0x800, 3},
    {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
    {"first surrogate", "\xed\xa0\x80", std::nullopt, 0},
    {"last surrogate", "\xed\xbf\xbf", std::nullopt, 0},
    {"first after the surrogates", "\xee\x80\x80", 0xE000, 3},
    {"last three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
    {"three-byte cut short", "\xe2\x82", std::nullopt, 0},
    {"three-byte with ASCII third", "\xe2\x82\x61", std::nullopt, 0},
    {"overlong four-byte", "\xf0\x8f\xbf\xbf", std::nullopt, 0},
    {"first four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
    {"largest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
    {"just above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 0},
    {"four-byte cut short", "\xf0\x9f\x98", std::nullopt, 0},
    {"four-byte with a bad fourth", "\xf0\x9f\x98\xc0", std::nullopt, 0},
    {"F5, a lead never used", "\xf5\x80\x80\x80", std::nullopt, 0},
    {"FF", "\xff", std::nullopt, 0},
};

TEST(DecodeUtf8, AcceptsExactlyTheWellFormedSequences) {
  for (const DecodeCase& row : DECODE_CASES) {
    SCOPED_TRACE(row.label);
    const auto decoded = decode_utf8(row.bytes);
    EXPECT_EQ(decoded ? std::optional(decoded->code_point) : std::nullopt, row.code_point);
    EXPECT_EQ(decoded ? decoded->length : 0, row.length);
  }
}

// Callers may decode at compile time.
static_assert(decode_utf8("\xe2\x82\xac")->code_point == U'\u20ac');

struct ClassCase {
  char32_t code_point;
  bool printable;
  bool grapheme_extend;
  std::string_view what;
};

// From the Unicode Character Database's descriptions of each code point, and the printable set as
// documented: general category L, M, N, P or S, or U+0020.
constexpr ClassCase CLASS_CASES[] = {
    {U' ', true, false, "SPACE"},
    {U'~', true, false, "TILDE, the last printable ASCII"},
    {0x7F, false, false, "DELETE (Cc)"},
    {0xA0, false, false, "NO-BREAK SPACE (Zs)"},
    {0xAD, false, false, "SOFT HYPHEN (Cf)"},
    {0x300, true, true, "COMBINING GRAVE ACCENT, first of its block (Mn)"},
    {0x36F, true, true, "COMBINING LATIN SMALL LETTER X, last of the block (Mn)"},
    {0x370, true, false, "GREEK CAPITAL LETTER HETA, just after the block (Lu)"},
    {0x20DD, true, true, "COMBINING ENCLOSING CIRCLE (Me)"},
    {0x903, true, false, "DEVANAGARI SIGN VISARGA (Mc)"},
    {0x9BE, true, true, "BENGALI VOWEL SIGN AA (Mc, Other_Grapheme_Extend)"},
    {0x200C, false, true, "ZERO WIDTH NON-JOINER (Cf, Other_Grapheme_Extend)"},
    {0x200D, false, false, "ZERO WIDTH JOINER (Cf)"},
    {0x2029, false, false, "PARAGRAPH SEPARATOR (Zp)"},
    {0x3000, false, false, "IDEOGRAPHIC SPACE (Zs)"},
    {0x4E00, true, false, "first CJK unified ideograph (Lo, a range in UnicodeData.txt)"},
    {0x9FFF, true, false, "last CJK unified ideograph of the block"},
    {0xAC00, true, false, "first Hangul syllable (Lo, a range)"},
    {0xD800, false, false, "first high surrogate (Cs)"},
    {0xDFFF, false, false, "last low surrogate (Cs)"},
    {0xE000, false, false, "first private use (Co)"},
    {0xFF9E, true, true, "HALFWIDTH KATAKANA VOICED SOUND MARK (Lm, Other_Grapheme_Extend)"},
    {0xFFFD, true, false, "REPLACEMENT CHARACTER (So)"},
    {0xFFFF, false, false, "a noncharacter (Cn)"},
    {0x1F600, true, false, "GRINNING FACE (So)"},
    {0x1F3FB, true, false, "EMOJI MODIFIER FITZPATRICK TYPE-1-2 (Sk, Grapheme_Base)"},
    {0xE0020, false, true, "TAG SPACE (Cf, Other_Grapheme_Extend)"},
    {0xE01EF, true, true, "VARIATION SELECTOR-256, the last Grapheme_Extend (Mn)"},
    {0x10FFFF, false, false, "the largest code point, a noncharacter"},
    {0x110000, false, false, "beyond Unicode"},
};

TEST(Unicode, ClassifiesCodePointsAsTheDatabaseSays) {
  for (const ClassCase& row : CLASS_CASES) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(zol_text::is_printable(row.code_point), row.printable);
    EXPECT_EQ(zol_text::is_grapheme_extend(row.code_point), row.grapheme_extend);
  }
}

// The quoting takes a shortcut for ASCII; the table must agree with it, or the two would drift.
TEST(Unicode, AsciiPrintablesAreExactlySpaceToTilde) {
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(zol_text::is_printable(c), c >= 0x20 && c <= 0x7E) << std::hex << +c;
    EXPECT_FALSE(zol_text::is_grapheme_extend(c)) << std::hex << +c;
  }
}

TEST(Unicode, NamesTheDatabaseVersion) { EXPECT_EQ(zol_text::unicode_version(), "15.0.0"); }

}  // namespace
