// The escapers of the machine-readable reports: every byte of a name or message comes out as valid
// JSON and XML text, and what is not UTF-8 (or, in XML, not an XML character) becomes U+FFFD.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include <zol_text/escape.hpp>

namespace zol_text {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string json(std::string_view text) {
  std::ostringstream out;
  write_json_string(out, text);
  return std::move(out).str();
}

std::string xml(std::string_view text) {
  std::ostringstream out;
  write_xml_text(out, text);
  return std::move(out).str();
}

std::string replacements(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += FFFD;
  }
  return text;
}

TEST(Escapers, WriteEveryByteAsValidJsonAndXml) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string json;  // without the quotes around it
    std::string xml;
  };
  const Case cases[] = {
      {"nothing", "", "", ""},
      {"plain text", "tests::frames 2048", "tests::frames 2048", "tests::frames 2048"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)", R"(a&quot;b\c)"},
      {"markup", "<&>'", "<&>'", "&lt;&amp;&gt;&apos;"},
      {"line breaks and tab", "a\nb\rc\td", R"(a\nb\rc\td)", "a&#10;b&#13;c&#9;d"},
      {"other controls", "\x01\x1F\x7F", R"(\u0001\u001f\u007f)", replacements(2) + "\x7F"},
      {"NUL", "a\0b"sv, R"(a\u0000b)", "a" + replacements(1) + "b"},
      {"two, three and four bytes", "é € 😀", "é € 😀", "é € 😀"},
      {"a byte that starts nothing", "a\xFF", "a" + replacements(1), "a" + replacements(1)},
      {"a lone continuation byte", "\x80z", replacements(1) + "z", replacements(1) + "z"},
      {"a sequence cut short", "\xE2\x82", replacements(2), replacements(2)},
      {"an overlong form", "\xC0\xAF\xE0\x80\x80", replacements(5), replacements(5)},
      {"a surrogate", "\xED\xA0\x80", replacements(3), replacements(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacements(4), replacements(4)},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // Well-formed UTF-8, but no XML characters: JSON holds them, XML must not.
      {"U+FFFE and U+FFFF",
       "a\xEF\xBF\xBE\xEF\xBF\xBF"
       "b",
       "a\xEF\xBF\xBE\xEF\xBF\xBF"
       "b",
       "a" + replacements(2) + "b"},
      {"U+FFFD and U+FDD0, which XML allows", "\xEF\xBF\xBD\xEF\xB7\x90",
       "\xEF\xBF\xBD\xEF\xB7\x90", "\xEF\xBF\xBD\xEF\xB7\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json(c.text), '"' + c.json + '"');
    EXPECT_EQ(xml(c.text), c.xml);
  }
}

}  // namespace
}  // namespace zol_text
