// zol-tile: the bench engineer's tool for tile status words and the frames that carry a tile image.
#include <zol_text/quoted.hpp>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <string_view>

#include "command.hpp"
#include "files.hpp"

namespace zol_tile {

// Writes straight to the descriptor and goes on after a partial write with what is left. errno is
// looked at only after a negative result, as a successful write does not set it; a result of 0
// also gives up, or the loop might never end.
void write_error_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data(), line.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;  // nowhere left to say it
    }
    line.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::string hex32(std::uint32_t value) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text = "0x";
  // Goes from the highest four bits to the lowest, which always makes eight digits: 64 has a 4 at
  // shift 4 and zeros elsewhere, giving 0x00000040.
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += DIGITS[(value >> static_cast<unsigned>(shift)) & 0xFU];
  }
  return text;
}

// Searches to the end, so the last of repeated options wins: "--tile 1 --tile 2" gives 2. No value
// means that the option was not given; one given as "--tile=" yields an empty string.
std::optional<std::string> Arguments::value(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [option, value] : options) {
    if (option == name) {
      found = value;
    }
  }
  return found;
}

// Options and operands may come in any order. Parsing stops at the first argument it cannot accept
// and returns the message for it, without the command's name, which the caller adds.
std::expected<Arguments, std::string> parse_arguments(std::span<char* const> arguments,
                                                      std::span<const OptionRow> options) {
  Arguments parsed;
  bool operands_only = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone "-" names a standard stream, so it is an operand; after "--" so is everything else,
    // which lets a file name begin with a dash.
    if (operands_only || argument == "-" || !argument.starts_with('-')) {
      parsed.operands.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      operands_only = true;
      continue;
    }
    // Does not end the parsing: a wrong option after --help is still refused.
    if (argument == "-h" || argument == "--help") {
      parsed.help = true;
      continue;
    }
    // Without "=", find returns npos and the name is the whole argument. The size comparisons
    // below rest on this: a shorter name means that a value is attached. "--tile=7" splits into a
    // name of 6 characters and the value from position 7 on.
    const std::string_view name = argument.substr(0, argument.find('='));
    const OptionRow* found = nullptr;
    for (const OptionRow& option : options) {
      if (option.name == name) {
        found = &option;
      }
    }
    std::ostringstream refusal;
    if (found == nullptr) {
      refusal << "unknown option " << zol_text::Quoted{argument};
      return std::unexpected(std::move(refusal).str());
    }
    if (!found->takes_value) {
      if (name.size() != argument.size()) {
        refusal << "option " << zol_text::Quoted{name} << " takes no value";
        return std::unexpected(std::move(refusal).str());
      }
      parsed.options.emplace_back(found->name, "");
    } else if (name.size() != argument.size()) {
      parsed.options.emplace_back(found->name, argument.substr(name.size() + 1));
    } else if (i + 1 < arguments.size()) {
      // Takes the next argument whatever it looks like, so "-o -" works, and skips it in the loop.
      // After "-o --json" the output is thus a file called "--json".
      parsed.options.emplace_back(found->name, arguments[++i]);
    } else {
      refusal << "option " << zol_text::Quoted{name} << " needs a value";
      return std::unexpected(std::move(refusal).str());
    }
  }
  return parsed;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  // from_chars takes no "0x" prefix, even in base 16, so it is cut off first.
  const std::string_view digits = hex ? text.substr(2) : text;
  // Wider than the result, so that 4294967296 still parses and is reported as out of range, not as
  // something other than a number.
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  std::ostringstream refusal;
  refusal << zol_text::Quoted{text};
  // from_chars stops at the first character that is no digit, so "12x" shows up only by where it
  // ended. This test comes first because from_chars passes over all the digits even on overflow: a
  // huge number with a letter behind it is called no number. "0x" alone leaves no digits.
  if (digits.empty() || error == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    refusal << " is not a number: expected decimal digits, or 0x and hexadecimal digits";
    return std::unexpected(std::move(refusal).str());
  }
  // The error catches what overflows even 64 bits, when `value` is still 0; the comparison catches
  // the rest above 32 bits.
  if (error == std::errc::result_out_of_range || value > 0xFFFF'FFFFU) {
    refusal << " is out of range: the largest 32-bit number is 4294967295 (0xffffffff)";
    return std::unexpected(std::move(refusal).str());
  }
  return static_cast<std::uint32_t>(value);
}

int trouble(std::string_view command, std::string_view path, const zol_driver::DriverError& error,
            int status) {
  complain(command, zol_text::Quoted{path}, ": ", error);
  return status;
}

int print(std::string_view command, std::string_view text) {
  TextOutput out;
  if (auto wrote = out.add(text); !wrote) {
    return trouble(command, "-", wrote.error());
  }
  // Needed for any text below TextOutput's block size, which add() merely holds.
  if (auto flushed = out.flush(); !flushed) {
    return trouble(command, "-", flushed.error());
  }
  return SUCCESS;
}

namespace {

constexpr std::string_view USAGE =
    R"(Usage: zol-tile COMMAND [OPTIONS] [ARGUMENTS]

Decodes tile status words, and cuts tile images into the 1024-byte frames that carry them to a
tile and reads such frames back.

Commands:
  status WORD...                   decode status words (one per line on the standard input when
                                   there is none)
  frame --tile N IMAGE -o FRAMES   cut IMAGE into frames addressed to physical tile N
  inspect [--frames] [--json] FRAMES
                                   check a frame stream and summarise it
  unframe FRAMES -o IMAGE          take the payload back out of a frame stream

"zol-tile COMMAND --help" describes each. "-" stands for the standard input or output.

Exit status: 0 on success; 1 when the data is refused: a malformed frame stream, an empty image,
a status word that is not a number; 2 when the command line is wrong or reading or writing fails.
)";

}  // namespace

}  // namespace zol_tile

int main(int argc, char** argv) {
  using namespace zol_tile;
  prepare_signals();
  const std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  // Also covers an argc of 0, and makes all[1] and subspan(2) below valid.
  if (all.size() < 2) {
    complain("", "no command given; zol-tile --help lists them");
    return TROUBLE;
  }
  const std::string_view command = all[1];
  const std::span<char* const> rest = all.subspan(2);
  if (command == "status") {
    return status_command(rest);
  }
  if (command == "frame") {
    return frame_command(rest);
  }
  if (command == "inspect") {
    return inspect_command(rest);
  }
  if (command == "unframe") {
    return unframe_command(rest);
  }
  if (command == "-h" || command == "--help") {
    return print("", USAGE);
  }
  complain("", "unknown command ", zol_text::Quoted{command}, "; zol-tile --help lists them");
  return TROUBLE;
}
