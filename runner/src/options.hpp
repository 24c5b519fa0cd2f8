// The runner's command line, parsed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zol_runner::detail {

enum class IgnoredMode : unsigned char {
  Exclude,  // ignored checks are reported as ignored and not run
  Only,     // only ignored checks run
  Include,  // ignored checks run like the others
};

struct Options {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  bool exact = false;
  bool list = false;
  bool quiet = false;
  bool help = false;
  IgnoredMode ignored = IgnoredMode::Exclude;
  std::optional<std::size_t> threads;
};

// Parses the arguments after the program name; the error is one line saying what is wrong.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> arguments);

// Parses a thread count: decimal digits only, at least 1. `source` names where it came from.
[[nodiscard]] std::expected<std::size_t, std::string> parse_thread_count(std::string_view text,
                                                                         std::string_view source);

}  // namespace zol_runner::detail
