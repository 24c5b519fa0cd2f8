// The self-check's checks and its check table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <zol_driver/framing.hpp>
#include <zol_driver/tile_exception.hpp>
#include <zol_runner/runner.hpp>

#include "selfcheck.hpp"

namespace tests {

using zol_driver::TileException;

ZOL_SELFCHECK(decodes_every_zol21_exception_type) {
  using TryFrom = std::expected<TileException, std::uint8_t>;
  // Written out rather than taken from TileException::ALL, which is part of what is checked.
  const TileException exceptions[] = {
      TileException::None,
      TileException::RetirementBreak,
      TileException::PatchedBreak0,
      TileException::PatchedBreak1,
      TileException::BreakOnSync,
      TileException::FloatingPoint,
      TileException::MemoryConflict,
      TileException::InvalidExchangeConfiguration,
      TileException::InvalidMemoryAddress,
      TileException::InvalidOperand,
      TileException::InvalidProgramCounter,
      TileException::DataBreak,
      TileException::InvalidInstruction,
      TileException::ExchangeError,
      TileException::MemoryError,
      TileException::InstructionBreak,
  };
  for (std::uint8_t value = 0; const TileException exception : exceptions) {
    ZOL_ASSERT_EQ(TileException::try_from(value), TryFrom(exception));
    ZOL_ASSERT_EQ(TileException::from_status(std::uint32_t{value} << 4), exception);
    ZOL_ASSERT(exception.architecture_name().starts_with("TEXCPT_"));
    ++value;
  }
  ZOL_ASSERT_EQ(TileException::try_from(16), TryFrom(std::unexpect, std::uint8_t{16}));
  ZOL_ASSERT(TileException::BreakOnSync.is_debug());
  ZOL_ASSERT(!TileException::InvalidExchangeConfiguration.is_debug());
}

namespace {

// The unsigned 32-bit little-endian number in the four bytes of `framed` from `offset`.
std::uint32_t read_le32(std::span<const std::uint8_t> framed, std::size_t offset) {
  const std::span<const std::uint8_t, 4> field = framed.subspan(offset).first<4>();
  return std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 | std::uint32_t{field[2]} << 16 |
         std::uint32_t{field[3]} << 24;
}

// The condition of the trailer assertion, as its failure message shows it. The wording is part of
// the self-check's report, fixed to the byte (with "assertion failed: " in front, 130 characters,
// two line breaks included): it is not the C++ expression below, so it is written out here.
constexpr std::string_view TRAILER_CONDITION_TEXT =
    "framed[FRAME_SIZE -\n                    FRAME_TRAILER_SIZE..FRAME_SIZE].iter().all(|byte|\n"
    "        *byte == 0xff)";

}  // namespace

ZOL_SELFCHECK(framing_marks_final_packet) {
  using zol_driver::FRAME_SIZE;
  using zol_driver::FRAME_TRAILER_SIZE;
  // One byte longer than a frame's payload: two frames, the second holding a single byte.
  const std::vector<std::uint8_t> data(993, std::uint8_t{0x5A});
  const std::vector<std::uint8_t> framed = zol_runner::unwrap(zol_driver::frame_tile(17, data));
  ZOL_ASSERT_EQ(framed.size(), 2048);
  ZOL_ASSERT_EQ(read_le32(framed, 4), 17);             // frame 0's physical tile
  ZOL_ASSERT_EQ(read_le32(framed, 8), 0);              // frame 0's flags: not the last
  ZOL_ASSERT_EQ(read_le32(framed, 1032), 0x08000000);  // frame 1's flags: the final frame
  const std::span<const std::uint8_t> trailer =
      std::span(framed).subspan(FRAME_SIZE - FRAME_TRAILER_SIZE, FRAME_TRAILER_SIZE);
  ZOL_ASSERT_TEXT(std::ranges::all_of(trailer, [](std::uint8_t byte) { return byte == 0xFF; }),
                  TRAILER_CONDITION_TEXT);
}

}  // namespace tests

namespace selfcheck {

// In ascending byte order of name; the runner starts the checks in this order.
constexpr const zol_runner::CheckDescriptor* CHECKS[] = {
    &tests::decodes_every_zol21_exception_type_check,
    &tests::framing_marks_final_packet_check,
};

std::span<const zol_runner::CheckDescriptor* const> check_table() noexcept { return CHECKS; }

void selfcheck_main() { zol_runner::run_static(CHECKS); }

}  // namespace selfcheck
