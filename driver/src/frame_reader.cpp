#include <zol_driver/frame_reader.hpp>

#include <zol_text/write.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "cpu_features.hpp"
#include "little_endian.hpp"
#include "messages.hpp"
#include "opaque.hpp"
#include "payload_copy.hpp"
#include "spans.hpp"

// Payloads are copied with AVX2 vectors where the processor has them, chosen at run time, and
// large ones streamed past the cache; that takes the GNU compilers' target attributes.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOL_READER_VECTOR_COPY 1
#endif

namespace zol_driver {
namespace {

constexpr std::uint8_t TRAILER_BYTE = 0xFF;

using detail::hex32;
using ReaderState = detail::FrameReaderState;

// The final-frame flag as the fault texts name it.
constexpr std::string_view FINAL_FLAG_TEXT = "0x08000000 (the final-frame flag)";
static_assert(FINAL_FRAME_FLAG == 0x0800'0000);

// The fault at `field_offset` in frame `frame`, saying what is wrong there; out of line and
// cold, as every refusal is.
[[gnu::cold, gnu::noinline]] FrameFault fault_at(std::uint64_t frame, std::size_t field_offset,
                                                 std::initializer_list<detail::MessagePiece> what) {
  return FrameFault{.frame = frame,
                    .offset = frame * FRAME_SIZE + field_offset,
                    .what = detail::message(what)};
}

// Frame `frame` carries the final-frame flag, and more of the stream follows it.
FrameFault early_final_flag(std::uint64_t frame) {
  return fault_at(frame, FRAME_FLAGS_OFFSET,
                  {"flags ", FINAL_FLAG_TEXT, " on a frame that is not the last, expected ",
                   hex32(0)});
}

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
                                    {"index ", index, ", expected ",
                                     static_cast<std::uint32_t>(number)}));
  }
  const std::uint32_t tile = little_endian::load32(frame + FRAME_TILE_OFFSET);
  if (number != 0 && tile != state.physical_tile) {
    return std::unexpected(fault_at(number, FRAME_TILE_OFFSET,
                                    {"tile ", tile, ", expected ", state.physical_tile,
                                     " (the tile of frame 0)"}));
  }
  const std::uint32_t flags = little_endian::load32(frame + FRAME_FLAGS_OFFSET);
  if ((flags & ~FINAL_FRAME_FLAG) != 0) {
    return std::unexpected(fault_at(number, FRAME_FLAGS_OFFSET,
                                    {"flags ", hex32(flags), " has unknown bits ",
                                     hex32(flags & ~FINAL_FRAME_FLAG), ", expected ", hex32(0),
                                     ", or ", FINAL_FLAG_TEXT, " on the last frame"}));
  }
  const std::uint32_t reserved = little_endian::load32(frame + FRAME_RESERVED_OFFSET);
  if (reserved != 0) {
    return std::unexpected(fault_at(number, FRAME_RESERVED_OFFSET,
                                    {"reserved word ", hex32(reserved), ", expected ", hex32(0)}));
  }
  for (std::size_t i = 0; i < FRAME_TRAILER_SIZE; ++i) {
    const std::uint8_t byte = frame[FRAME_TRAILER_OFFSET + i];
    if (byte != TRAILER_BYTE) {
      return std::unexpected(fault_at(
          number, FRAME_TRAILER_OFFSET + i,
          {"trailer byte ", detail::Hex{byte, 2}, ", expected ", detail::Hex{TRAILER_BYTE, 2}}));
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
                                    {"the stream ends after ", trailing_bytes, " of the frame's ",
                                     FRAME_SIZE, " bytes"}));
  }
  if (state.frames == 0) {
    return std::unexpected(fault_at(0, 0, {"the stream is empty, expected at least one frame"}));
  }
  if (!state.final_seen) {
    return std::unexpected(fault_at(
        state.frames - 1, FRAME_FLAGS_OFFSET,
        {"flags ", hex32(0), ", expected ", FINAL_FLAG_TEXT, " on the last frame"}));
  }
  return FrameSummary{.physical_tile = state.physical_tile, .frame_count = state.frames};
}

