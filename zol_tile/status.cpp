// zol-tile status: status words decoded to the exception they report.
#include <zol_driver/tile_exception.hpp>
#include <zol_text/quoted.hpp>

#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

#include "command.hpp"
#include "files.hpp"

namespace zol_tile {
namespace {

constexpr std::string_view HELP =
    R"(Usage: zol-tile status WORD...
       zol-tile status < WORDS

Decodes each tile status word, written in decimal or as 0x and hexadecimal digits, to the
exception in its bits 7-4: its name, its architecture name, and whether it is a debug event (a
break) or a fault. With no WORD, reads one word per line from the standard input, each decoded
as it comes.

  $ zol-tile status 0xe0 64
  0x000000e0: MemoryError (TEXCPT_MEMERR), a fault
  0x00000040: BreakOnSync (TEXCPT_BOS), a debug event

Exit status: 0 when every word was decoded; 1 when one is not a 32-bit number (the words before
it are decoded); 2 when reading or writing fails.
)";

// The longest line of standard input taken as a word: far more than any 32-bit number needs, and
// little enough that a line without an end cannot fill the memory.
constexpr std::size_t LONGEST_LINE = 256;

std::string decoded(std::uint32_t word) {
  std::string line = hex32(word);
  const zol_driver::TileException exception = zol_driver::TileException::from_status(word);
  line += ": ";
  line += exception.name();
  line += " (";
  line += exception.architecture_name();
  line += "), ";
  line += exception == zol_driver::TileException::None ? "no exception"
          : exception.is_debug()                       ? "a debug event"
                                                       : "a fault";
  line += '\n';
  return line;
}

// Decodes `word` onto `out`; the exit status so far.
int decode(TextOutput& out, std::string_view word, std::string_view where) {
  const auto value = parse_u32(word);
  if (!value) {
    complain("status", where, value.error());
    return REFUSED;
  }
  if (auto added = out.add(decoded(*value)); !added) {
    return trouble("status", "-", added.error());
  }
  return SUCCESS;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r";
  const std::size_t start = text.find_first_not_of(SPACE);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(SPACE) - start + 1);
}

// Decodes the lines of the standard input, skipping blank ones; the exit status. The lines of the
// words that came are out before the next read waits, so that words from a pipe are decoded as
// they come.
int decode_lines(TextOutput& out) {
  const auto input = Input::open("-");
  std::vector<std::uint8_t> block(std::size_t{64} << 10);
  std::string line;  // at most LONGEST_LINE + 1 bytes: one more says it is too long
  std::size_t number = 0;
  const auto end_line = [&]() {
    const std::string where = "line " + std::to_string(++number) + ": ";
    int status = SUCCESS;
    if (line.size() > LONGEST_LINE) {
      complain("status", where, "longer than ", LONGEST_LINE, " bytes, which no status word is");
      status = REFUSED;
    } else if (const std::string_view word = trimmed(line); !word.empty()) {
      status = decode(out, word, where);
    }
    line.clear();
    return status;
  };
  for (;;) {
    auto got = input->read_some(block);
    if (!got) {
      return trouble("status", "-", got.error());
    }
    if (*got == 0) {
      return line.empty() ? SUCCESS : end_line();
    }
    for (const std::uint8_t byte : std::span(block).first(*got)) {
      if (byte != '\n') {
        if (line.size() <= LONGEST_LINE) {
          line += static_cast<char>(byte);
        }
      } else if (const int status = end_line(); status != SUCCESS) {
        return status;
      }
    }
    if (auto flushed = out.flush(); !flushed) {
      return trouble("status", "-", flushed.error());
    }
  }
}

}  // namespace

int status_command(std::span<char* const> arguments) {
  const auto parsed = parse_arguments(arguments, {});
  if (!parsed) {
    complain("status", parsed.error(), "; zol-tile status --help describes it");
    return TROUBLE;
  }
  if (parsed->help) {
    return print("status", HELP);
  }
  TextOutput out;
  int status = SUCCESS;
  if (parsed->operands.empty()) {
    status = decode_lines(out);
  } else {
    for (const std::string& word : parsed->operands) {
      status = decode(out, word, "");
      if (status != SUCCESS) {
        break;
      }
    }
  }
  if (auto flushed = out.flush(); !flushed) {
    return trouble("status", "-", flushed.error());
  }
  return status;
}

}  // namespace zol_tile
