#include <zol_driver/framing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "framing_model.hpp"

// Allocation counting: every allocation made on a thread while it counts is recorded there.
namespace {

struct AllocationLog {
  bool counting = false;
  std::size_t count = 0;
  std::array<std::size_t, 16> sizes{};  // the first few; the log itself must not allocate
};

thread_local AllocationLog allocation_log;

// Counts the allocations of its own thread for as long as it lives.
class CountAllocations {
 public:
  CountAllocations() { allocation_log = AllocationLog{.counting = true}; }
  ~CountAllocations() { allocation_log.counting = false; }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  [[nodiscard]] std::size_t count() const { return allocation_log.count; }
  [[nodiscard]] std::span<const std::size_t> sizes() const {
    return std::span(allocation_log.sizes).first(std::min(count(), allocation_log.sizes.size()));
  }
};

}  // namespace

void* operator new(std::size_t size) {
  if (allocation_log.counting) {
    if (allocation_log.count < allocation_log.sizes.size()) {
      allocation_log.sizes[allocation_log.count] = size;
    }
    ++allocation_log.count;
  }
  if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using zol_driver::DriverError;
using zol_driver::frame_tile;
using zol_driver::frame_tile_into;
using zol_driver::framed_size;

constexpr std::uint32_t TILES[] = {0, 17, 0xFFFFFFFF};

// Long enough that their frames (over 64 MiB) take the path that large outputs take: one with a
// partial last frame, one whose last frame is full.
constexpr std::size_t LARGE_IMAGE_LENGTH = (std::size_t{80} << 20) + 993;
constexpr std::size_t LARGE_WHOLE_FRAMES_LENGTH = std::size_t{70'000} * 992;

// An image whose bytes repeat with a period (251) prime to the payload size, so that a payload
// taken from the wrong place in the image does not match by chance.
std::vector<std::uint8_t> image_of(std::size_t length) {
  constexpr std::size_t PERIOD = 251;
  std::vector<std::uint8_t> image(length);
  for (std::size_t i = 0; i < std::min(length, PERIOD); ++i) {
    image[i] = static_cast<std::uint8_t>(i + 1);
  }
  // Doubling copies of whole periods: quick enough for images of many MiB under the sanitizers.
  for (std::size_t filled = PERIOD; filled < length; filled *= 2) {
    std::copy_n(image.begin(), std::min(filled, length - filled),
                image.begin() + static_cast<std::ptrdiff_t>(filled));
  }
  return image;
}

// The text of an Invalid error; nothing for any other alternative.
std::optional<std::string> invalid_text(const DriverError& error) {
  if (const auto* invalid = std::get_if<DriverError::Invalid>(&error.alternative())) {
    return invalid->text;
  }
  return std::nullopt;
}

TEST(FrameTile, MatchesTheFrameFormatForEveryLengthAndTile) {
  constexpr std::size_t LENGTHS[] = {
      1,                      // one frame, one payload byte
      991,                    // one frame, one byte short of full
      992,                    // exactly one full frame
      993,                    // a second frame for one byte
      1984,                   // exactly two full frames: no third, empty one
      1985,                   // three frames
      std::size_t{64} * 992,  // many full frames
      65536,                  // 64 KiB: 67 frames, the last partial
      (1 << 20) + 1,          // 1 MiB and a byte
  };
  for (const std::size_t length : LENGTHS) {
    const std::vector<std::uint8_t> image = image_of(length);
    for (const std::uint32_t tile : TILES) {
      SCOPED_TRACE(testing::Message() << "image of " << length << " bytes, tile " << tile);
      const auto framed = frame_tile(tile, image);
      ASSERT_TRUE(framed.has_value());
      EXPECT_EQ(framing_model::first_difference(*framed, framing_model::frames_of(tile, image)),
                std::nullopt);
    }
  }
}

TEST(FrameTile, MatchesTheFrameFormatForLargeOutputs) {
  for (const std::size_t length : {LARGE_IMAGE_LENGTH, LARGE_WHOLE_FRAMES_LENGTH}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> image = image_of(length);
    const auto framed = frame_tile(0xFFFFFFFF, image);
    ASSERT_TRUE(framed.has_value());
    EXPECT_EQ(framing_model::first_difference(*framed, framing_model::frames_of(0xFFFFFFFF, image)),
              std::nullopt);
  }
}

// Pins the model itself to the bytes on the wire: a byte-order slip shared by the model and the
// framer would pass every comparison with the model.
TEST(FrameTile, WritesTheHeaderFieldsLittleEndian) {
  const std::uint8_t image[] = {0xC3};
  const auto framed = frame_tile(0x04030201, image);
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 1024U);
  const std::vector<std::uint8_t> header(framed->begin(), framed->begin() + 17);
  EXPECT_EQ(header,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 8, 0, 0, 0, 0, 0xC3}));
}

