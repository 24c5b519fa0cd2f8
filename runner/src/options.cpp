#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zol_runner::detail {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string not_a(std::string_view source, std::string_view what, std::string_view text) {
  return std::string(source) + " must be " + std::string(what) + ", not '" + std::string(text) +
         "'";
}

// The options that take a value, which comes as the next argument or after '='.
constexpr std::string_view VALUED[] = {
    "--test-threads", "--skip",    "--format",  "--color",
    "--junit",        "--timeout", "--retries", "--shuffle-seed",
};

}  // namespace

std::expected<std::uint64_t, std::string> parse_count(std::string_view text,
                                                      std::string_view source,
                                                      std::uint64_t minimum) {
  std::uint64_t count = 0;
  const char* const end = text.data() + text.size();
  // from_chars alone would take a leading '-' or stop early; the whole text must be digits.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end too
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (!all_digits(text) || error != std::errc{} || stop != end || count < minimum) {
    return std::unexpected(
        not_a(source, minimum == 0 ? "a whole number" : "a whole number greater than 0", text));
  }
  return count;
}

std::expected<double, std::string> parse_seconds(std::string_view text, std::string_view source) {
  double seconds = 0;
  const char* const end = text.data() + text.size();
  const bool plain =
      !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end too
  const auto [stop, error] = std::from_chars(text.data(), end, seconds);
  // Capped at a year so that adding it to a clock reading cannot overflow.
  if (!plain || error != std::errc{} || stop != end || !(seconds > 0) || seconds > 31'536'000) {
    return std::unexpected(not_a(source, "a number of seconds greater than 0", text));
  }
  return seconds;
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  bool only_filters = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (only_filters || argument.empty() || argument.front() != '-' || argument == "-") {
      options.filters.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_filters = true;
      continue;
    }

    std::string_view name = argument;
    std::optional<std::string_view> inline_value;
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
    std::string_view value;
    if (std::ranges::find(VALUED, name) != std::end(VALUED)) {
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
      auto count = parse_count(value, name, 1);
      if (!count) {
        return std::unexpected(std::move(count).error());
      }
      if (*count > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(not_a(name, "a whole number greater than 0", value));
      }
      options.threads = static_cast<std::size_t>(*count);
    } else if (name == "--retries") {
      auto count = parse_count(value, name, 0);
      // More attempts than this are a typo, not a plan.
      if (!count || *count > 1000) {
        return std::unexpected(not_a(name, "a whole number from 0 to 1000", value));
      }
      options.retries = static_cast<std::size_t>(*count);
    } else if (name == "--shuffle-seed") {
      auto seed = parse_count(value, name, 0);
      if (!seed) {
        return std::unexpected(std::move(seed).error());
      }
      options.shuffle = true;
      options.shuffle_seed = *seed;
    } else if (name == "--timeout") {
      auto seconds = parse_seconds(value, name);
      if (!seconds) {
        return std::unexpected(std::move(seconds).error());
      }
      options.timeout_seconds = *seconds;
    } else if (name == "--format") {
      if (value == "pretty") {
        options.format = Format::Pretty;
      } else if (value == "terse") {
        options.format = Format::Terse;
      } else if (value == "json") {
        options.format = Format::Json;
      } else {
        return std::unexpected(not_a(name, "pretty, terse or json", value));
      }
    } else if (name == "--color") {
      if (value == "auto") {
        options.color = ColorMode::Auto;
      } else if (value == "always") {
        options.color = ColorMode::Always;
      } else if (value == "never") {
        options.color = ColorMode::Never;
      } else {
        return std::unexpected(not_a(name, "auto, always or never", value));
      }
    } else if (name == "--junit") {
      if (value.empty()) {
        return std::unexpected(std::string("--junit needs a file name"));
      }
      options.junit = value;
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
      options.format = Format::Terse;
    } else if (name == "--report-time") {
      options.report_time = true;
    } else if (name == "--shuffle") {
      options.shuffle = true;
    } else if (name == "--fail-fast") {
      options.fail_fast = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else {
      return std::unexpected("unknown option '" + std::string(argument) + "'");
    }
  }
  return options;
}

}  // namespace zol_runner::detail