// Checks a whole stream held in memory and has COPY copy the payload of each frame found
// well-formed before any later frame is checked: the stream is read once, where checking it whole
// before copying would read a stream larger than the cache from memory twice. So that the
// processor fetches ahead along two streams of memory rather than one, which it reads faster, a
// second cursor checks and copies the second half alongside the first, as long as its frames are
// inner frames: frames the check in order would accept too once it got to them. Its first other
// frame (the last frame, or a fault) stops it, and the check in order goes on after the frames it
// took. Always inlined, so that in the AVX2 loops it runs, and inlines COPY, with their
// instruction set.
//
// COPY is called as `copy(frame)` for one frame and `copy(frame, other)` for two at once.
template <typename Copy>
[[gnu::always_inline]] inline std::expected<FrameSummary, FrameFault> read_stream(
    std::span<const std::uint8_t> stream, const Copy& copy) {
  const auto frame_at = [stream](std::size_t frame) { return stream.data() + frame * FRAME_SIZE; };
  ReaderState state;
  const std::size_t frames = stream.size() / FRAME_SIZE;
  const std::size_t half = frames / 2;
  std::size_t ahead = half;  // the second cursor's next frame
  bool ahead_open = true;
  for (std::size_t frame = 0; frame < half; ++frame) {
    if (auto checked = check_frame(state, frame_at(frame)); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    const ReaderState at_ahead{.frames = ahead, .physical_tile = state.physical_tile};
    if (ahead_open && inner_frame(at_ahead, frame_at(ahead))) {
      copy(frame, ahead);
      ++ahead;
    } else {
      ahead_open = false;
      copy(frame);
    }
  }
  // The second cursor's frames are the ones the check in order takes next, unless the frame before
  // them carried the final-frame flag: then that check refuses the first of them for it.
  if (!state.final_seen) {
    state.frames = ahead;
  }
  for (std::size_t frame = state.frames; frame < frames; ++frame) {
    if (auto checked = check_frame(state, frame_at(frame)); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    copy(frame);
  }
  return finish_stream(state, stream.size() % FRAME_SIZE);
}

struct NoCopy {
  void operator()(std::size_t /*frame*/) const noexcept {}
  void operator()(std::size_t /*frame*/, std::size_t /*other*/) const noexcept {}
};

std::expected<FrameSummary, FrameFault> check_stream(std::span<const std::uint8_t> stream) {
  return read_stream(stream, NoCopy{});
}

// Copies payloads from a stream into `out`, which holds them exactly, with the C library's copy.
class PlainCopy {
 public:
  PlainCopy(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) noexcept
      : stream_(stream.data()), out_(out.data()) {}

  void operator()(std::size_t frame) const noexcept {
    std::memcpy(out_ + frame * FRAME_PAYLOAD_SIZE,
                stream_ + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET, detail::opaque(FRAME_PAYLOAD_SIZE));
  }

  void operator()(std::size_t frame, std::size_t other) const noexcept {
    (*this)(frame);
    (*this)(other);
  }

 private:
  const std::uint8_t* stream_;
  std::uint8_t* out_;
};

#if defined(ZOL_READER_VECTOR_COPY)

// Payloads from this size up are written with streaming stores: below it they and their stream
// are likely to fit in the cache, where plain stores are faster and leave the data at hand; above
// it a plain store first reads each destination line from memory, which a streaming store skips.
// Measured on a machine with 16 MiB of shared cache, streams of 4 MiB read 1.6 times as fast with
// plain stores, of 8 MiB 1.6 times as fast with streaming stores; between them, a stream and its
// payload take about three quarters of that cache.
constexpr std::size_t STREAMING_THRESHOLD = std::size_t{6} << 20;

constexpr std::size_t VECTOR_SIZE = sizeof(__m256i);
static_assert(FRAME_PAYLOAD_SIZE % VECTOR_SIZE == 0);
constexpr std::size_t PAYLOAD_VECTORS = FRAME_PAYLOAD_SIZE / VECTOR_SIZE;

// All ones, then all zeros: the VECTOR_SIZE bytes from `VECTOR_SIZE - n` on select a vector's
// first n bytes.
constexpr auto FIRST_BYTES_MASKS = [] {
  std::array<std::uint8_t, 2 * VECTOR_SIZE> masks{};
  std::fill_n(masks.begin(), VECTOR_SIZE, std::uint8_t{0xFF});
  return masks;
}();

[[gnu::target("avx2")]] inline __m256i load(const std::uint8_t* at) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

template <bool STREAM>
[[gnu::target("avx2")]] inline void put(std::uint8_t* at, __m256i value) noexcept {
  if constexpr (STREAM) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(at), value);
  } else {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), value);
  }
}