TEST(FrameTile, RefusesAnEmptyImageWithoutAllocatingAFrameBuffer) {
  std::optional<std::expected<std::vector<std::uint8_t>, DriverError>> framed;
  {
    const CountAllocations allocations;
    framed.emplace(frame_tile(17, {}));
    // The error's own copy of its text may allocate; nothing the size of a frame may.
    for (const std::size_t size : allocations.sizes()) {
      EXPECT_LT(size, zol_driver::FRAME_SIZE);
    }
  }
  ASSERT_FALSE(framed->has_value());
  EXPECT_EQ(invalid_text(framed->error()), "cannot frame empty tile image");
  std::ostringstream rendering;
  rendering << framed->error();
  EXPECT_EQ(rendering.str(), R"(Invalid("cannot frame empty tile image"))");
}

TEST(FrameTile, AllocatesOnceExactlyTheFramedSize) {
  constexpr std::size_t LENGTHS[] = {1, 993, 65536};
  for (const std::size_t length : LENGTHS) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> image = image_of(length);
    std::size_t count = 0;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t length_framed = 0;
    {
      const CountAllocations allocations;
      const auto framed = frame_tile(17, image);
      ASSERT_TRUE(framed.has_value());
      count = allocations.count();
      size = allocations.sizes().empty() ? 0 : allocations.sizes().front();
      capacity = framed->capacity();
      length_framed = framed->size();
    }
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(size, length_framed);
    EXPECT_EQ(capacity, length_framed);
  }
}

TEST(FramedSize, CountsWholeFramesAndRefusesWhatCannotBeFramed) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  static_assert(MAX == 0xFFFF'FFFF'FFFF'FFFF, "the boundary rows are written for 64-bit sizes");
  struct Case {
    std::size_t image_length;
    std::optional<std::size_t> framed;
  };
  const Case cases[] = {
      {0, std::nullopt},  // an empty image is not framed
      {1, 1024},
      {992, 1024},
      {993, 2048},
      {1984, 2048},
      {1985, 3072},
      // The longest image: (2^54 - 1) frames of 992 bytes, whose framed size is 2^64 - 1024.
      {17'870'283'321'406'127'136U, 18'446'744'073'709'550'592U},
      {17'870'283'321'406'127'137U, std::nullopt},  // one byte more needs 2^54 frames
      {MAX - 990, std::nullopt},                    // where rounding up first would wrap to 0
      {MAX, std::nullopt},
  };
  static_assert(zol_driver::MAX_IMAGE_SIZE == 17'870'283'321'406'127'136U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image_length);
    EXPECT_EQ(framed_size(c.image_length), c.framed);
  }
}

