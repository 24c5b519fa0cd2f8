// A plain model of the frame format for the framing tests and the fuzz target: written from the
// format's description alone (literal offsets and sizes, one byte at a time), the slow and obvious
// way, so that it shares no shortcut with the framer it checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace framing_model {

// The frames of `image` addressed to `physical_tile`: 1024-byte frames, each a 16-byte header
// (index, tile, flags, reserved; little-endian 32-bit words), 992 image bytes with zeros after the
// image's end, and 16 bytes of 0xFF; bit 27 of the flags on the last frame only.
inline std::vector<std::uint8_t> frames_of(std::uint32_t physical_tile,
                                           std::span<const std::uint8_t> image) {
  const std::size_t frames = (image.size() + 991) / 992;
  std::vector<std::uint8_t> out(frames * 1024, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* const frame = out.data() + f * 1024;
    const std::uint32_t flags = f + 1 == frames ? 0x08000000 : 0;
    for (unsigned byte = 0; byte < 4; ++byte) {
      frame[0 + byte] = static_cast<std::uint8_t>(f >> (8 * byte));
      frame[4 + byte] = static_cast<std::uint8_t>(physical_tile >> (8 * byte));
      frame[8 + byte] = static_cast<std::uint8_t>(flags >> (8 * byte));
    }
    const std::size_t start = f * 992;
    const std::size_t length = std::min<std::size_t>(992, image.size() - start);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(start), length, frame + 16);
    for (std::size_t i = 1008; i < 1024; ++i) {
      frame[i] = 0xFF;
    }
  }
  return out;
}

// Where `actual` first differs from `expected`, by frame and field, e.g. "frame 1, byte 8 (flags):
// 0x00 where 0x08 was expected"; nothing when they are the same.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): the field chain reads as the layout
inline std::optional<std::string> first_difference(std::span<const std::uint8_t> actual,
                                                   std::span<const std::uint8_t> expected) {
  if (actual.size() != expected.size()) {
    return std::to_string(actual.size()) + " bytes where " + std::to_string(expected.size()) +
           " were expected";
  }
  if (std::equal(actual.begin(), actual.end(), expected.begin())) {
    return std::nullopt;
  }
  const auto hex = [](std::uint8_t value) {
    constexpr char DIGITS[] = "0123456789abcdef";
    return std::string{'0', 'x', DIGITS[value >> 4], DIGITS[value & 0xF]};
  };
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      const std::size_t offset = i % 1024;
      const char* const field = offset < 4      ? "index"
                                : offset < 8    ? "tile"
                                : offset < 12   ? "flags"
                                : offset < 16   ? "reserved"
                                : offset < 1008 ? "payload"
                                                : "trailer";
      return "frame " + std::to_string(i / 1024) + ", byte " + std::to_string(offset) + " (" +
             field + "): " + hex(actual[i]) + " where " + hex(expected[i]) + " was expected";
    }
  }
  return std::nullopt;
}

}  // namespace framing_model
