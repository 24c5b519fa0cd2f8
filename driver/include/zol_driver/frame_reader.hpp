// Reading frames back: checks that a byte stream is the frames of one tile image, as
// <zol_driver/framing.hpp> lays them out, and returns what they hold.
//
// clang-format off
//   auto read = zol_driver::unframe_tile(stream);  // tile, frame count and payload in a new buffer
//   if (!read) std::cerr << read.error() << '\n';
//   // Invalid("frame 1 at byte 1032: flags 0x00000000, expected 0x08000000
//   //          (the final-frame flag) on the last frame")
//
//   if (const std::optional<std::size_t> size = zol_driver::unframed_size(stream.size())) {
//     auto summary = zol_driver::unframe_tile_into(stream, buffer.first(*size));
//   }
// clang-format on
//
// For a stream that arrives in pieces (a pipe, a file read in blocks), `FrameStreamReader` checks
// it a frame at a time, in constant memory, and says where the first fault is as numbers too.
//
// The payload. The frames do not record the image's length: the payload they give back is the
// image followed by the zeros that pad its last frame, FRAME_PAYLOAD_SIZE bytes per frame. For the
// same reason the padding cannot be checked: a zero there may be the image's own, and so may any
// other byte, so every payload byte is accepted as it is.
//
// The faults. A stream is refused with a `FrameFault`, or a `DriverError::Invalid` carrying its
// text, when it is empty, is not a whole number of frames (a stream cut mid-frame), or when a
// frame has an index other than its position (modulo 2^32), another tile than the first frame,
// flag bits other than FINAL_FRAME_FLAG, the final-frame flag anywhere but on the last frame or
// not there, a reserved word other than zero, or a trailer byte other than 0xFF. Each frame's
// fields are checked in the order they lie in it; a final-frame flag on a frame that is not the
// last shows when the next frame begins, after the rest of the flagged frame was checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zol_driver/driver_error.hpp>
#include <zol_driver/framing.hpp>

namespace zol_driver {

// Where a frame stream first goes wrong, and how.
struct FrameFault {
  std::uint64_t frame = 0;   // the frame it is in, from 0; for a cut stream, the incomplete one
  std::uint64_t offset = 0;  // the byte of the stream where it shows, from 0: the start of the
                             // wrong field, or of the incomplete frame
  std::string what;          // what is wrong, e.g. "index 5, expected 1"
};

// Writes "frame F at byte O: WHAT", e.g. "frame 1 at byte 1024: index 5, expected 1".
std::ostream& operator<<(std::ostream& out, const FrameFault& fault);

// The fault as the driver's error: DriverError::invalid with the text `operator<<` writes.
[[nodiscard]] DriverError to_driver_error(const FrameFault& fault);

// The header fields of one frame, as stored, whether or not they are right.
struct FrameFields {
  std::uint32_t index = 0;
  std::uint32_t physical_tile = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
};

// Decodes the header of `frame`; checks nothing.
[[nodiscard]] FrameFields frame_fields(std::span<const std::uint8_t, FRAME_SIZE> frame) noexcept;

// The payload bytes of `frame`, between its header and its trailer.
[[nodiscard]] inline std::span<const std::uint8_t, FRAME_PAYLOAD_SIZE> frame_payload(
    std::span<const std::uint8_t, FRAME_SIZE> frame) noexcept {
  return frame.subspan<FRAME_PAYLOAD_OFFSET, FRAME_PAYLOAD_SIZE>();
}

// What a well-formed stream is: the tile its frames are addressed to and how many there are.
struct FrameSummary {
  std::uint32_t physical_tile = 0;
  std::uint64_t frame_count = 0;

