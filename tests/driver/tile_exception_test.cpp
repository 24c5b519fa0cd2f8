/*
 * Decodes exception codes in two ways, from a whole byte through try_from and from a status word
 * through from_status, and compares the results with a hand-written table. The two differ on
 * excess bits: from_status ignores all but bits 7 to 4 and so yields a value for each status word
 * tried, while try_from hands back a byte above 15 as its error. The table test ties code,
 * position in ALL, names and debug class together. The others cover uniqueness, bit selection,
 * rejected bytes, comparison of results and use at compile time.
 */
#include <zol_driver/tile_exception.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "rendered.hpp"

namespace {

using zol_driver::TileException;
using zol_test::rendered;
using TryFrom = std::expected<TileException, std::uint8_t>;

// Written from the architecture's list of exception codes, not from the implementation's table.
struct Row {
  // Serves as the byte for try_from, as the index into ALL and, shifted left by four, as the
  // status word.
  std::uint8_t code;
  TileException value;
  std::string_view name;
  std::string_view architecture_name;
  bool is_debug;
};

// Rows are matched to ALL by their code, not by their position here, so it is the order of ALL
// that the test pins down.
constexpr Row ROWS[] = {
    {0, TileException::None, "None", "TEXCPT_NONE", false},
    {1, TileException::RetirementBreak, "RetirementBreak", "TEXCPT_RBRK", true},
    {2, TileException::PatchedBreak0, "PatchedBreak0", "TEXCPT_PBRK0", true},
    {3, TileException::PatchedBreak1, "PatchedBreak1", "TEXCPT_PBRK1", true},
    {4, TileException::BreakOnSync, "BreakOnSync", "TEXCPT_BOS", true},
    {5, TileException::FloatingPoint, "FloatingPoint", "TEXCPT_FP", false},
    {6, TileException::MemoryConflict, "MemoryConflict", "TEXCPT_CONFLICT", false},
    {7, TileException::InvalidExchangeConfiguration, "InvalidExchangeConfiguration",
     "TEXCPT_EXCONF", false},
    {8, TileException::InvalidMemoryAddress, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {9, TileException::InvalidOperand, "InvalidOperand", "TEXCPT_INVALID_OP", false},
    {10, TileException::InvalidProgramCounter, "InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {11, TileException::DataBreak, "DataBreak", "TEXCPT_DBRK", true},
    {12, TileException::InvalidInstruction, "InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {13, TileException::ExchangeError, "ExchangeError", "TEXCPT_EXERR", false},
    {14, TileException::MemoryError, "MemoryError", "TEXCPT_MEMERR", false},
    {15, TileException::InstructionBreak, "InstructionBreak", "TEXCPT_IBRK", true},
};

TEST(TileException, EveryCodeDecodesToItsValueNameAndClass) {
  // Fatal on purpose: if ALL were shorter than the table, indexing it with row.code below would
  // run past its end.
  ASSERT_EQ(std::size(ROWS), TileException::ALL.size());
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value.code(), row.code);
    EXPECT_EQ(TileException::ALL[row.code], row.value);
    EXPECT_EQ(TileException::try_from(row.code), TryFrom(row.value));
    // Puts the code in bits 7 to 4 with all others zero: code 14 becomes 0xE0.
    EXPECT_EQ(TileException::from_status(std::uint32_t{row.code} << 4), row.value);
    EXPECT_EQ(row.value.architecture_name(), row.architecture_name);
    EXPECT_EQ(row.value.is_debug(), row.is_debug);
    EXPECT_EQ(rendered(row.value), row.name);
    // A string literal and a string_view have no operator+ between them, hence the std::string.
    EXPECT_EQ(rendered(TileException::try_from(row.code)), "Ok(" + std::string(row.name) + ")");
  }
}

// A copy-paste slip in a 16-row table shows up as two rows sharing a value or a name.
TEST(TileException, ValuesAndNamesAreDistinct) {
  std::set<std::uint8_t> codes;
  std::set<std::string_view> names;
  std::set<std::string_view> architecture_names;
  for (const TileException exception : TileException::ALL) {
    codes.insert(exception.code());
    names.insert(exception.name());
    architecture_names.insert(exception.architecture_name());
    EXPECT_TRUE(exception.architecture_name().starts_with("TEXCPT_")) << exception;
  }
  // A set drops duplicates, so two of the sixteen entries sharing a code would leave 15 here.
  EXPECT_EQ(codes.size(), 16U);
  EXPECT_EQ(names.size(), 16U);
  EXPECT_EQ(architecture_names.size(), 16U);
}

TEST(TileException, StatusWordDecodesBitsSevenToFourOnly) {
  struct Case {
    std::uint32_t status;
    TileException expected;
  };
  // The expected value is (status >> 4) & 0xF: 0xFFFFFF7F gives 7 although all the other bits are
  // set, and 0x00000E00 gives 0 because its E lies in bits 11 to 8.
  constexpr Case cases[] = {
      {0x00000010, TileException::RetirementBreak},
      {0x000000F0, TileException::InstructionBreak},
      {0x0000000F, TileException::None},  // the low four bits are not part of the code
      {0xFFFFFF0F, TileException::None},  // neither are bits 31 to 8
      {0xFFFFFF7F, TileException::InvalidExchangeConfiguration},
      {0xFFFFFFFF, TileException::InstructionBreak},
      {0x00000E00, TileException::None},
      {0x80000040, TileException::BreakOnSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(TileException::from_status(c.status), c.expected);
  }
}

TEST(TileException, TryFromRejectsSixteenAndAboveWithTheByteItself) {
  // A decoder that masked the byte to four bits would take 16 and 17 for codes 0 and 1; 128 and
  // 255 have the top bit set.
  for (const unsigned value : {16U, 17U, 128U, 255U}) {
    const auto result = TileException::try_from(static_cast<std::uint8_t>(value));
    // Must stop the test on a value, since reading error() from a result that holds one is
    // undefined.
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error(), value);
    EXPECT_EQ(rendered(result), "Err(" + std::to_string(value) + ")");
  }
}

TEST(TileException, ResultsCompareByValueAndSide) {
  EXPECT_EQ(TileException::try_from(4), TryFrom(TileException::BreakOnSync));
  EXPECT_NE(TileException::try_from(4), TryFrom(TileException::FloatingPoint));
  // Both sides hold errors here, so only the bytes 16 and 17 tell them apart.
  EXPECT_NE(TileException::try_from(16), TryFrom(std::unexpect, std::uint8_t{17}));
  // A value never equals an error, even when the error's byte is the value's code.
  EXPECT_NE(TryFrom(TileException::PatchedBreak1), TryFrom(std::unexpect, std::uint8_t{3}));
}

// The decoders are usable where only constant expressions are. What they give there is compared at
// run time, so that a faulty decoder fails this test instead of its build.
TEST(TileException, DecodesInConstantExpressions) {
  // 0x4F has 4 in its upper half, which selects BreakOnSync, and 15 in its lower half, which must
  // not matter.
  constexpr TileException decoded = TileException::from_status(0x4F);
  constexpr bool sixteen_rejected = !TileException::try_from(16).has_value();
  constexpr std::string_view name = TileException::DataBreak.architecture_name();
  EXPECT_EQ(decoded, TileException::BreakOnSync);
  EXPECT_TRUE(sixteen_rejected);
  EXPECT_EQ(name, "TEXCPT_DBRK");
}

}  // namespace
