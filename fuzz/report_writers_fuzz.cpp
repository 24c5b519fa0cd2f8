// Feeds arbitrary bytes as the program's name, check names and messages to the JSON and JUnit
// writers (report/json.hpp, report/junit.hpp), and reads what they wrote back with real parsers:
// libxml2 for the JUnit file, and a strict JSON parser (RFC 8259: no trailing commas, no unknown
// escapes, no raw control characters, no lone surrogates, only valid UTF-8) for each JSON line.
// Every text read back must be the one that went in, with U+FFFD for each byte that is not UTF-8
// and, in XML, for each character XML does not allow.
//
// The input is a list of fields, each a length byte and that many bytes: the program's name, then
// for each check a kind byte, its name and its message.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zol_runner/check.hpp>

#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/tally.hpp"
#include "utf8_model.hpp"

namespace {

using zol_runner::CheckDescriptor;
using zol_runner::detail::JsonWriter;
using zol_runner::detail::JunitWriter;
using zol_runner::detail::Outcome;
using zol_runner::detail::Verdict;
using zol_test::character_at;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "report writers fuzzer: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// `text` with U+FFFD for each byte outside a well-formed UTF-8 sequence, and, when `xml`, for each
// character that XML 1.0 does not allow.
std::string expected(std::string_view text, bool xml) {
  std::string result;
  while (!text.empty()) {
    const auto c = character_at(text);
    if (!c) {
      result += REPLACEMENT;
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = c->code_point;
    const bool allowed = !xml || cp == U'\t' || cp == U'\n' || cp == U'\r' ||
                         (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                         (cp >= 0x10000 && cp <= 0x10FFFF);
    result += allowed ? text.substr(0, c->length) : REPLACEMENT;
    text.remove_prefix(c->length);
  }
  return result;
}

// A parsed JSON value; numbers, booleans and null keep their text.
struct Json {
  enum class Kind : unsigned char { Literal, String, Array, Object } kind = Kind::Literal;
  std::string text;
  std::vector<Json> items;        // of an array, or the values of an object's members
  std::vector<std::string> keys;  // of an object's members, in the order of `items`

  // The member named `name`, which must be there once.
  [[nodiscard]] const Json& at(std::string_view name) const {
    const Json* found = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == name) {
        if (found != nullptr) {
          fail("a member appears twice", name);
        }
        found = &items[i];
      }
    }
    if (found == nullptr) {
      fail("a member is missing", name);
    }
    return *found;
  }

  [[nodiscard]] bool has(std::string_view name) const {
    return std::ranges::find(keys, name) != keys.end();
  }
};

Json make_json(Json::Kind kind, std::string text = {}) {
  Json json;
  json.kind = kind;
  json.text = std::move(text);
  return json;
}

// RFC 8259, strictly. Every method returns nothing on a text outside the grammar.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : rest_(text) {}

  std::optional<Json> document() {
    skip_space();
    auto parsed = value(0);
    skip_space();
    if (!rest_.empty()) {
      return std::nullopt;
    }
    return parsed;
  }

 private:
  void skip_space() {
    while (!rest_.empty() &&
           (rest_[0] == ' ' || rest_[0] == '\t' || rest_[0] == '\n' || rest_[0] == '\r')) {
      rest_.remove_prefix(1);
    }
  }

