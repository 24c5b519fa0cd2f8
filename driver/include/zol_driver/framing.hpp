// Tile image framing: the byte image of one tile cut into fixed-size frames addressed to the tile.
//
// Defines the frame format (the constants below), `frame_tile`, which returns the frames of an
// image in a new buffer, and, for drivers that frame straight into memory they own (a DMA ring, a
// mapped window), `framed_size` and `frame_tile_into`, which write the same frames there.
//
//   auto frames = zol_driver::frame_tile(physical_tile, image);   // std::vector<std::uint8_t>
//   if (!frames) return std::unexpected(std::move(frames).error());
//
//   if (const std::optional<std::size_t> size = zol_driver::framed_size(image.size())) {
//     auto written = zol_driver::frame_tile_into(physical_tile, image, dma_window.first(*size));
//   }
//
// Frame format. An image becomes ceil(length / FRAME_PAYLOAD_SIZE) frames of FRAME_SIZE bytes, back
// to back: frame f is bytes [f * FRAME_SIZE, (f + 1) * FRAME_SIZE) and carries image bytes
// [f * FRAME_PAYLOAD_SIZE, (f + 1) * FRAME_PAYLOAD_SIZE). Every multi-byte field is an unsigned
// 32-bit little-endian number. No frame carries the image length: the final-frame flag ends it.
//
//   offset 0       4       8       12      16                                 1008        1024
//          +-------+-------+-------+-------+----------------------------------+-----------+
//          | index | tile  | flags |   0   | payload: 992 image bytes,        | 16 x 0xFF |
//          |       |       |       |       | zero after the image's end       |           |
//          +-------+-------+-------+-------+----------------------------------+-----------+
//          |<------ header, 16 bytes ----->|                                  |<-trailer->|
//
//   index  the frame's position in the image, from 0 (the frame number modulo 2^32)
//   tile   the physical tile number, as given
//   flags  0b0000'1000'0000'0000'0000'0000'0000'0000 on the last frame (bytes 00 00 00 08), else 0
//                 ^
//                 FINAL_FRAME_FLAG (bit 27), the only bit ever set
//   0      reserved, always zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <zol_driver/driver_error.hpp>

namespace zol_driver {

// Size of every frame, in bytes.
inline constexpr std::size_t FRAME_SIZE = 1024;

// Size of the header at the start of a frame: index, tile, flags and the reserved word.
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;

// Size of the trailer at the end of a frame, every byte 0xFF.
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;

// Image bytes carried by one frame, between its header and its trailer.
inline constexpr std::size_t FRAME_PAYLOAD_SIZE =
    FRAME_SIZE - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE;

// The flags value of the last frame of an image; every other frame has flags 0.
inline constexpr std::uint32_t FINAL_FRAME_FLAG = std::uint32_t{1} << 27;

// Where each field starts, counted from the frame's first byte.
inline constexpr std::size_t FRAME_INDEX_OFFSET = 0;
inline constexpr std::size_t FRAME_TILE_OFFSET = 4;
inline constexpr std::size_t FRAME_FLAGS_OFFSET = 8;
inline constexpr std::size_t FRAME_RESERVED_OFFSET = 12;
inline constexpr std::size_t FRAME_PAYLOAD_OFFSET = 16;
inline constexpr std::size_t FRAME_TRAILER_OFFSET = 1008;

static_assert(FRAME_PAYLOAD_SIZE == 992);
static_assert(FINAL_FRAME_FLAG == 0x0800'0000);
static_assert(FRAME_TILE_OFFSET == FRAME_INDEX_OFFSET + 4);
static_assert(FRAME_FLAGS_OFFSET == FRAME_TILE_OFFSET + 4);
static_assert(FRAME_RESERVED_OFFSET == FRAME_FLAGS_OFFSET + 4);
static_assert(FRAME_PAYLOAD_OFFSET == FRAME_RESERVED_OFFSET + 4);
static_assert(FRAME_PAYLOAD_OFFSET == FRAME_HEADER_SIZE);
static_assert(FRAME_TRAILER_OFFSET == FRAME_PAYLOAD_OFFSET + FRAME_PAYLOAD_SIZE);
static_assert(FRAME_TRAILER_OFFSET + FRAME_TRAILER_SIZE == FRAME_SIZE);

// The longest image that can be framed: its framed size is the largest multiple of FRAME_SIZE that
// std::size_t holds. On a 64-bit target it is far beyond any real image (about 15.5 EiB), so it
// matters only as the line past which lengths are refused instead of wrapping around.
inline constexpr std::size_t MAX_IMAGE_SIZE =
    std::numeric_limits<std::size_t>::max() / FRAME_SIZE * FRAME_PAYLOAD_SIZE;

// The number of bytes the frames of an image of `image_length` bytes take: a whole number of
// frames, at least FRAME_SIZE. Empty when the image cannot be framed: when it is empty, or longer
// than MAX_IMAGE_SIZE (its framed size would not fit in std::size_t). So it has a value exactly
// when `frame_tile` of such an image succeeds.
[[nodiscard]] std::optional<std::size_t> framed_size(std::size_t image_length) noexcept;

// Writes the frames of `image`, addressed to `physical_tile`, into `output`, which must hold
// exactly `framed_size(image.size())` bytes and must not overlap `image`. Every byte of `output` is
// written (reserved words and the payload after the image's end with zeros), so a buffer holding
// old data comes out the same as a fresh one. Allocates nothing.
//
// Fails with `DriverError::Invalid`, leaving `output` untouched, when `image` is empty ("cannot
// frame empty tile image"), longer than MAX_IMAGE_SIZE, or overlapping `output`, or when `output`
// has any other size than the framed size. Any `physical_tile` is accepted and copied verbatim.
//
// Large outputs (tens of MiB) may be written with stores that bypass the cache, as a device, not
// the CPU, is expected to read them next.
[[nodiscard]] std::expected<void, DriverError> frame_tile_into(std::uint32_t physical_tile,
                                                               std::span<const std::uint8_t> image,
                                                               std::span<std::uint8_t> output);

// The frames of `image`, addressed to `physical_tile`, in a new buffer of exactly
// `framed_size(image.size())` bytes (its capacity equals its size): the call's only allocation,
// which the caller owns. `image` is only read, and may be released once the call returns.
//
// Fails with `DriverError::Invalid` when `image` is empty (text "cannot frame empty tile image"; no
// frame buffer is allocated) or longer than MAX_IMAGE_SIZE. Running out of memory for the buffer is
// not a DriverError: the allocation throws std::bad_alloc, as any allocation does.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace zol_driver
