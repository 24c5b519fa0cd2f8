// The runner's command line, parsed.
#pragma once

#include <cstddef>
#include <cstdint>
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

enum class Format : unsigned char { Pretty, Terse, Json };

enum class ColorMode : unsigned char { Auto, Always, Never };

struct Options {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  IgnoredMode ignored = IgnoredMode::Exclude;
  std::optional<std::size_t> threads;
  Format format = Format::Pretty;
  ColorMode color = ColorMode::Auto;
  std::optional<std::string_view> junit;  // the file to write the JUnit report to
  bool report_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  std::optional<double> timeout_seconds;
  std::size_t retries = 0;
};

// Parses the arguments after the program name; the error is one line saying what is wrong.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> arguments);

// Parses a count of at least `minimum`: decimal digits only. `source` names where it came from.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_count(std::string_view text,
                                                                    std::string_view source,
                                                                    std::uint64_t minimum);

// Parses a number of seconds greater than 0, e.g. "30" or "0.5".
[[nodiscard]] std::expected<double, std::string> parse_seconds(std::string_view text,
                                                               std::string_view source);

}  // namespace zol_runner::detail