  bool take(char c) {
    if (rest_.empty() || rest_[0] != c) {
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  std::optional<Json> value(int depth) {
    if (depth > 32 || rest_.empty()) {
      return std::nullopt;
    }
    switch (rest_[0]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        auto text = string();
        if (!text) {
          return std::nullopt;
        }
        return make_json(Json::Kind::String, std::move(*text));
      }
      default:
        return literal();
    }
  }

  // A '{' or '[' list: nothing, or items separated by commas (a trailing one is refused), then
  // `close`. `item` reads one item into `json`, false when it cannot.
  template <class Item>
  std::optional<Json> list(Json json, char close, Item item) {
    rest_.remove_prefix(1);  // the opening bracket
    skip_space();
    if (take(close)) {
      return json;
    }
    do {
      skip_space();
      if (!item(json)) {
        return std::nullopt;
      }
      skip_space();
    } while (take(','));
    return take(close) ? std::optional(std::move(json)) : std::nullopt;
  }

  std::optional<Json> object(int depth) {
    return list(make_json(Json::Kind::Object), '}', [&](Json& json) {
      auto key = string();
      skip_space();
      if (!key || !take(':')) {
        return false;
      }
      skip_space();
      auto member = value(depth + 1);
      if (!member) {
        return false;
      }
      json.keys.push_back(std::move(*key));
      json.items.push_back(std::move(*member));
      return true;
    });
  }

  std::optional<Json> array(int depth) {
    return list(make_json(Json::Kind::Array), ']', [&](Json& json) {
      auto item = value(depth + 1);
      if (item) {
        json.items.push_back(std::move(*item));
      }
      return item.has_value();
    });
  }

  // true, false, null or a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<Json> literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (rest_.starts_with(word)) {
        rest_.remove_prefix(word.size());
        return make_json(Json::Kind::Literal, std::string(word));
      }
    }
    const std::string_view start = rest_;
    const auto digits = [&] {
      std::size_t count = 0;
      for (; !rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9'; ++count) {
        rest_.remove_prefix(1);
      }
      return count;
    };
    take('-');
    if (take('0')) {
      if (!rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9') {
        return std::nullopt;
      }
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (take('.') && digits() == 0) {
      return std::nullopt;
    }
    if (take('e') || take('E')) {
      if (!take('+')) {
        take('-');
      }
      if (digits() == 0) {
        return std::nullopt;
      }
    }
    return make_json(Json::Kind::Literal,
                     std::string(start.substr(0, start.size() - rest_.size())));
  }

  std::optional<std::uint32_t> hex4() {
    if (rest_.size() < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = rest_[0];
      rest_.remove_prefix(1);
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value << 4U | digit;
    }
    return value;
  }

  // After the backslash and the 'u': a scalar value, from a surrogate pair where it takes one.
  std::optional<char32_t> unicode_escape() {
    const auto first = hex4();
    if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) {
      return std::nullopt;  // a low surrogate alone
    }
    if (*first < 0xD800 || *first > 0xDBFF) {
      return static_cast<char32_t>(*first);
    }
    if (!take('\\') || !take('u')) {
      return std::nullopt;  // a high surrogate alone
    }
    const auto second = hex4();
    if (!second || *second < 0xDC00 || *second > 0xDFFF) {
      return std::nullopt;
    }
    return static_cast<char32_t>(0x10000 + ((*first - 0xD800) << 10U) + (*second - 0xDC00));
  }

  // NOLINTNEXTLINE(readability-function-cognitive-complexity): one loop reads as the grammar does
  std::optional<std::string> string() {
    if (!take('"')) {
      return std::nullopt;
    }
    std::string text;
    while (true) {
      if (rest_.empty()) {
        return std::nullopt;
      }
      const auto byte = static_cast<unsigned char>(rest_[0]);
      if (byte == '"') {
        rest_.remove_prefix(1);
        return text;
      }
      if (byte < 0x20) {
        return std::nullopt;  // a raw control character
      }
      if (byte != '\\') {
        const auto c = character_at(rest_);
        if (!c) {
          return std::nullopt;  // not UTF-8
        }
        text += rest_.substr(0, c->length);
        rest_.remove_prefix(c->length);
        continue;
      }
      rest_.remove_prefix(1);
      if (rest_.empty()) {
        return std::nullopt;
      }
      const char kind = rest_[0];
      rest_.remove_prefix(1);
      constexpr std::string_view SHORT = "\"\\/bfnrt";
      constexpr std::string_view MEANS = "\"\\/\b\f\n\r\t";
      if (const std::size_t at = SHORT.find(kind); at != std::string_view::npos) {
        text += MEANS[at];
      } else if (kind == 'u') {
        const auto code_point = unicode_escape();
        if (!code_point) {
          return std::nullopt;
        }
        zol_test::append_utf8(text, *code_point);
      } else {
        return std::nullopt;
      }
    }
  }

  std::string_view rest_;
};

