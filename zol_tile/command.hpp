// What the subcommands share: their command line, their exit statuses and their error lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zol_driver/driver_error.hpp>

namespace zol_tile {

// The exit statuses, as diff and cmp have them.
enum Status : int {
  SUCCESS = 0,
  REFUSED = 1,  // the data was read and refused: a malformed stream, an empty image, a bad word
  TROUBLE = 2,  // the command line was wrong, or reading or writing failed
};

// An option a subcommand takes: its name ("--tile", "-o") and whether a value follows it.
struct OptionRow {
  std::string_view name;
  bool takes_value;
};

// A subcommand's parsed command line.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string_view, std::string>> options;  // in order; a flag's value empty
  bool help = false;

  // The value of the last `name` given, if any.
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return value(name).has_value(); }
};

// Parses `arguments` (after the subcommand's name) against `options`; "-h" and "--help" are
// always known, "--" ends the options, "-" alone is an operand. The error is the usage line's
// text.
[[nodiscard]] std::expected<Arguments, std::string> parse_arguments(
    std::span<char* const> arguments, std::span<const OptionRow> options);

// A 32-bit number written in decimal or, after "0x" or "0X", in hexadecimal, nothing else around
// it. The error says why `text` is not one, quoted, e.g. "\"0xZZ\" is not a number".
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

// "0x" and the eight lower-case hexadecimal digits of `value`, e.g. "0x000000e0".
[[nodiscard]] std::string hex32(std::uint32_t value);

// Writes `line` on the standard error in one write, so that lines of processes sharing it do not
// mix.
void write_error_line(std::string_view line);

// Writes "zol-tile COMMAND: " and `parts`, each as its `operator<<` renders it, as one line on the
// standard error.
template <class... Parts>
void complain(std::string_view command, const Parts&... parts) {
  std::ostringstream line;
  line << "zol-tile" << (command.empty() ? "" : " ") << command << ": ";
  (line << ... << parts);
  line << '\n';
  write_error_line(line.view());
}

// Says, as one line, that reading or writing `path` ("-" for a standard stream) failed with
// `error`: "zol-tile COMMAND: "PATH": ERROR". Returns `status`, the exit status.
int trouble(std::string_view command, std::string_view path, const zol_driver::DriverError& error,
            int status = TROUBLE);

// Writes `text` on the standard output, or says why it could not, as every output does; the exit
// status.
int print(std::string_view command, std::string_view text);

// The subcommands: each takes the arguments after its name and returns the exit status.
int status_command(std::span<char* const> arguments);
int frame_command(std::span<char* const> arguments);
int unframe_command(std::span<char* const> arguments);
int inspect_command(std::span<char* const> arguments);

}  // namespace zol_tile
