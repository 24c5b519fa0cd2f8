// Frames arbitrary images for arbitrary tiles and compares the result with the plain model of the
// frame format. The first four input bytes (little-endian) are the tile number, the rest the image.
#include <zol_driver/framing.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framing_model.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "framing fault: %s\n", what.c_str());
  std::abort();
}

void expect_no_difference(std::span<const std::uint8_t> actual,
                          std::span<const std::uint8_t> expected, const char* what) {
  if (const std::optional<std::string> difference =
          framing_model::first_difference(actual, expected)) {
    fail(std::string(what) + ": " + *difference);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::uint32_t tile = 0;
  for (std::size_t i = 0; i < 4 && i < input.size(); ++i) {
    tile |= std::uint32_t{input[i]} << (8 * i);
  }
  const std::span<const std::uint8_t> image = input.size() > 4 ? input.subspan(4) : input.first(0);

  auto framed = zol_driver::frame_tile(tile, image);
  if (image.empty()) {
    if (framed.has_value()) {
      fail("an empty image was framed");
    }
    const auto* invalid =
        std::get_if<zol_driver::DriverError::Invalid>(&framed.error().alternative());
    if (invalid == nullptr || invalid->text != "cannot frame empty tile image") {
      fail("an empty image was refused with the wrong error");
    }
    return 0;
  }
  if (!framed.has_value()) {
    fail("a " + std::to_string(image.size()) + "-byte image was refused");
  }
  if (framed->capacity() != framed->size() ||
      zol_driver::framed_size(image.size()) != framed->size()) {
    fail("the buffer is not sized exactly");
  }
  expect_no_difference(*framed, framing_model::frames_of(tile, image), "frame_tile");

  // Over old data, frame_tile_into must leave the same bytes as a fresh buffer holds.
  std::vector<std::uint8_t> reused(framed->size(), static_cast<std::uint8_t>(~tile));
  if (!zol_driver::frame_tile_into(tile, image, reused).has_value()) {
    fail("frame_tile_into refused what frame_tile framed");
  }
  expect_no_difference(reused, *framed, "frame_tile_into");
  return 0;
}
