#include <zol_driver/frame_reader.hpp>

#include <zol_text/write.hpp>

#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "cpu_features.hpp"
#include "spans.hpp"
#include "little_endian.hpp"

// Payloads are copied with AVX2 vectors where the processor has them, chosen at run time, and
// large ones streamed past the cache; that takes the GNU compilers' target attributes.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOL_READER_VECTOR_COPY 1
#endif

namespace zol_driver {
namespace {

constexpr std::uint8_t TRAILER_BYTE = 0xFF;

// "0x" and `digits` lower-case hexadecimal digits.
std::string hex(std::uint32_t value, int digits) {
  std::string text(2 + static_cast<std::size_t>(digits), '0');
  text[1] = 'x';
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  const auto length = static_cast<std::size_t>(end - buffer);
  std::memcpy(text.data() + text.size() - length, buffer, length);
  return text;
}

std::string hex32(std::uint32_t value) { return hex(value, 8); }

// The final-frame flag as the fault texts name it.
constexpr std::string_view FINAL_FLAG_TEXT = "0x08000000 (the final-frame flag)";
static_assert(FINAL_FRAME_FLAG == 0x0800'0000);

FrameFault fault_at(std::uint64_t frame, std::size_t field_offset, std::string what) {
  return FrameFault{
      .frame = frame, .offset = frame * FRAME_SIZE + field_offset, .what = std::move(what)};
}

// Frame `frame` carries the final-frame flag, and more of the stream follows it.
FrameFault early_final_flag(std::uint64_t frame) {
  return fault_at(frame, FRAME_FLAGS_OFFSET,
                  "flags " + std::string(FINAL_FLAG_TEXT) +
                      " on a frame that is not the last, expected " + hex32(0));
}

// Where the reader stands: the frames accepted so far, the first one's tile, and whether the last
// accepted frame carried the final-frame flag.
struct ReaderState {
  std::uint64_t frames = 0;
  std::uint32_t physical_tile = 0;
  bool final_seen = false;
};

bool whole_trailer(const std::uint8_t* frame) noexcept {
  std::uint64_t halves[2];
  static_assert(sizeof halves == FRAME_TRAILER_SIZE);
  std::memcpy(halves, frame + FRAME_TRAILER_OFFSET, sizeof halves);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// A frame inside the stream, after the first and before the last: the one the loops see nearly
// always, checked with a few loads and compares; anything else takes the slow path.
bool inner_frame(const ReaderState& state, const std::uint8_t* frame) noexcept {
  return state.frames != 0 && !state.final_seen &&
         little_endian::load32(frame + FRAME_INDEX_OFFSET) ==
             static_cast<std::uint32_t>(state.frames) &&
         little_endian::load32(frame + FRAME_TILE_OFFSET) == state.physical_tile &&
         little_endian::load32(frame + FRAME_FLAGS_OFFSET) == 0 &&
         little_endian::load32(frame + FRAME_RESERVED_OFFSET) == 0 && whole_trailer(frame);
}

// Checks a frame field by field, in the order they lie in it, and names the first that is wrong;
// out of line and cold, so that the loops stay small.
[[gnu::cold, gnu::noinline]] std::expected<void, FrameFault> check_slowly(
    ReaderState& state, const std::uint8_t* frame) {
  const std::uint64_t number = state.frames;
  if (state.final_seen) {
    return std::unexpected(early_final_flag(number - 1));
  }
  const std::uint32_t index = little_endian::load32(frame + FRAME_INDEX_OFFSET);
  if (index != static_cast<std::uint32_t>(number)) {
    return std::unexpected(fault_at(number, FRAME_INDEX_OFFSET,
                                    "index " + std::to_string(index) + ", expected " +
                                        std::to_string(static_cast<std::uint32_t>(number))));
  }
  const std::uint32_t tile = little_endian::load32(frame + FRAME_TILE_OFFSET);
  if (number != 0 && tile != state.physical_tile) {
    return std::unexpected(fault_at(number, FRAME_TILE_OFFSET,
                                    "tile " + std::to_string(tile) + ", expected " +
                                        std::to_string(state.physical_tile) +
                                        " (the tile of frame 0)"));
  }
  const std::uint32_t flags = little_endian::load32(frame + FRAME_FLAGS_OFFSET);
  if ((flags & ~FINAL_FRAME_FLAG) != 0) {
    return std::unexpected(fault_at(number, FRAME_FLAGS_OFFSET,
                                    "flags " + hex32(flags) + " has unknown bits " +
                                        hex32(flags & ~FINAL_FRAME_FLAG) + ", expected " +
                                        hex32(0) + ", or " + std::string(FINAL_FLAG_TEXT) +
                                        " on the last frame"));
  }
  const std::uint32_t reserved = little_endian::load32(frame + FRAME_RESERVED_OFFSET);
  if (reserved != 0) {
    return std::unexpected(fault_at(number, FRAME_RESERVED_OFFSET,
                                    "reserved word " + hex32(reserved) + ", expected " + hex32(0)));
  }
  for (std::size_t i = 0; i < FRAME_TRAILER_SIZE; ++i) {
    const std::uint8_t byte = frame[FRAME_TRAILER_OFFSET + i];
    if (byte != TRAILER_BYTE) {
      return std::unexpected(
          fault_at(number, FRAME_TRAILER_OFFSET + i,
                   "trailer byte " + hex(byte, 2) + ", expected " + hex(TRAILER_BYTE, 2)));
    }
  }
  if (number == 0) {
    state.physical_tile = tile;
  }
  state.final_seen = flags == FINAL_FRAME_FLAG;
  ++state.frames;
  return {};
}

std::expected<void, FrameFault> check_frame(ReaderState& state, const std::uint8_t* frame) {
  if (inner_frame(state, frame)) [[likely]] {
    ++state.frames;
    return {};
  }
  return check_slowly(state, frame);
}

std::expected<FrameSummary, FrameFault> finish_stream(const ReaderState& state,
                                                      std::size_t trailing_bytes) {
  if (trailing_bytes != 0) {
    if (state.final_seen) {
      // Bytes after a final frame: the flag came too early, which lies before the cut.
      return std::unexpected(early_final_flag(state.frames - 1));
    }
    return std::unexpected(fault_at(state.frames, 0,
                                    "the stream ends after " + std::to_string(trailing_bytes) +
                                        " of the frame's " + std::to_string(FRAME_SIZE) +
                                        " bytes"));
  }
  if (state.frames == 0) {
    return std::unexpected(fault_at(0, 0, "the stream is empty, expected at least one frame"));
  }
  if (!state.final_seen) {
    return std::unexpected(fault_at(
        state.frames - 1, FRAME_FLAGS_OFFSET,
        "flags " + hex32(0) + ", expected " + std::string(FINAL_FLAG_TEXT) + " on the last frame"));
  }
  return FrameSummary{.physical_tile = state.physical_tile, .frame_count = state.frames};
}

// Frames ahead of the one being checked whose header and trailer are requested early: the check
// reads two lines of each frame and little else, so it waits on each line unless the request
// went out well before (measured on a 16 MiB stream in the cache: 0.19 ms to 0.13 ms).
constexpr std::size_t CHECK_PREFETCH_DISTANCE = 16;

void prefetch_checked_lines(const std::uint8_t* frame) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(frame);
  __builtin_prefetch(frame + FRAME_TRAILER_OFFSET);
#else
  static_cast<void>(frame);
#endif
}

// Checks a whole stream held in memory.
std::expected<FrameSummary, FrameFault> check_stream(std::span<const std::uint8_t> stream) {
  ReaderState state;
  const std::size_t frames = stream.size() / FRAME_SIZE;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    if (frame + CHECK_PREFETCH_DISTANCE < frames) {
      prefetch_checked_lines(stream.data() + (frame + CHECK_PREFETCH_DISTANCE) * FRAME_SIZE);
    }
    if (auto checked = check_frame(state, stream.data() + frame * FRAME_SIZE); !checked) {
      return std::unexpected(std::move(checked).error());
    }
  }
  return finish_stream(state, stream.size() % FRAME_SIZE);
}

// Hides a copy length from the optimiser, which would otherwise expand a copy of a known length
// inline as `rep movsq`, slower for payload-sized blocks than the C library's vector loops.
std::size_t opaque(std::size_t length) noexcept {
#if defined(__GNUC__)
  asm("" : "+r"(length));
#endif
  return length;
}

#if defined(ZOL_READER_VECTOR_COPY)

// Payloads from this size up are written with streaming stores: below it they are likely to fit
// in the cache, where plain stores are as fast and leave the data at hand; above it a plain store
// first reads each destination line from memory, which a streaming store skips.
constexpr std::size_t STREAMING_THRESHOLD = std::size_t{32} << 20;

// The copies store whole aligned vectors. A payload is a whole number of them, so with the first
// payload on a vector boundary every payload starts on one; with the first half-way into a
// vector, every vector but the first and last holds the end of one payload and the start of the
// next, or the middle of one.
constexpr std::size_t VECTOR_SIZE = sizeof(__m256i);
constexpr std::size_t HALF_VECTOR_SIZE = sizeof(__m128i);
static_assert(FRAME_PAYLOAD_SIZE % VECTOR_SIZE == 0);
constexpr std::size_t PAYLOAD_VECTORS = FRAME_PAYLOAD_SIZE / VECTOR_SIZE;

template <bool STREAM>
[[gnu::target("avx2")]] inline void put(std::uint8_t* at, __m256i value) noexcept {
  if constexpr (STREAM) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(at), value);
  } else {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), value);
  }
}

