// The exception a zol21 tile reports in its status word.
//
// A tile reports its exception as a 4-bit code in bits 7-4 of its 32-bit status word:
//
//   status word   0bxxxx'xxxx'xxxx'xxxx'xxxx'xxxx'EEEE'xxxx
//                                                 ^^^^
//                                                 exception code (0-15), every x ignored
//
// `TileException` gives the code a type: sixteen values, one per code, each with its architecture
// name ("TEXCPT_...") and its class, a debug event (a break) or a fault.
//
//   auto exception = zol_driver::TileException::from_status(status);
//   if (!exception.is_debug()) log << exception.architecture_name();   // e.g. "TEXCPT_MEMERR"
//
//   auto decoded = zol_driver::TileException::try_from(code_byte);   // Err(code_byte) when >= 16
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>

namespace zol_driver {

// One of the sixteen tile exceptions, held in one byte. The only values are the sixteen constants
// below, so every `TileException` has a code from 0 to 15 and there is no "unknown" value.
class TileException {
 public:
  // In code order; the comment gives the code and the architecture name.
  static const TileException None;                          // 0  TEXCPT_NONE: no exception
  static const TileException RetirementBreak;               // 1  TEXCPT_RBRK: break
  static const TileException PatchedBreak0;                 // 2  TEXCPT_PBRK0: break
  static const TileException PatchedBreak1;                 // 3  TEXCPT_PBRK1: break
  static const TileException BreakOnSync;                   // 4  TEXCPT_BOS: break
  static const TileException FloatingPoint;                 // 5  TEXCPT_FP
  static const TileException MemoryConflict;                // 6  TEXCPT_CONFLICT
  static const TileException InvalidExchangeConfiguration;  // 7  TEXCPT_EXCONF
  static const TileException InvalidMemoryAddress;          // 8  TEXCPT_INVALID_ADDR
  static const TileException InvalidOperand;                // 9  TEXCPT_INVALID_OP
  static const TileException InvalidProgramCounter;         // 10 TEXCPT_INVALID_PC
  static const TileException DataBreak;                     // 11 TEXCPT_DBRK: break
  static const TileException InvalidInstruction;            // 12 TEXCPT_INVALID_INSTR
  static const TileException ExchangeError;                 // 13 TEXCPT_EXERR
  static const TileException MemoryError;                   // 14 TEXCPT_MEMERR
  static const TileException InstructionBreak;              // 15 TEXCPT_IBRK: break

  // Number of codes; a code byte of this value or more names no exception.
  static constexpr std::uint8_t COUNT = 16;

  // The sixteen values in code order: `ALL[c].code() == c`.
  static const std::array<TileException, COUNT> ALL;

  // Decodes bits 7-4 of a tile status word; every other bit is ignored. Never fails.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) noexcept;

  // The exception whose code is `value`, or, when `value` is 16 or more, `value` itself as the
  // error.
  [[nodiscard]] static constexpr std::expected<TileException, std::uint8_t> try_from(
      std::uint8_t value) noexcept;

  // The code, 0 to 15.
  [[nodiscard]] constexpr std::uint8_t code() const noexcept { return code_; }

  // The architecture name, e.g. "TEXCPT_BOS": static text that lives for the whole program.
  [[nodiscard]] constexpr std::string_view architecture_name() const noexcept;

  // True for the six breaks (debug events), codes 1-4, 11 and 15; false for `None` and every fault.
  [[nodiscard]] constexpr bool is_debug() const noexcept;

  // The value's name as written above, e.g. "BreakOnSync": the text of its diagnostic rendering.
  [[nodiscard]] constexpr std::string_view name() const noexcept;

  // Two values are equal exactly when their codes are.
  friend constexpr bool operator==(TileException, TileException) noexcept = default;

 private:
  constexpr explicit TileException(std::uint8_t code) noexcept : code_(code) {}

