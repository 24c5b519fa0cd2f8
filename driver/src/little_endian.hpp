// The frame format's 32-bit little-endian fields, read and written whatever the host's byte order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zol_driver::little_endian {

inline std::uint32_t load32(const std::uint8_t* at) noexcept {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = std::byteswap(value);
  }
  return value;
}

inline void store32(std::uint8_t* at, std::uint32_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    value = std::byteswap(value);
  }
  std::memcpy(at, &value, sizeof value);
}

}  // namespace zol_driver::little_endian
