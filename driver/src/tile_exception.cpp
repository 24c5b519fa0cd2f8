#include <zol_driver/tile_exception.hpp>

#include <ostream>

namespace zol_driver {

static_assert(
    [] {
      for (std::uint8_t code = 0; code < TileException::COUNT; ++code) {
        if (TileException::ALL[code].code() != code) {
          return false;
        }
      }
      return true;
    }(),
    "TileException::ALL must list the values in code order");

std::ostream& operator<<(std::ostream& out, TileException exception) {
  return out << exception.name();
}

std::ostream& operator<<(std::ostream& out,
                         const std::expected<TileException, std::uint8_t>& result) {
  if (result) {
    return out << "Ok(" << *result << ')';
  }
  // Widened so that the byte prints as decimal digits, never as a character.
  return out << "Err(" << static_cast<unsigned>(result.error()) << ')';
}

}  // namespace zol_driver