  std::uint8_t code_;
};

static_assert(sizeof(TileException) == 1);

// Writes the value's name, e.g. "InvalidExchangeConfiguration".
std::ostream& operator<<(std::ostream& out, TileException exception);

// Writes "Ok(" name ")" for a value and "Err(" byte in decimal ")" for an error: "Ok(BreakOnSync)",
// "Err(16)".
std::ostream& operator<<(std::ostream& out,
                         const std::expected<TileException, std::uint8_t>& result);

// Implementation details follow.

namespace detail {

struct TileExceptionRow {
  std::string_view name;
  std::string_view architecture_name;
  bool is_debug;
};

// Indexed by code. The one place that ties a code to its names and its class.
inline constexpr std::array<TileExceptionRow, TileException::COUNT> TILE_EXCEPTION_ROWS{{
    {"None", "TEXCPT_NONE", false},
    {"RetirementBreak", "TEXCPT_RBRK", true},
    {"PatchedBreak0", "TEXCPT_PBRK0", true},
    {"PatchedBreak1", "TEXCPT_PBRK1", true},
    {"BreakOnSync", "TEXCPT_BOS", true},
    {"FloatingPoint", "TEXCPT_FP", false},
    {"MemoryConflict", "TEXCPT_CONFLICT", false},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF", false},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {"InvalidOperand", "TEXCPT_INVALID_OP", false},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {"DataBreak", "TEXCPT_DBRK", true},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {"ExchangeError", "TEXCPT_EXERR", false},
    {"MemoryError", "TEXCPT_MEMERR", false},
    {"InstructionBreak", "TEXCPT_IBRK", true},
}};

}  // namespace detail

inline constexpr TileException TileException::None{0};
inline constexpr TileException TileException::RetirementBreak{1};
inline constexpr TileException TileException::PatchedBreak0{2};
inline constexpr TileException TileException::PatchedBreak1{3};
inline constexpr TileException TileException::BreakOnSync{4};
inline constexpr TileException TileException::FloatingPoint{5};
inline constexpr TileException TileException::MemoryConflict{6};
inline constexpr TileException TileException::InvalidExchangeConfiguration{7};
inline constexpr TileException TileException::InvalidMemoryAddress{8};
inline constexpr TileException TileException::InvalidOperand{9};
inline constexpr TileException TileException::InvalidProgramCounter{10};
inline constexpr TileException TileException::DataBreak{11};
inline constexpr TileException TileException::InvalidInstruction{12};
inline constexpr TileException TileException::ExchangeError{13};
inline constexpr TileException TileException::MemoryError{14};
inline constexpr TileException TileException::InstructionBreak{15};

inline constexpr std::array<TileException, TileException::COUNT> TileException::ALL{
    None,
    RetirementBreak,
    PatchedBreak0,
    PatchedBreak1,
    BreakOnSync,
    FloatingPoint,
    MemoryConflict,
    InvalidExchangeConfiguration,
    InvalidMemoryAddress,
    InvalidOperand,
    InvalidProgramCounter,
    DataBreak,
    InvalidInstruction,
    ExchangeError,
    MemoryError,
    InstructionBreak,
};

constexpr TileException TileException::from_status(std::uint32_t status) noexcept {
  // The mask keeps the index inside the table whatever the word holds.
  return ALL[(status >> 4) & 0xFU];
}

constexpr std::expected<TileException, std::uint8_t> TileException::try_from(
    std::uint8_t value) noexcept {
  if (value < COUNT) {
    return ALL[value];
  }
  return std::unexpected(value);
}

constexpr std::string_view TileException::architecture_name() const noexcept {
  return detail::TILE_EXCEPTION_ROWS[code_].architecture_name;
}

constexpr bool TileException::is_debug() const noexcept {
  return detail::TILE_EXCEPTION_ROWS[code_].is_debug;
}

constexpr std::string_view TileException::name() const noexcept {
  return detail::TILE_EXCEPTION_ROWS[code_].name;
}

}  // namespace zol_driver
