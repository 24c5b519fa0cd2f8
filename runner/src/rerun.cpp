#include "rerun.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <zol_text/escape.hpp>

namespace zol_runner::detail {
namespace {

// A report larger than this is no report this runner wrote; it also bounds what standard input,
// which may never end (< /dev/zero), can make the runner read.
constexpr std::size_t MAX_REPORT_BYTES = std::size_t{256} * 1024 * 1024;

std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    const auto digit = c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// One JSON text, RFC 8259. Only the string members of an object are kept: the report's fields
// that matter here (type, event, name) are strings, and every other value is only checked.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : rest_(text) {}

  // Arrays and objects nested deeper than this, the line's object included, are not read: the
  // reader recurses into each, and a report of a run nests a few.
  static constexpr int MAX_DEPTH = 64;

  // The object's string members; nothing when the text is not one JSON object.
  std::optional<std::unordered_map<std::string, std::string>> object() {
    std::unordered_map<std::string, std::string> members;
    skip_space();
    if (!members_of(&members, 1)) {
      return std::nullopt;
    }
    skip_space();
    return rest_.empty() ? std::optional(std::move(members)) : std::nullopt;
  }

  // The text of a JSON string at the start of `text`, quotes included, decoded.
  static std::optional<std::string> decode_string(std::string_view text) {
    JsonReader reader(text);
    auto decoded = reader.string();
    return reader.rest_.empty() ? decoded : std::nullopt;
  }

  // Whether `object` stopped at arrays and objects nested deeper than MAX_DEPTH.
  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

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

  bool take_word(std::string_view word) {
    if (!rest_.starts_with(word)) {
      return false;
    }
    rest_.remove_prefix(word.size());
    return true;
  }

  // "{...}", the `depth`-th of the arrays and objects it is in; its string members go to
  // `members` when given.
  bool members_of(std::unordered_map<std::string, std::string>* members, int depth) {
    if (!take('{')) {
      return false;
    }
    skip_space();
    if (take('}')) {
      return true;
    }
    do {
      skip_space();
      auto key = string();
      skip_space();
      if (!key || !take(':')) {
        return false;
      }
      skip_space();
      if (!rest_.empty() && rest_[0] == '"') {
        auto text = string();
        if (!text) {
          return false;
        }
        if (members != nullptr) {
          (*members)[std::move(*key)] = std::move(*text);
        }
      } else if (!value(depth)) {
        return false;
      }
      skip_space();
    } while (take(','));
    return take('}');
  }

  // A value inside `depth` arrays and objects.
  bool value(int depth) {
    if (rest_.empty()) {
      return false;
    }
    if ((rest_[0] == '{' || rest_[0] == '[') && depth == MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    switch (rest_[0]) {
      case '{':
        return members_of(nullptr, depth + 1);
      case '[':
        rest_.remove_prefix(1);
        skip_space();
        if (take(']')) {
          return true;
        }
        do {
          skip_space();
          if (!value(depth + 1)) {
            return false;
          }
          skip_space();
        } while (take(','));
        return take(']');
      case '"':
        return string().has_value();
      case 't':
        return take_word("true");
      case 'f':
        return take_word("false");
      case 'n':
        return take_word("null");
      default:
        return number();
    }
  }

  bool number() {
    take('-');
    const std::size_t digits = rest_.find_first_not_of("0123456789");
    const std::size_t integer = digits == std::string_view::npos ? rest_.size() : digits;
    if (integer == 0 || (integer > 1 && rest_[0] == '0')) {
      return false;
    }
    rest_.remove_prefix(integer);
    if (take('.') && !digits_follow()) {
      return false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) {
        take('-');
      }
      return digits_follow();
    }
    return true;
  }

  bool digits_follow() {
    const std::size_t end = rest_.find_first_not_of("0123456789");
    const std::size_t count = end == std::string_view::npos ? rest_.size() : end;
    rest_.remove_prefix(count);
    return count > 0;
  }

  std::optional<char32_t> hex4() {
    if (rest_.size() < 4) {
      return std::nullopt;
    }
    const auto value = parse_hex(rest_.substr(0, 4));
    rest_.remove_prefix(4);
    return value;
  }

  std::optional<std::string> string() {
    if (!take('"')) {
      return std::nullopt;
    }
    std::string text;
    while (!rest_.empty()) {
      const char c = rest_[0];
      rest_.remove_prefix(1);
      if (c == '"') {
        return text;
      }
      if (static_cast<unsigned char>(c) < 0x20 || (c == '\\' && !escape(text))) {
        return std::nullopt;
      }
      if (c != '\\') {
        text += c;
      }
    }
    return std::nullopt;
  }

