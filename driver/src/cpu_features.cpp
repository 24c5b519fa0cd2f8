#include "cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>

#include <cstdint>

namespace zol_driver::detail {
namespace {

// Whether this process may run AVX2 instructions: the processor has AVX and AVX2, and the system
// saves the upper halves of the vector registers (XCR0 bits 1 and 2) across context switches.
bool avx2_usable() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned EXTENDED_FEATURES_LEAF = 7;
  if (__get_cpuid_max(0, nullptr) < EXTENDED_FEATURES_LEAF) {
    return false;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
    return false;
  }
  // xgetbv is there once OSXSAVE is; spelt out, as its intrinsic wants the xsave target.
  std::uint32_t xcr0 = 0;
  std::uint32_t xcr0_high = 0;
  asm("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  constexpr std::uint32_t SSE_AND_AVX_STATE = 0b110;
  if ((xcr0 & SSE_AND_AVX_STATE) != SSE_AND_AVX_STATE) {
    return false;
  }
  __cpuid_count(EXTENDED_FEATURES_LEAF, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

}  // namespace

// Probed once, by the first call that could use it, and not at start-up: each cpuid traps to the
// hypervisor on a virtual machine (microseconds each), a cost that a program framing nothing large
// must not pay. The compiler's own processor check would be no lazier: the processor model it
// reads is filled in by a constructor that runs at every start.
bool has_avx2() noexcept {
  static const bool usable = avx2_usable();
  return usable;
}

}  // namespace zol_driver::detail
#endif