  // The payload's size: FRAME_PAYLOAD_SIZE bytes per frame.
  [[nodiscard]] constexpr std::uint64_t payload_size() const noexcept {
    return frame_count * FRAME_PAYLOAD_SIZE;
  }
};

namespace detail {

// Where a reader of a frame stream stands: the frames accepted so far, the first one's tile, and
// whether the last one accepted carried the final-frame flag.
struct FrameReaderState {
  std::uint64_t frames = 0;
  std::uint32_t physical_tile = 0;
  bool final_seen = false;
};

}  // namespace detail

// Checks a frame stream one frame at a time, keeping only a few numbers: for streams that do not
// fit in memory or arrive in pieces. Give it each frame in order with `next`, then call `finish`
// with the number of bytes left over after the last whole frame.
//
//   zol_driver::FrameStreamReader reader;
//   for (each whole frame) if (auto checked = reader.next(frame); !checked) return checked.error();
//   auto summary = reader.finish(leftover_bytes);
//
// A call that finds a fault changes nothing, so the reader still describes the frames before it.
class FrameStreamReader {
 public:
  // Checks the stream's next frame. A fault of an earlier frame may show here: a final-frame flag
  // on the frame before this one.
  [[nodiscard]] std::expected<void, FrameFault> next(
      std::span<const std::uint8_t, FRAME_SIZE> frame);

  // Ends the stream, `trailing_bytes` (fewer than FRAME_SIZE) after the last frame given to
  // `next`. Fails when there were no frames, when the last one lacks the final-frame flag, or when
  // `trailing_bytes` is not zero: the stream was cut inside a frame.
  [[nodiscard]] std::expected<FrameSummary, FrameFault> finish(std::size_t trailing_bytes) const;

  // The frames checked so far and found well-formed (the last one's final-frame flag excepted,
  // which only `finish` or a following frame can judge).
  [[nodiscard]] std::uint64_t frame_count() const noexcept { return state_.frames; }

  // The tile of the first frame; empty before any frame was accepted.
  [[nodiscard]] std::optional<std::uint32_t> physical_tile() const noexcept;

 private:
  detail::FrameReaderState state_;
};

// The size of the payload of a stream of `stream_length` bytes: FRAME_PAYLOAD_SIZE per frame.
// Empty when the length cannot be that of a well-formed stream: zero, or not a multiple of
// FRAME_SIZE.
[[nodiscard]] std::optional<std::size_t> unframed_size(std::size_t stream_length) noexcept;

// Checks that `stream` is the frames of one tile image and writes their payload (see above: the
// image and the zeros after it) into `payload`, which must hold exactly
// `unframed_size(stream.size())` bytes and must not overlap `stream`. Allocates nothing, except
// for the text of an error.
//
// Fails with `DriverError::Invalid` when the stream is not well-formed, with the text of its
// `FrameFault`. The stream is read once, each frame's payload copied as soon as the frame is
// found well-formed, so on such a fault `payload` holds the payloads of the frames before the
// fault's frame (the F of its text, "frame F at byte O: ..."); the rest of it is unspecified.
// Fails as well, writing nothing to `payload`, when `payload` has any other size or overlaps the
// stream, or when the stream's length is none a well-formed stream has: such a stream is refused
// for its faults whatever `payload`'s size.
//
// Large payloads (tens of MiB) may be written with stores that bypass the cache.
[[nodiscard]] std::expected<FrameSummary, DriverError> unframe_tile_into(
    std::span<const std::uint8_t> stream, std::span<std::uint8_t> payload);

// A well-formed stream's tile, frame count and payload.
struct UnframedTile {
  std::uint32_t physical_tile = 0;
  std::uint64_t frame_count = 0;
  std::vector<std::uint8_t> payload;  // the image and the zeros padding its last frame
};

// Checks `stream` as `unframe_tile_into` does and returns its payload in a new buffer of exactly
// its size. Fails with `DriverError::Invalid` when the stream is not well-formed, returning
// nothing of it: the buffer, allocated before the check when the stream's length is that of a
// well-formed stream, is freed.
[[nodiscard]] std::expected<UnframedTile, DriverError> unframe_tile(
    std::span<const std::uint8_t> stream);

}  // namespace zol_driver