  // The escape after a backslash, appended to `text`; false when it is none of JSON's.
  bool escape(std::string& text) {
    if (rest_.empty()) {
      return false;
    }
    const char escaped = rest_[0];
    rest_.remove_prefix(1);
    constexpr std::string_view simple = "\"\\/bfnrt";
    constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    if (const std::size_t at = simple.find(escaped); at != std::string_view::npos) {
      text += meant[at];
      return true;
    }
    if (escaped != 'u') {
      return false;
    }
    auto code_point = hex4();
    if (!code_point || (*code_point >= 0xDC00 && *code_point <= 0xDFFF)) {
      return false;
    }
    if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
      const auto low = take_word("\\u") ? hex4() : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {
        return false;
      }
      code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    zol_text::append_utf8(text, *code_point);
    return true;
  }

  std::string_view rest_;
  bool too_deep_ = false;
};

// The last result of each named check, in the order the names first appear.
class Results {
 public:
  void set(std::string name, bool failed) {
    const auto [entry, added] = failed_.try_emplace(name, failed);
    entry->second = failed;
    if (added) {
      order_.push_back(std::move(name));
    }
  }

  [[nodiscard]] EarlierRun into(EarlierRun::Shape shape, bool whole) && {
    EarlierRun run{.shape = shape, .failed = {}, .done = {}, .whole = whole};
    for (std::string& name : order_) {
      (failed_.at(name) ? run.failed : run.done).push_back(std::move(name));
    }
    return run;
  }

 private:
  std::unordered_map<std::string, bool> failed_;
  std::vector<std::string> order_;
};

std::expected<EarlierRun, std::string> read_json_report(std::string_view text) {
  Results results;
  bool started = false;
  bool ended = false;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;
    }
    JsonReader reader(line);
    auto members = reader.object();
    if (!members && reader.too_deep()) {
      return std::unexpected("line " + std::to_string(number) +
                             " nests arrays and objects deeper than " +
                             std::to_string(JsonReader::MAX_DEPTH) +
                             ", more than the runner reads");
    }
    if (!members) {
      return std::unexpected("line " + std::to_string(number) + " is not a JSON object");
    }
    const std::string& type = (*members)["type"];
    const std::string& event = (*members)["event"];
    if (!started) {
      if (type != "suite" || event != "started") {
        return std::unexpected(std::string("it is not the JSON report of a run: its first line is "
                                           "not the run's start"));
      }
      started = true;
      continue;
    }
    if (type == "suite") {
      ended = true;  // the summary, which a run that died never writes
      continue;
    }
    const auto name = members->find("name");
    if (type != "test" || name == members->end()) {
      return std::unexpected("line " + std::to_string(number) + " is not an event of a check");
    }
    if (event == "slow") {
      continue;
    }
    // "started" stays failed unless a result follows: the check was running when the run died.
    results.set(name->second, event != "ok" && event != "flaky" && event != "ignored");
  }
  if (!started) {
    return std::unexpected(std::string("it is empty"));
  }
  return std::move(results).into(EarlierRun::Shape::Json, ended);
}

