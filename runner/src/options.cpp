#include "options.hpp"

#include <charconv>
#include <system_error>

namespace zol_runner::detail {

std::expected<std::size_t, std::string> parse_thread_count(std::string_view text,
                                                           std::string_view source) {
  std::size_t count = 0;
  const char* const end = text.data() + text.size();
  // from_chars alone would take a leading '-' or stop early; the whole text must be digits.
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (!digits_only || error != std::errc{} || stop != end || count == 0) {
    return std::unexpected(std::string(source) + " must be a whole number greater than 0, not '" +
                           std::string(text) + "'");
  }
  return count;
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  bool only_filters = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (only_filters || argument.empty() || argument.front() != '-' || argument == "-") {
      options.filters.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_filters = true;
      continue;
    }

    // Options that take a value accept it as the next argument or after '='.
    std::string_view name = argument;
    std::optional<std::string_view> inline_value;
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
    const bool takes_value = name == "--test-threads" || name == "--skip";
    std::string_view value;
    if (takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return std::unexpected(std::string(name) + " needs a value");
      }
    } else if (inline_value) {
      return std::unexpected(std::string(name) + " takes no value");
    }

    if (name == "--test-threads") {
      auto count = parse_thread_count(value, name);
      if (!count) {
        return std::unexpected(std::move(count).error());
      }
      options.threads = *count;
    } else if (name == "--skip") {
      options.skips.push_back(value);
    } else if (name == "--exact") {
      options.exact = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "--ignored" || name == "--include-ignored") {
      const IgnoredMode mode = name == "--ignored" ? IgnoredMode::Only : IgnoredMode::Include;
      if (options.ignored != IgnoredMode::Exclude && options.ignored != mode) {
        return std::unexpected(std::string("--ignored and --include-ignored exclude each other"));
      }
      options.ignored = mode;
    } else if (name == "-q" || name == "--quiet") {
      options.quiet = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else {
      return std::unexpected("unknown option '" + std::string(argument) + "'");
    }
  }
  return options;
}

}  // namespace zol_runner::detail
