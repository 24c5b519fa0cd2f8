#include <zol_driver/framing.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "cpu_features.hpp"
#include "little_endian.hpp"
#include "messages.hpp"
#include "opaque.hpp"
#include "spans.hpp"

// Large outputs are written with AVX2 streaming stores where the processor has them, chosen at run
// time; that takes the GNU compilers' target attributes.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOL_FRAMING_STREAMING_STORES 1
#endif

namespace zol_driver {
namespace {

constexpr std::string_view EMPTY_IMAGE_TEXT = "cannot frame empty tile image";

// Every byte of a frame's trailer.
constexpr std::uint8_t TRAILER_BYTE = 0xFF;

constexpr std::size_t CACHE_LINE_SIZE = 64;

struct FrameHeader {
  std::uint32_t index;
  std::uint32_t physical_tile;
  std::uint32_t flags;
};

// Which bytes a frame writer stores: all of them, or all but the reserved word and the payload's
// zero tail, for an output that holds zeros there already.
enum class Zeros : bool { Write, AlreadyThere };

// The image bytes that frame number `frame` carries: a payload's worth, fewer on the last frame.
// Clamped at both ends, so that no frame count can make it read outside the image.
std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> image,
                                         std::size_t frame) noexcept {
  const std::size_t start = std::min(frame * FRAME_PAYLOAD_SIZE, image.size());
  return image.subspan(start, std::min(FRAME_PAYLOAD_SIZE, image.size() - start));
}

// Writes one frame at `frame`: every byte, or with Zeros::AlreadyThere all but the zeros; each
// once.
template <Zeros ZEROS>
void write_frame(std::uint8_t* frame, const FrameHeader& header,
                 std::span<const std::uint8_t> payload) noexcept {
  little_endian::store32(frame + FRAME_INDEX_OFFSET, header.index);
  little_endian::store32(frame + FRAME_TILE_OFFSET, header.physical_tile);
  little_endian::store32(frame + FRAME_FLAGS_OFFSET, header.flags);
  std::uint8_t* const payload_area = frame + FRAME_PAYLOAD_OFFSET;
  std::memcpy(payload_area, payload.data(), detail::opaque(payload.size()));
  if constexpr (ZEROS == Zeros::Write) {
    little_endian::store32(frame + FRAME_RESERVED_OFFSET, 0);
    if (payload.size() < FRAME_PAYLOAD_SIZE) {
      std::memset(payload_area + payload.size(), 0, detail::opaque(FRAME_PAYLOAD_SIZE - payload.size()));
    }
  }
  std::memset(frame + FRAME_TRAILER_OFFSET, TRAILER_BYTE, FRAME_TRAILER_SIZE);
}

using FrameWriter = void (*)(std::uint8_t*, const FrameHeader&,
                             std::span<const std::uint8_t>) noexcept;

// Frames ahead of the one being written whose lines are requested early (see prefetch_frame).
constexpr std::size_t PREFETCH_DISTANCE = 2;

// Asks for the cache lines of the frame at `frame` before its stores reach them. Each store to a
// line that is not in the cache otherwise waits for the line to arrive; requested a couple of
// frames early, the lines are there in time (measured: in-cache framing from 1.1 times a memcpy of
// the same size to about 0.95).
void prefetch_frame(const std::uint8_t* frame) noexcept {
#if defined(__GNUC__)
  for (std::size_t line = 0; line < FRAME_SIZE; line += CACHE_LINE_SIZE) {
    __builtin_prefetch(frame + line, 1);
  }
#else
  static_cast<void>(frame);
#endif
}

// Writes the frames of `image` into `output`, which holds a whole number of them. Always inlined,
// so that in the AVX2 streaming loops it runs, and inlines WRITE, with their instruction set.
template <FrameWriter WRITE, bool PREFETCH>
[[gnu::always_inline]] inline void write_frames(std::uint32_t physical_tile,
                                                std::span<const std::uint8_t> image,
                                                std::span<std::uint8_t> output) noexcept {
  const std::size_t frames = output.size() / FRAME_SIZE;
  if (frames == 0) {
    return;  // no last frame, whose number below would wrap around
  }
  const auto write = [&](std::size_t frame, std::span<const std::uint8_t> payload) {
    const std::uint32_t flags = frame + 1 == frames ? FINAL_FRAME_FLAG : 0;
    WRITE(output.data() + frame * FRAME_SIZE,
          {.index = static_cast<std::uint32_t>(frame),
           .physical_tile = physical_tile,
           .flags = flags},
          payload);
  };
  // Every frame before the last carries a full payload, so their loop asks no frame where its
  // payload ends; for an image of a frame or two, asking cost as much as the copying (measured at
  // 993 B: frame_tile from 1.08-1.14 times a zero-filled vector and a memcpy to 1.03-1.05).
  // Bounded by the image as well, so that no frame count can make a frame read outside it.
  const std::size_t full_frames = std::min(frames - 1, image.size() / FRAME_PAYLOAD_SIZE);
  for (std::size_t frame = 0; frame < full_frames; ++frame) {
    if (PREFETCH && frame + PREFETCH_DISTANCE < frames) {
      prefetch_frame(output.data() + (frame + PREFETCH_DISTANCE) * FRAME_SIZE);
    }
    write(frame, image.subspan(frame * FRAME_PAYLOAD_SIZE, FRAME_PAYLOAD_SIZE));
  }
  write(frames - 1, payload_of(image, frames - 1));
}

#if defined(ZOL_FRAMING_STREAMING_STORES)

// Outputs from this size up are written with streaming stores. Below it the frames are likely to
// fit in the cache, where plain stores are as fast and leave the data at hand; above it a plain
// store first reads every destination line from memory, which streaming stores skip.
constexpr std::size_t STREAMING_THRESHOLD = std::size_t{64} << 20;

// A streaming store writes 32 aligned bytes. A frame starts either on such a block or half-way
// into one (any output aligned to 16 bytes, as allocations are); each has its own writer below.
constexpr std::size_t VECTOR_SIZE = sizeof(__m256i);
constexpr std::size_t HALF_VECTOR_SIZE = sizeof(__m128i);
static_assert(FRAME_HEADER_SIZE == HALF_VECTOR_SIZE && FRAME_TRAILER_SIZE == HALF_VECTOR_SIZE);
static_assert(FRAME_SIZE % VECTOR_SIZE == 0 && FRAME_PAYLOAD_SIZE % VECTOR_SIZE == 0);
constexpr std::size_t PAYLOAD_VECTORS = FRAME_PAYLOAD_SIZE / VECTOR_SIZE;

[[gnu::target("avx2")]] __m128i header_vector(const FrameHeader& header) noexcept {
  // x86 is little-endian: the lanes land in the header's field order, the reserved word last.
  return _mm_set_epi32(0, static_cast<int>(header.flags), static_cast<int>(header.physical_tile),
                       static_cast<int>(header.index));
}

[[gnu::target("avx2")]] __m128i trailer_vector() noexcept {
  return _mm_set1_epi8(static_cast<char>(TRAILER_BYTE));
}

// As write_frame<Zeros::Write>, with streaming stores, for a frame aligned to VECTOR_SIZE: the
// first vector holds the header and the payload's first half vector, the last one the payload's
// last half vector and the trailer, those between the rest of the payload. Every store is in
// address order, so that each line's write-combining buffer fills and leaves whole.
[[gnu::target("avx2")]] void stream_aligned_frame(std::uint8_t* frame, const FrameHeader& header,
                                                  std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() != FRAME_PAYLOAD_SIZE) {
    // Only an image's last frame is partial; one frame is not worth a streaming path of its own.
    write_frame<Zeros::Write>(frame, header, payload);
    return;
  }
  const std::uint8_t* const in = payload.data();
  auto* const out = reinterpret_cast<__m256i*>(frame);
  _mm256_stream_si256(out, _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                            header_vector(header)));
  for (std::size_t i = 1; i < PAYLOAD_VECTORS; ++i) {
    _mm256_stream_si256(out + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                     in + HALF_VECTOR_SIZE + (i - 1) * VECTOR_SIZE)));
  }
  const auto* const last_half =
      reinterpret_cast<const __m128i*>(in + FRAME_PAYLOAD_SIZE - HALF_VECTOR_SIZE);
  _mm256_stream_si256(out + PAYLOAD_VECTORS,
                      _mm256_set_m128i(trailer_vector(), _mm_loadu_si128(last_half)));
}

