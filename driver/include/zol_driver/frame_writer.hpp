// Framing an image that arrives in parts (read from a file or a pipe in blocks), in constant
// memory, into the same frames `frame_tile` writes for the whole image.
//
//   zol_driver::FrameStreamWriter writer(physical_tile);
//   // each part but the last a whole number of payloads (FRAME_PAYLOAD_SIZE bytes)
//   auto written = writer.write(part, /*last=*/false, output.first(*zol_driver::framed_size(n)));
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <zol_driver/driver_error.hpp>

namespace zol_driver {

// Frames the parts of one image in order: the frames of each part carry on the numbering of the
// frames before them, and only the last part's last frame carries the final-frame flag.
class FrameStreamWriter {
 public:
  explicit FrameStreamWriter(std::uint32_t physical_tile) noexcept
      : physical_tile_(physical_tile) {}

  // Writes the frames of `part` into `output`, which must hold exactly `framed_size(part.size())`
  // bytes and must not overlap `part`; `last` says that `part` ends the image. Fails with
  // `DriverError::Invalid`, leaving `output` untouched and the writer as it was, when the image
  // has already ended, when `part` is empty, when a part that is not the last is not a whole
  // number of payloads, or for any reason `frame_tile_into` refuses `output`.
  [[nodiscard]] std::expected<void, DriverError> write(std::span<const std::uint8_t> part,
                                                       bool last, std::span<std::uint8_t> output);

  // The frames written so far.
  [[nodiscard]] std::uint64_t frame_count() const noexcept { return frames_; }

  // True once the last part was written.
  [[nodiscard]] bool ended() const noexcept { return ended_; }

 private:
  std::uint32_t physical_tile_;
  std::uint64_t frames_ = 0;
  bool ended_ = false;
};

}  // namespace zol_driver