// The parser's own strictness, checked once: a lax parser would let the writer's faults through.
void check_parser() {
  constexpr std::string_view REFUSED[] = {
      R"({"a":1,})", R"([1,])",          R"("\x")", "\"\x01\"",    R"("\ud800")", R"("\udc00x")",
      "\"\xff\"",    R"({"a" 1})",       "01",      "1.",          "-",           R"("\u12")",
      R"({"a":1}x)", "\"\xed\xa0\x80\"", R"('a')",  R"("\U0041")",
  };
  for (const std::string_view text : REFUSED) {
    if (JsonParser(text).document()) {
      fail("the JSON parser takes what it must refuse", text);
    }
  }
  const auto accepted =
      JsonParser(R"( {"a":[1,-0.5e+3,true,null],"b":"\ud83d\ude00\u0000\/"} )").document();
  if (!accepted || accepted->at("b").text != std::string_view("\xF0\x9F\x98\x80\0/", 6)) {
    fail("the JSON parser refuses or misreads valid JSON", "");
  }
}

struct Input {
  std::string_view program;
  std::vector<CheckDescriptor> checks;
  std::vector<std::string_view> messages;
  std::vector<unsigned char> kinds;  // 0 passed, 1 failed, 2 flaky, 3 ignored
};

Input read_input(std::string_view data) {
  const auto field = [&] {
    if (data.empty()) {
      return std::string_view();
    }
    const auto length = static_cast<unsigned char>(data[0]);
    data.remove_prefix(1);
    const std::string_view text = data.substr(0, length);
    data.remove_prefix(text.size());
    return text;
  };
  Input input;
  input.program = field();
  while (!data.empty() && input.checks.size() < 16) {
    const auto kind = static_cast<unsigned char>(static_cast<unsigned char>(data[0]) % 4);
    data.remove_prefix(1);
    const std::string_view name = field();
    const std::string_view message = field();
    CheckDescriptor check{.name = name, .function = {}};
    if (kind == 3) {
      check.ignored = true;
      if (!message.empty()) {
        check.ignore_message = message;
      }
    }
    input.checks.push_back(check);
    input.messages.push_back(message);
    input.kinds.push_back(kind);
  }
  return input;
}

void check_json_text(const Json& json, std::string_view went_in, const char* what) {
  if (json.kind != Json::Kind::String || json.text != expected(went_in, false)) {
    fail(what, json.text);
  }
}

// The `line`-th JSON line of check `i` (its start, then its result; only a result when ignored)
// carries its name and messages as they went in.
void check_json_event(const Input& input, std::size_t i, std::size_t line, const Json& event,
                      const std::string& report) {
  check_json_text(event.at("name"), input.checks[i].name, "a name came back changed");
  const bool ignored = input.kinds[i] == 3;
  if (line == 0 && !ignored) {
    return;  // its start
  }
  if (input.kinds[i] == 1 || input.kinds[i] == 2) {
    const Json& failures = event.at("failures");
    if (failures.kind != Json::Kind::Array || failures.items.size() != 1) {
      fail("the failures are not one", input.messages[i]);
    }
    check_json_text(failures.items[0], input.messages[i], "a failure came back changed");
  }
  if (input.kinds[i] == 1 || (ignored && input.checks[i].ignore_message)) {
    check_json_text(event.at("message"), input.messages[i], "a message came back changed");
  } else if (event.has("message")) {
    fail("a message where none went in", report);
  }
}

// Each line one JSON object, and a line per event of each check, in table order.
void check_json(const Input& input, const std::string& report) {
  std::vector<Json> events;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    auto event = JsonParser(line).document();
    if (!event || event->kind != Json::Kind::Object) {
      fail("a line is not a JSON object", line);
    }
    events.push_back(std::move(*event));
  }
  std::size_t next = 1;  // after the run's start
  for (std::size_t i = 0; i < input.checks.size(); ++i) {
    for (std::size_t line = 0; line < (input.kinds[i] == 3 ? 1U : 2U); ++line, ++next) {
      if (next >= events.size()) {
        fail("a check's line is missing", input.checks[i].name);
      }
      check_json_event(input, i, line, events[next], report);
    }
  }
  if (next + 1 != events.size()) {
    fail("the JSON report has other lines than the run's", report);
  }
}