// Copies payloads from a stream into `out`, which holds them exactly, storing only whole aligned
// vectors (streamed past the cache when STREAM) whatever `out`'s alignment. A payload is a whole
// number of vectors, so every payload in `out` starts the same `lead` bytes before a vector
// boundary: a payload's last `tail` bytes and the next one's first `lead` share a vector, blended
// from two loads. Only the first payload's first `lead` bytes and the last one's last `tail` are
// copied on their own. A frame's copy may write the start of the next frame's payload.
template <bool STREAM>
class VectorCopy {
 public:
  [[gnu::target("avx2")]] VectorCopy(std::span<const std::uint8_t> stream,
                                     std::span<std::uint8_t> out) noexcept
      : stream_(stream.data()),
        out_(out.data()),
        frames_(stream.size() / FRAME_SIZE),
        lead_((VECTOR_SIZE - std::bit_cast<std::uintptr_t>(out.data()) % VECTOR_SIZE) %
              VECTOR_SIZE),
        tail_(VECTOR_SIZE - lead_),
        tail_mask_(load(FIRST_BYTES_MASKS.data() + VECTOR_SIZE - tail_)) {}

  [[gnu::target("avx2")]] void operator()(std::size_t frame) const noexcept {
    for (std::size_t i = 0; i + 1 < PAYLOAD_VECTORS; ++i) {
      put<STREAM>(to(frame, i), load(from(frame, i)));
    }
    copy_ends(frame);
  }

  // Loads and stores of the two frames interleaved, so that both streams are fetched at once.
  [[gnu::target("avx2")]] void operator()(std::size_t frame, std::size_t other) const noexcept {
    for (std::size_t i = 0; i + 1 < PAYLOAD_VECTORS; ++i) {
      const __m256i one = load(from(frame, i));
      const __m256i two = load(from(other, i));
      put<STREAM>(to(frame, i), one);
      put<STREAM>(to(other, i), two);
    }
    copy_ends(frame);
    copy_ends(other);
  }

 private:
  // Where the frame's vector `i` is read and written, counted from the first vector boundary in
  // its payload's place in `out`.
  [[nodiscard]] const std::uint8_t* from(std::size_t frame, std::size_t i) const noexcept {
    return stream_ + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET + lead_ + i * VECTOR_SIZE;
  }
  [[nodiscard]] std::uint8_t* to(std::size_t frame, std::size_t i) const noexcept {
    return out_ + frame * FRAME_PAYLOAD_SIZE + lead_ + i * VECTOR_SIZE;
  }

  [[gnu::target("avx2")]] void copy_ends(std::size_t frame) const noexcept {
    const std::uint8_t* const in = stream_ + frame * FRAME_SIZE + FRAME_PAYLOAD_OFFSET;
    std::uint8_t* const payload = out_ + frame * FRAME_PAYLOAD_SIZE;
    constexpr std::size_t END = FRAME_PAYLOAD_SIZE;
    if (frame == 0) {
      std::memcpy(payload, in, lead_);
    }
    if (frame + 1 < frames_) {
      // This payload's end and, past its trailer and the next frame's header, that one's start.
      put<STREAM>(payload + END - tail_, _mm256_blendv_epi8(load(in + FRAME_SIZE - tail_),
                                                            load(in + END - tail_), tail_mask_));
    } else {
      std::memcpy(payload + END - tail_, in + END - tail_, tail_);
    }
  }

  const std::uint8_t* stream_;
  std::uint8_t* out_;
  std::size_t frames_;
  std::size_t lead_;  // 0 to VECTOR_SIZE - 1
  std::size_t tail_;  // 1 to VECTOR_SIZE
  __m256i tail_mask_;
};

template <bool STREAM>
[[gnu::target("avx2"), gnu::noinline]] std::expected<FrameSummary, FrameFault> read_by_vectors(
    std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) {
  auto read = read_stream(stream, VectorCopy<STREAM>(stream, out));
  if constexpr (STREAM) {
    // Streaming stores are weakly ordered: the fence makes them visible before whatever the
    // caller stores next.
    _mm_sfence();
  }
  return read;
}

