// What the processor offers the driver's large copies, asked the first time it matters.
#pragma once

namespace zol_driver::detail {

#if defined(__x86_64__) && defined(__GNUC__)
// True when this process may run AVX2 instructions. The first call asks the processor (cpuid,
// which traps to the hypervisor on a virtual machine) and the system; later calls return what it
// found. Safe from any thread.
[[nodiscard]] bool has_avx2() noexcept;
#endif

}  // namespace zol_driver::detail
