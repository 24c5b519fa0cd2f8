#include <zol_driver/frame_writer.hpp>

#include <zol_driver/framing.hpp>

#include "little_endian.hpp"
#include "messages.hpp"

namespace zol_driver {

std::expected<void, DriverError> FrameStreamWriter::write(std::span<const std::uint8_t> part,
                                                          bool last,
                                                          std::span<std::uint8_t> output) {
  if (ended_) {
    return std::unexpected(detail::invalid({"cannot frame a part after the image's last part"}));
  }
  if (!last && part.size() % FRAME_PAYLOAD_SIZE != 0) {
    return std::unexpected(detail::invalid(
        {"cannot frame a part of ", part.size(),
         " bytes before the image's end: a part that is not the last is a multiple of ",
         FRAME_PAYLOAD_SIZE, " bytes"}));
  }
  // The part's frames are those of the part as an image of its own, renumbered, with the
  // final-frame flag taken off unless it ends the image: one framer, whole or in parts.
  if (auto framed = frame_tile_into(physical_tile_, part, output); !framed) {
    return framed;
  }
  const std::size_t frames = output.size() / FRAME_SIZE;
  if (frames_ != 0) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      little_endian::store32(output.data() + frame * FRAME_SIZE + FRAME_INDEX_OFFSET,
                             static_cast<std::uint32_t>(frames_ + frame));
    }
  }
  if (!last) {
    little_endian::store32(output.data() + output.size() - FRAME_SIZE + FRAME_FLAGS_OFFSET, 0);
  }
  frames_ += frames;
  ended_ = last;
  return {};
}

}  // namespace zol_driver