#endif

}  // namespace

namespace detail {

bool can_copy_with(PayloadCopy copy) noexcept {
  switch (copy) {
    case PayloadCopy::Plain:
      return true;
    case PayloadCopy::Vectors:
    case PayloadCopy::StreamingVectors:
#if defined(ZOL_READER_VECTOR_COPY)
      return has_avx2();
#else
      return false;
#endif
  }
  std::unreachable();
}

PayloadCopy payload_copy_for(std::size_t payload_size) noexcept {
#if defined(ZOL_READER_VECTOR_COPY)
  if (has_avx2()) {
    return payload_size >= STREAMING_THRESHOLD ? PayloadCopy::StreamingVectors
                                               : PayloadCopy::Vectors;
  }
#else
  static_cast<void>(payload_size);
#endif
  return PayloadCopy::Plain;
}

std::expected<FrameSummary, FrameFault> read_into(std::span<const std::uint8_t> stream,
                                                  std::span<std::uint8_t> out, PayloadCopy copy) {
  switch (copy) {
#if defined(ZOL_READER_VECTOR_COPY)
    case PayloadCopy::Vectors:
      return read_by_vectors<false>(stream, out);
    case PayloadCopy::StreamingVectors:
      return read_by_vectors<true>(stream, out);
#else
    case PayloadCopy::Vectors:
    case PayloadCopy::StreamingVectors:
#endif
    case PayloadCopy::Plain:
      break;
  }
  return read_stream(stream, PlainCopy(stream, out));
}

}  // namespace detail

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

// A check changes the state only once it found the frame well-formed.
std::expected<void, FrameFault> FrameStreamReader::next(
    std::span<const std::uint8_t, FRAME_SIZE> frame) {
  return check_frame(state_, frame.data());
}

std::expected<FrameSummary, FrameFault> FrameStreamReader::finish(
    std::size_t trailing_bytes) const {
  return finish_stream(state_, trailing_bytes);
}

std::optional<std::uint32_t> FrameStreamReader::physical_tile() const noexcept {
  if (state_.frames == 0) {
    return std::nullopt;
  }
  return state_.physical_tile;
}

std::optional<std::size_t> unframed_size(std::size_t stream_length) noexcept {
  if (stream_length == 0 || stream_length % FRAME_SIZE != 0) {
    return std::nullopt;
  }
  return stream_length / FRAME_SIZE * FRAME_PAYLOAD_SIZE;
}

std::expected<FrameSummary, DriverError> unframe_tile_into(std::span<const std::uint8_t> stream,
                                                           std::span<std::uint8_t> payload) {
  // A stream of a length no well-formed stream has is only checked, for its fault: nothing of it
  // is copied, and no buffer size is right for it.
  const std::optional<std::size_t> size = unframed_size(stream.size());
  if (size && payload.size() != *size) {
    return std::unexpected(detail::invalid({"payload buffer of ", payload.size(),
                                            " bytes cannot hold the payload of a ",
                                            stream.size() / FRAME_SIZE,
                                            "-frame stream: it takes exactly ", *size, " bytes"}));
  }
  if (size && detail::overlap(stream, payload)) {
    return std::unexpected(
        detail::invalid({"payload buffer overlaps the frame stream it reads"}));
  }
  auto summary = size ? detail::read_into(stream, payload, detail::payload_copy_for(payload.size()))
                      : check_stream(stream);
  if (!summary) {
    return std::unexpected(to_driver_error(summary.error()));
  }
  return *summary;
}

std::expected<UnframedTile, DriverError> unframe_tile(std::span<const std::uint8_t> stream) {
  // Allocated before the check, which copies as it goes, and dropped if the stream is refused.
  std::vector<std::uint8_t> payload(unframed_size(stream.size()).value_or(0));
  auto summary = payload.empty()
                     ? check_stream(stream)
                     : detail::read_into(stream, payload, detail::payload_copy_for(payload.size()));
  if (!summary) {
    return std::unexpected(to_driver_error(summary.error()));
  }
  return UnframedTile{.physical_tile = summary->physical_tile,
                      .frame_count = summary->frame_count,
                      .payload = std::move(payload)};
}

}  // namespace zol_driver