[[gnu::target("avx2")]] inline __m256i load(const std::uint8_t* at) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

[[gnu::target("avx2")]] inline __m128i load_half(const std::uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Streaming stores are weakly ordered: the fence makes them visible before whatever the caller
// stores next.
[[gnu::target("avx2")]] inline void fence_if(bool streamed) noexcept {
  if (streamed) {
    _mm_sfence();
  }
}

template <bool STREAM>
[[gnu::target("avx2"), gnu::noinline]] void copy_to_aligned(const std::uint8_t* frames,
                                                            std::size_t count,
                                                            std::uint8_t* out) noexcept {
  for (std::size_t frame = 0; frame < count; ++frame) {
    const std::uint8_t* const in = frames + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET;
    std::uint8_t* const to = out + frame * FRAME_PAYLOAD_SIZE;
    for (std::size_t i = 0; i < PAYLOAD_VECTORS; ++i) {
      put<STREAM>(to + i * VECTOR_SIZE, load(in + i * VECTOR_SIZE));
    }
  }
  fence_if(STREAM);
}

template <bool STREAM>
[[gnu::target("avx2"), gnu::noinline]] void copy_to_offset(const std::uint8_t* frames,
                                                           std::size_t count,
                                                           std::uint8_t* out) noexcept {
  std::memcpy(out, frames + FRAME_PAYLOAD_OFFSET, HALF_VECTOR_SIZE);
  constexpr std::size_t LAST_HALF = FRAME_PAYLOAD_SIZE - HALF_VECTOR_SIZE;
  for (std::size_t frame = 0; frame < count; ++frame) {
    const std::uint8_t* const in = frames + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET;
    std::uint8_t* const to = out + frame * FRAME_PAYLOAD_SIZE;
    for (std::size_t i = 0; i + 1 < PAYLOAD_VECTORS; ++i) {
      put<STREAM>(to + HALF_VECTOR_SIZE + i * VECTOR_SIZE,
                  load(in + HALF_VECTOR_SIZE + i * VECTOR_SIZE));
    }
    if (frame + 1 < count) {
      put<STREAM>(to + LAST_HALF,
                  _mm256_set_m128i(load_half(in + FRAME_SIZE), load_half(in + LAST_HALF)));
    } else {
      std::memcpy(to + LAST_HALF, in + LAST_HALF, HALF_VECTOR_SIZE);
    }
  }
  fence_if(STREAM);
}

// Copies the payloads with AVX2 vectors, streaming them past the cache when they are many, when
// the processor has AVX2 and the output starts on a vector or half-way into one; otherwise does
// nothing and returns false.
bool copy_by_vectors(const std::uint8_t* frames, std::size_t count, std::span<std::uint8_t> out) {
  if (!detail::has_avx2()) {
    return false;
  }
  const bool stream = out.size() >= STREAMING_THRESHOLD;
  switch (std::bit_cast<std::uintptr_t>(out.data()) % VECTOR_SIZE) {
    case 0:
      (stream ? copy_to_aligned<true> : copy_to_aligned<false>)(frames, count, out.data());
      return true;
    case HALF_VECTOR_SIZE:
      (stream ? copy_to_offset<true> : copy_to_offset<false>)(frames, count, out.data());
      return true;
    default:
      return false;
  }
}

#endif

// Copies the payload of each of the `stream`'s whole frames into `out`, back to back.
void copy_payloads(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) noexcept {
  const std::size_t count = stream.size() / FRAME_SIZE;
#if defined(ZOL_READER_VECTOR_COPY)
  if (copy_by_vectors(stream.data(), count, out)) {
    return;
  }
#endif
  for (std::size_t frame = 0; frame < count; ++frame) {
    std::memcpy(out.data() + frame * FRAME_PAYLOAD_SIZE,
                stream.data() + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET,
                opaque(FRAME_PAYLOAD_SIZE));
  }
}


[[gnu::cold, gnu::noinline]] DriverError wrong_payload_size(std::size_t payload_size,
                                                            std::size_t frames,
                                                            std::size_t needed) {
  return DriverError::invalid("payload buffer of " + std::to_string(payload_size) +
                              " bytes cannot hold the payload of a " + std::to_string(frames) +
                              "-frame stream: it takes exactly " + std::to_string(needed) +
                              " bytes");
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FrameFault& fault) {
  zol_text::write_raw(out, "frame ");
  zol_text::write_decimal(out, fault.frame);
  zol_text::write_raw(out, " at byte ");
  zol_text::write_decimal(out, fault.offset);
  zol_text::write_raw(out, ": ");
  return zol_text::write_raw(out, fault.what);
}

DriverError to_driver_error(const FrameFault& fault) {
  std::ostringstream text;
  text << fault;
  return DriverError::invalid(std::move(text).str());
}

FrameFields frame_fields(std::span<const std::uint8_t, FRAME_SIZE> frame) noexcept {
  return FrameFields{.index = little_endian::load32(frame.data() + FRAME_INDEX_OFFSET),
                     .physical_tile = little_endian::load32(frame.data() + FRAME_TILE_OFFSET),
                     .flags = little_endian::load32(frame.data() + FRAME_FLAGS_OFFSET),
                     .reserved = little_endian::load32(frame.data() + FRAME_RESERVED_OFFSET)};
}

std::expected<void, FrameFault> FrameStreamReader::next(
    std::span<const std::uint8_t, FRAME_SIZE> frame) {
  ReaderState state{.frames = frames_, .physical_tile = physical_tile_, .final_seen = final_seen_};
  auto checked = check_frame(state, frame.data());
  if (checked) {
    frames_ = state.frames;
    physical_tile_ = state.physical_tile;
    final_seen_ = state.final_seen;
  }
  return checked;
}

std::expected<FrameSummary, FrameFault> FrameStreamReader::finish(
    std::size_t trailing_bytes) const {
  return finish_stream(
      ReaderState{.frames = frames_, .physical_tile = physical_tile_, .final_seen = final_seen_},
      trailing_bytes);
}

std::optional<std::uint32_t> FrameStreamReader::physical_tile() const noexcept {
  if (frames_ == 0) {
    return std::nullopt;
  }
  return physical_tile_;
}

std::optional<std::size_t> unframed_size(std::size_t stream_length) noexcept {
  if (stream_length == 0 || stream_length % FRAME_SIZE != 0) {
    return std::nullopt;
  }
  return stream_length / FRAME_SIZE * FRAME_PAYLOAD_SIZE;
}

std::expected<FrameSummary, DriverError> unframe_tile_into(std::span<const std::uint8_t> stream,
                                                           std::span<std::uint8_t> payload) {
  if (const std::optional<std::size_t> size = unframed_size(stream.size())) {
    if (payload.size() != *size) {
      return std::unexpected(wrong_payload_size(payload.size(), stream.size() / FRAME_SIZE, *size));
    }
    if (detail::overlap(stream, payload)) {
      return std::unexpected(
          DriverError::invalid("payload buffer overlaps the frame stream it reads"));
    }
  }
  // Checked whole before a byte is copied, so that a fault leaves the payload untouched.
  auto summary = check_stream(stream);
  if (!summary) {
    return std::unexpected(to_driver_error(summary.error()));
  }
  copy_payloads(stream, payload);
  return *summary;
}

std::expected<UnframedTile, DriverError> unframe_tile(std::span<const std::uint8_t> stream) {
  auto summary = check_stream(stream);
  if (!summary) {
    return std::unexpected(to_driver_error(summary.error()));
  }
  UnframedTile tile{.physical_tile = summary->physical_tile,
                    .frame_count = summary->frame_count,
                    .payload = std::vector<std::uint8_t>(summary->payload_size())};
  copy_payloads(stream, tile.payload);
  return tile;
}

}  // namespace zol_driver