TEST(FrameTileInto, WritesEveryByteOfABufferHoldingOldData) {
  struct Case {
    std::size_t length;
    // Where the output starts within a 32-byte block: large outputs that start on one, or half-way
    // into one, are written each their own way, and unaligned ones another way again.
    std::uintptr_t address_mod_32;
  };
  constexpr Case cases[] = {
      {1, 0},
      {993, 16},
      {1985, 3},
      {LARGE_IMAGE_LENGTH, 0},
      {LARGE_IMAGE_LENGTH, 16},
      {LARGE_IMAGE_LENGTH, 1},
      {LARGE_WHOLE_FRAMES_LENGTH, 0},
      {LARGE_WHOLE_FRAMES_LENGTH, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "image of " << c.length << " bytes, output at "
                                    << c.address_mod_32 << " mod 32");
    const std::vector<std::uint8_t> image = image_of(c.length);
    const std::vector<std::uint8_t> expected = framing_model::frames_of(0xFFFFFFFF, image);
    // 0xFC is no byte of the image, nor of the tile, flags, reserved word, zero tail or trailer.
    std::vector<std::uint8_t> buffer(expected.size() + 32, 0xFC);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer.data()) % 32;
    const std::span<std::uint8_t> output =
        std::span(buffer).subspan((c.address_mod_32 + 32 - start) % 32, expected.size());
    ASSERT_TRUE(frame_tile_into(0xFFFFFFFF, image, output).has_value());
    EXPECT_EQ(framing_model::first_difference(output, expected), std::nullopt);
  }
}

TEST(FrameTileInto, RefusesAnOutputOfAnyOtherSizeAndLeavesItUntouched) {
  const std::vector<std::uint8_t> image = image_of(993);  // framed: 2048 bytes
  constexpr std::size_t SIZES[] = {0, 1, 1024, 2047, 2049, 3072};
  for (const std::size_t size : SIZES) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> output(size, 0x5C);
    const auto written = frame_tile_into(17, image, output);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(invalid_text(written.error()),
              "output of " + std::to_string(size) +
                  " bytes cannot hold the frames of a 993-byte tile image: they take exactly "
                  "2048 bytes");
    EXPECT_EQ(output, std::vector<std::uint8_t>(size, 0x5C));
  }
}

TEST(FrameTileInto, RefusesAnEmptyImageAndLeavesTheOutputUntouched) {
  constexpr std::size_t SIZES[] = {0, 1024};
  for (const std::size_t size : SIZES) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> output(size, 0x5C);
    const auto written = frame_tile_into(17, {}, output);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(invalid_text(written.error()), "cannot frame empty tile image");
    EXPECT_EQ(output, std::vector<std::uint8_t>(size, 0x5C));
  }
}

// A copy between overlapping ranges would corrupt the image as it is read.
TEST(FrameTileInto, RefusesAnOutputOverlappingTheImage) {
  struct Case {
    std::size_t image_start;
    std::size_t output_start;
    bool overlaps;
  };
  // 993 image bytes, 2048 output bytes, in one 8192-byte buffer.
  constexpr Case cases[] = {
      {0, 993, false},      // the output starts where the image ends
      {0, 992, true},       // ... or one byte earlier
      {2048, 0, false},     // the image starts where the output ends
      {2047, 0, true},      // ... or one byte earlier
      {1024, 0, true},      // the image inside the output
      {0, 0, true},         // both at the same place
      {4096, 1024, false},  // well apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "image at " << c.image_start << ", output at " << c.output_start);
    std::vector<std::uint8_t> buffer = image_of(8192);
    const std::vector<std::uint8_t> before = buffer;
    const std::span<const std::uint8_t> image = std::span(buffer).subspan(c.image_start, 993);
    const std::span<std::uint8_t> output = std::span(buffer).subspan(c.output_start, 2048);
    const auto written = frame_tile_into(17, image, output);
    if (c.overlaps) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(invalid_text(written.error()), "output overlaps the tile image it frames");
      EXPECT_EQ(buffer, before);
    } else {
      ASSERT_TRUE(written.has_value());
      const auto original_image = std::span(before).subspan(c.image_start, 993);
      EXPECT_EQ(
          framing_model::first_difference(output, framing_model::frames_of(17, original_image)),
          std::nullopt);
    }
  }
}

}  // namespace