// XML character data or an attribute value, its references replaced.
std::optional<std::string> decode_xml(std::string_view text) {
  std::string decoded;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    decoded += text.substr(0, amp);
    if (amp == std::string_view::npos) {
      break;
    }
    const std::size_t semicolon = text.find(';', amp);
    if (semicolon == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view entity = text.substr(amp + 1, semicolon - amp - 1);
    constexpr std::pair<std::string_view, char> NAMED[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    bool named = false;
    for (const auto& [word, c] : NAMED) {
      if (entity == word) {
        decoded += c;
        named = true;
      }
    }
    if (!named) {
      std::optional<std::uint32_t> code_point;
      if (entity.starts_with("#x")) {
        code_point = parse_hex(entity.substr(2));
      } else if (entity.starts_with('#') && entity.size() > 1 && entity.size() <= 8 &&
                 entity.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        code_point = static_cast<std::uint32_t>(std::stoul(std::string(entity.substr(1))));
      }
      if (!code_point || *code_point == 0 || *code_point > 0x10FFFF ||
          (*code_point >= 0xD800 && *code_point <= 0xDFFF)) {
        return std::nullopt;
      }
      zol_text::append_utf8(decoded, *code_point);
    }
    text.remove_prefix(semicolon + 1);
  }
  return decoded;
}

// The elements of a JUnit document, read as far as a report needs: tags, their attributes and
// their nesting. Declarations, comments, processing instructions and CDATA are passed over.
class JUnitReader {
 public:
  explicit JUnitReader(std::string_view text) : text_(text) {}

  std::expected<EarlierRun, std::string> read() {
    while (true) {
      const std::size_t open = text_.find('<', at_);
      if (open == std::string_view::npos) {
        break;
      }
      at_ = open;
      if (auto stepped = step(); !stepped) {
        return std::unexpected(std::move(stepped).error());
      }
    }
    if (!root_seen_ || !open_.empty()) {
      return std::unexpected(std::string("it is not whole XML: it ends inside an element"));
    }
    return std::move(results_).into(EarlierRun::Shape::JUnit, true);
  }

 private:
  [[nodiscard]] std::string where() const {
    return "at byte " + std::to_string(tag_ + 1);
  }

  std::unexpected<std::string> malformed() const {
    return std::unexpected("it is not well-formed XML " + where());
  }

  bool skip_past(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) {
      return false;
    }
    at_ = found + end.size();
    return true;
  }

  std::string_view name() {
    const std::size_t end = text_.find_first_of(" \t\r\n/>=<\"'", at_);
    const std::string_view taken =
        text_.substr(at_, (end == std::string_view::npos ? text_.size() : end) - at_);
    at_ += taken.size();
    return taken;
  }

  void skip_space() {
    const std::size_t end = text_.find_first_not_of(" \t\r\n", at_);
    at_ = end == std::string_view::npos ? text_.size() : end;
  }

  std::expected<void, std::string> step() {
    tag_ = at_;
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with("<?")) {
      return skip_past("?>") ? std::expected<void, std::string>() : malformed();
    }
    if (rest.starts_with("<!--")) {
      return skip_past("-->") ? std::expected<void, std::string>() : malformed();
    }
    if (rest.starts_with("<![CDATA[")) {
      return skip_past("]]>") ? std::expected<void, std::string>() : malformed();
    }
    if (rest.starts_with("<!")) {
      return skip_past(">") ? std::expected<void, std::string>() : malformed();
    }
    if (rest.starts_with("</")) {
      at_ += 2;
      const std::string_view closed = name();
      skip_space();
      if (open_.empty() || open_.back() != closed || !skip_past(">")) {
        return malformed();
      }
      open_.pop_back();
      if (closed == "testcase") {
        end_case();
      }
      return {};
    }
    return start_tag();
  }

  std::expected<void, std::string> start_tag() {
    ++at_;
    const std::string_view element = name();
    if (element.empty() || (root_seen_ && open_.empty())) {
      return malformed();
    }
    std::unordered_map<std::string_view, std::string> attributes;
    while (true) {
      skip_space();
      if (at_ >= text_.size()) {
        return malformed();
      }
      if (text_[at_] == '>' || text_.substr(at_).starts_with("/>")) {
        break;
      }
      if (!attribute(attributes)) {
        return malformed();
      }
    }
    const bool empty = text_[at_] == '/';
    at_ += empty ? 2 : 1;
    if (!root_seen_ && element != "testsuites" && element != "testsuite") {
      return std::unexpected("it is not a JUnit report: its root element is <" +
                             std::string(element) + ">");
    }
    root_seen_ = true;
    if (auto opened = open_element(element, attributes); !opened) {
      return opened;
    }
    if (empty) {
      if (element == "testcase") {
        end_case();
      }
    } else {
      open_.push_back(element);
    }
    return {};
  }

  // One `name="value"` of a tag, added to `attributes`; false when it is not well-formed.
  bool attribute(std::unordered_map<std::string_view, std::string>& attributes) {
    const std::string_view key = name();
    skip_space();
    if (key.empty() || at_ >= text_.size() || text_[at_] != '=') {
      return false;
    }
    ++at_;
    skip_space();
    const char quote = at_ < text_.size() ? text_[at_] : '\0';
    const std::size_t end =
        quote == '"' || quote == '\'' ? text_.find(quote, at_ + 1) : std::string_view::npos;
    if (end == std::string_view::npos) {
      return false;
    }
    auto value = decode_xml(text_.substr(at_ + 1, end - at_ - 1));
    if (!value) {
      return false;
    }
    attributes[key] = std::move(*value);
    at_ = end + 1;
    return true;
  }

  std::expected<void, std::string> open_element(
      std::string_view element, std::unordered_map<std::string_view, std::string>& attributes) {
    if (element == "testcase") {
      const auto name = attributes.find("name");
      if (case_ || name == attributes.end()) {
        return std::unexpected("a testcase has no name " + where());
      }
      case_ = Case{.name = std::move(name->second), .failed = false};
    } else if (case_ && (element == "failure" || element == "error")) {
      case_->failed = true;
    } else if (case_ && element == "skipped") {
      // Checks that fail-fast kept from running are skipped with this reason; ignored ones are not.
      case_->failed = case_->failed || attributes["message"].starts_with("not run");
    }
    return {};
  }

  void end_case() {
    if (case_) {
      results_.set(std::move(case_->name), case_->failed);
      case_.reset();
    }
  }

  struct Case {
    std::string name;
    bool failed;
  };

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t tag_ = 0;                 // where the tag being read starts
  std::vector<std::string_view> open_;  // the elements open at `at_`, outermost first
  bool root_seen_ = false;
  std::optional<Case> case_;
  Results results_;
};

