// What the driver's writers ask of the caller's buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace zol_driver::detail {

// True when `a` and `b` share a byte.
[[nodiscard]] inline bool overlap(std::span<const std::uint8_t> a,
                                  std::span<const std::uint8_t> b) noexcept {
  // std::less, unlike <, orders pointers into different objects.
  const std::less<> before;
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace zol_driver::detail
