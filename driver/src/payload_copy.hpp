// How the frame reader copies payloads out of a stream held in memory, for the reader itself and
// for the tests that must run each way of copying whatever this processor would choose.
#pragma once

#include <zol_driver/frame_reader.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace zol_driver::detail {

enum class PayloadCopy : std::uint8_t {
  Plain,             // the C library's memcpy, a payload at a time: any processor
  Vectors,           // aligned AVX2 stores
  StreamingVectors,  // AVX2 stores that bypass the cache, for payloads larger than it
};

// Whether this processor (and this build) can copy with `copy`.
[[nodiscard]] bool can_copy_with(PayloadCopy copy) noexcept;

// The copy the reader takes for a payload of `payload_size` bytes on this processor.
[[nodiscard]] PayloadCopy payload_copy_for(std::size_t payload_size) noexcept;

// Checks `stream` and copies its payloads with `copy` (one `can_copy_with` allows; the plain copy
// otherwise) into `out`, which holds them exactly and does not overlap the stream.
[[nodiscard]] std::expected<FrameSummary, FrameFault> read_into(
    std::span<const std::uint8_t> stream, std::span<std::uint8_t> out, PayloadCopy copy);

}  // namespace zol_driver::detail