// As stream_aligned_frame, for a frame half-way into a vector: the payload is then aligned, and
// the header and the trailer are half-vector stores.
[[gnu::target("avx2")]] void stream_offset_frame(std::uint8_t* frame, const FrameHeader& header,
                                                 std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() != FRAME_PAYLOAD_SIZE) {
    write_frame<Zeros::Write>(frame, header, payload);
    return;
  }
  const auto* const in = reinterpret_cast<const __m256i*>(payload.data());
  auto* const out = reinterpret_cast<__m256i*>(frame + FRAME_PAYLOAD_OFFSET);
  _mm_stream_si128(reinterpret_cast<__m128i*>(frame), header_vector(header));
  for (std::size_t i = 0; i < PAYLOAD_VECTORS; ++i) {
    _mm256_stream_si256(out + i, _mm256_loadu_si256(in + i));
  }
  _mm_stream_si128(reinterpret_cast<__m128i*>(frame + FRAME_TRAILER_OFFSET), trailer_vector());
}

// Streaming stores are weakly ordered: each loop ends with a fence, which makes them visible before
// whatever the caller stores next (a doorbell, a ready flag).
[[gnu::target("avx2"), gnu::noinline]] void stream_aligned_frames(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image,
    std::span<std::uint8_t> output) noexcept {
  write_frames<&stream_aligned_frame, false>(physical_tile, image, output);
  _mm_sfence();
}

