// The self-check's checks and its check table.
#include <cstdint>
#include <expected>

#include <zol_driver/tile_exception.hpp>
#include <zol_runner/runner.hpp>

#include "check.hpp"

namespace tests {

using zol_driver::TileException;

CHECK(decodes_every_zol21_exception_type) {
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

}  // namespace tests

namespace selfcheck {

// In ascending byte order of name; the runner starts the checks in this order.
constexpr const zol_runner::CheckDescriptor* CHECKS[] = {
    &tests::decodes_every_zol21_exception_type_check,
};

std::span<const zol_runner::CheckDescriptor* const> check_table() noexcept { return CHECKS; }

void selfcheck_main() { zol_runner::run_static(CHECKS); }

}  // namespace selfcheck
