// Copies of a length the optimiser must not see.
#pragma once

#include <cstddef>

namespace zol_driver::detail {

// `length`, hidden from the optimiser. Given a copy length it can bound, g++ expands memcpy and
// memset inline as `rep movsq` / `rep stosq`, markedly slower for frame-sized blocks than the C
// library's vector loops, which a plain call reaches.
[[nodiscard]] inline std::size_t opaque(std::size_t length) noexcept {
#if defined(__GNUC__)
  asm("" : "+r"(length));
#endif
  return length;
}

}  // namespace zol_driver::detail