[[gnu::target("avx2"), gnu::noinline]] void stream_offset_frames(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image,
    std::span<std::uint8_t> output) noexcept {
  write_frames<&stream_offset_frame, false>(physical_tile, image, output);
  _mm_sfence();
}

// Writes the frames of an output of STREAMING_THRESHOLD bytes or more with streaming stores, when
// the processor has AVX2 and the output is aligned to half a vector; otherwise does nothing and
// returns false.
bool stream_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                   std::span<std::uint8_t> output) noexcept {
  if (!detail::has_avx2()) {
    return false;
  }
  switch (std::bit_cast<std::uintptr_t>(output.data()) % VECTOR_SIZE) {
    case 0:
      stream_aligned_frames(physical_tile, image, output);
      return true;
    case HALF_VECTOR_SIZE:
      stream_offset_frames(physical_tile, image, output);
      return true;
    default:
      return false;
  }
}

#endif

// Frames `image` into `output`, which holds exactly its frames and does not overlap it.
template <Zeros ZEROS>
void frame_image(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                 std::span<std::uint8_t> output) noexcept {
#if defined(ZOL_FRAMING_STREAMING_STORES)
  // The size first, in line: the many small outputs skip the call.
  if (output.size() >= STREAMING_THRESHOLD && stream_frames(physical_tile, image, output)) {
    return;
  }
#endif
  write_frames<&write_frame<ZEROS>, true>(physical_tile, image, output);
}

// An image the framing calls refuse; out of line and cold, as every refusal is.
[[gnu::cold, gnu::noinline]] DriverError cannot_frame(std::size_t image_length) {
  if (image_length == 0) {
    return DriverError::invalid(EMPTY_IMAGE_TEXT);
  }
  return detail::invalid({"cannot frame tile image of ", image_length,
                          " bytes: the longest that can be framed has ", MAX_IMAGE_SIZE});
}

}  // namespace

std::optional<std::size_t> framed_size(std::size_t image_length) noexcept {
  if (image_length == 0 || image_length > MAX_IMAGE_SIZE) {
    return std::nullopt;
  }
  const std::size_t frames = (image_length - 1) / FRAME_PAYLOAD_SIZE + 1;
  return frames * FRAME_SIZE;
}

std::expected<void, DriverError> frame_tile_into(std::uint32_t physical_tile,
                                                 std::span<const std::uint8_t> image,
                                                 std::span<std::uint8_t> output) {
  const std::optional<std::size_t> size = framed_size(image.size());
  if (!size) {
    return std::unexpected(cannot_frame(image.size()));
  }
  if (output.size() != *size) {
    return std::unexpected(detail::invalid({"output of ", output.size(),
                                            " bytes cannot hold the frames of a ", image.size(),
                                            "-byte tile image: they take exactly ", *size,
                                            " bytes"}));
  }
  if (detail::overlap(image, output)) {
    return std::unexpected(detail::invalid({"output overlaps the tile image it frames"}));
  }
  frame_image<Zeros::Write>(physical_tile, image, output);
  return {};
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  const std::optional<std::size_t> size = framed_size(image.size());
  if (!size) {
    return std::unexpected(cannot_frame(image.size()));
  }
  // Zero-filled, exactly sized: the call's one allocation. The fill supplies the reserved words
  // and the zero tail, and a new buffer is the right size and overlaps nothing, so the frames go
  // straight in, without frame_tile_into's checks or its zero stores (at small sizes they cost as
  // much as the framing).
  std::vector<std::uint8_t> output(*size);
  frame_image<Zeros::AlreadyThere>(physical_tile, image, output);
  return output;
}

}  // namespace zol_driver