// `name` as a report of `shape` writes it and a reader reads it back.
std::string as_reported(std::string_view name, EarlierRun::Shape shape) {
  std::ostringstream written;
  if (shape == EarlierRun::Shape::Json) {
    zol_text::write_json_string(written, name);
    return JsonReader::decode_string(written.view()).value_or(std::string());
  }
  zol_text::write_xml_text(written, name);
  return decode_xml(written.view()).value_or(std::string());
}

// "a FIFO": what a file that is not a regular file or a directory is, for a refusal.
std::string file_kind(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "a file of an unknown kind";
}

// All that `fd` holds, up to the size no report reaches; the error says why it cannot be read.
std::expected<std::string, std::string> read_whole(int fd) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(std::generic_category().message(errno));
    }
    if (got == 0) {
      return text;
    }
    if (text.size() + static_cast<std::size_t>(got) > MAX_REPORT_BYTES) {
      return std::unexpected(std::string("it is larger than 256 MiB"));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::expected<EarlierRun, std::string> read_earlier_run(std::string_view text) {
  // A UTF-8 byte order mark, which some editors and tools put first. The JUnit reader passes over
  // it as over any text before the first tag, so the byte offsets it names stay the file's.
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  const std::string_view body =
      text.starts_with(BYTE_ORDER_MARK) ? text.substr(BYTE_ORDER_MARK.size()) : text;
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return std::unexpected(std::string("it is empty"));
  }
  if (body[first] == '{') {
    return read_json_report(body);
  }
  if (body[first] == '<') {
    return JUnitReader(text).read();
  }
  return std::unexpected(std::string("it is neither a JSON nor a JUnit report"));
}

std::expected<EarlierRun, std::string> read_earlier_run_file(std::string_view path) {
  const auto os_error = [](int error) {
    return std::unexpected(std::generic_category().message(error));
  };
  int fd = STDIN_FILENO;
  if (path != "-") {
    // Opened without waiting for a writer, which a FIFO would do in the open itself.
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      return os_error(errno);
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    if (!S_ISREG(status.st_mode)) {
      ::close(fd);
      // Standard input under another name, such as /dev/stdin, is read as standard input.
      struct stat input{};
      if (::fstat(STDIN_FILENO, &input) != 0 || input.st_dev != status.st_dev ||
          input.st_ino != status.st_ino) {
        return S_ISDIR(status.st_mode) ? os_error(EISDIR)
                                       : std::unexpected("it is " + file_kind(status.st_mode) +
                                                         ", not a regular file or standard input");
      }
      fd = STDIN_FILENO;
    }
  }
  auto text = read_whole(fd);
  if (fd != STDIN_FILENO) {
    ::close(fd);
  }
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  return read_earlier_run(*text);
}

std::expected<void, std::string> narrow_to_earlier_run(
    Selection& selection, std::span<const CheckDescriptor* const> table,
    const EarlierRun& earlier) {
  std::unordered_set<std::string> names;
  for (const CheckDescriptor* check : table) {
    names.insert(as_reported(check->name, earlier.shape));
  }
  for (const std::string& failed : earlier.failed) {
    if (!names.contains(failed)) {
      return std::unexpected("it names " + zol_text::quoted(failed) +
                             ", which is not a check of this program");
    }
  }
  const std::unordered_set<std::string> failed(earlier.failed.begin(), earlier.failed.end());
  const std::unordered_set<std::string> done(earlier.done.begin(), earlier.done.end());
  std::vector<std::size_t> kept;
  for (const std::size_t position : selection.positions) {
    const std::string name = as_reported(table[position]->name, earlier.shape);
    if (failed.contains(name) || (!earlier.whole && !done.contains(name))) {
      kept.push_back(position);
    }
  }
  selection.filtered_out += selection.positions.size() - kept.size();
  selection.positions = std::move(kept);
  return {};
}

}  // namespace zol_runner::detail