// The attribute `name` of `node`, which must be there.
std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) {
    fail("an attribute is missing", name);
  }
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string content(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text(value != nullptr ? reinterpret_cast<const char*>(value) : "");
  xmlFree(value);
  return text;
}

void check_xml_text(const std::string& came_back, std::string_view went_in, const char* what) {
  if (came_back != expected(went_in, true)) {
    fail(what, came_back);
  }
}

std::vector<xmlNode*> elements(xmlNode* parent) {
  std::vector<xmlNode*> children;
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      children.push_back(child);
    }
  }
  return children;
}

void silent(void*, const char*, ...) {}

// A well-formed document whose names and messages are those that went in, in table order.
void check_xml(const Input& input, const std::string& report) {
  xmlDoc* document = xmlReadMemory(report.data(), static_cast<int>(report.size()), "report.xml",
                                   nullptr, XML_PARSE_NONET);
  if (document == nullptr) {
    fail("the JUnit report is not well-formed XML", report);
  }
  xmlNode* root = xmlDocGetRootElement(document);
  check_xml_text(attribute(root, "name"), input.program, "the program's name came back changed");
  const std::vector<xmlNode*> suites = elements(root);
  if (suites.size() != 1) {
    fail("not one test suite", report);
  }
  const std::vector<xmlNode*> cases = elements(suites[0]);
  if (cases.size() != input.checks.size()) {
    fail("not a test case per check", report);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string_view name = input.checks[i].name;
    check_xml_text(attribute(cases[i], "name"), name, "a name came back changed");
    const std::size_t scope = name.rfind("::");
    check_xml_text(attribute(cases[i], "classname"),
                   scope == std::string_view::npos ? input.program : name.substr(0, scope),
                   "a class name came back changed");
    const std::vector<xmlNode*> details = elements(cases[i]);
    if (details.size() != (input.kinds[i] == 0 ? 0U : 1U)) {
      fail("a test case has the wrong elements", report);
    }
    if (input.kinds[i] == 3) {
      check_xml_text(attribute(details[0], "message"),
                     input.checks[i].ignore_message.value_or("ignored"),
                     "a skipped message came back changed");
    } else if (input.kinds[i] != 0) {
      const std::string_view message = input.messages[i];
      check_xml_text(attribute(details[0], "message"), message,
                     "a failure's message came back changed");
      check_xml_text(content(details[0]), message, "a failure came back changed");
    }
  }
  xmlFreeDoc(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, &silent);
    check_parser();
    return true;
  }();
  (void)quiet;
  const Input input = read_input(std::string_view(reinterpret_cast<const char*>(data), size));

  // Each event counted, then handed to both writers, as a report does.
  zol_runner::detail::Tally tally;
  JsonWriter json({.program = input.program, .format = zol_runner::detail::Format::Json});
  JunitWriter junit(input.program);
  zol_text::TextBuffer out;
  const auto report = [&](const auto& event) {
    json.write(out, tally, event);
    junit.write(out, tally, event);
  };
  report(zol_runner::detail::RunStarted{input.checks.size()});
  for (std::size_t i = 0; i < input.checks.size(); ++i) {
    const CheckDescriptor& check = input.checks[i];
    if (input.kinds[i] == 3) {
      tally.add_ignored();
      report(zol_runner::detail::CheckIgnored{i, check});
      continue;
    }
    const zol_runner::detail::RunnableCheck copy(check, i);
    report(zol_runner::detail::CheckStarted{copy});
    Outcome outcome;
    if (input.kinds[i] != 0) {
      outcome.verdict = input.kinds[i] == 1 ? Verdict::Failed : Verdict::Flaky;
      outcome.failures.push_back({.kind = zol_runner::detail::FailureKind::Assertion,
                                  .message = std::string(input.messages[i]),
                                  .location = {}});
      outcome.attempts = outcome.verdict == Verdict::Flaky ? 2 : 1;
    }
    tally.add(outcome.verdict);
    report(zol_runner::detail::CheckFinished{i, copy, outcome});
  }
  report(zol_runner::detail::RunFinished{0, std::chrono::milliseconds(1)});
  check_json(input, out.bytes);
  check_xml(input, std::string(junit.document()));
  return 0;
}
