// Frames arbitrary images for arbitrary tiles and compares the result with the plain model of the
// frame format: the first four input bytes (little-endian) are the tile number, the rest the
// image. Reads the frames back, and reads the whole input as a frame stream: whatever the reader
// accepts, framed again, gives the same bytes, and its three forms agree on every verdict.
#include <zol_driver/frame_reader.hpp>
#include <zol_driver/framing.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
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

std::string invalid_text(const zol_driver::DriverError& error) {
  const auto* invalid = std::get_if<zol_driver::DriverError::Invalid>(&error.alternative());
  if (invalid == nullptr) {
    fail("a reader error is not Invalid");
  }
  return invalid->text;
}

std::string text_of(const zol_driver::FrameFault& fault) {
  std::ostringstream out;
  out << fault;
  return std::move(out).str();
}

// The reader's verdict on `stream`, or its fault, the same from each of its forms; on a fault,
// the payloads of the frames before the fault's frame are in the caller's buffer, and nothing is
// written to it when the stream's length is no well-formed stream's.
void read_as_stream(std::span<const std::uint8_t> stream) {
  zol_driver::FrameStreamReader reader;
  std::optional<zol_driver::FrameFault> streamed_fault;
  for (std::size_t frame = 0; frame < stream.size() / zol_driver::FRAME_SIZE; ++frame) {
    auto checked =
        reader.next(stream.subspan(frame * zol_driver::FRAME_SIZE).first<zol_driver::FRAME_SIZE>());
    if (!checked) {
      streamed_fault = std::move(checked).error();
      break;
    }
  }
  std::optional<zol_driver::FrameSummary> streamed;
  if (!streamed_fault) {
    auto finished = reader.finish(stream.size() % zol_driver::FRAME_SIZE);
    if (finished) {
      streamed = *finished;
    } else {
      streamed_fault = std::move(finished).error();
    }
  }

  auto read = zol_driver::unframe_tile(stream);
  if (!read) {
    if (!streamed_fault || text_of(*streamed_fault) != invalid_text(read.error())) {
      fail("unframe_tile and the stream reader disagree on a fault");
    }
    constexpr std::uint8_t UNWRITTEN = 0xA5;
    std::vector<std::uint8_t> payload(
        stream.size() / zol_driver::FRAME_SIZE * zol_driver::FRAME_PAYLOAD_SIZE, UNWRITTEN);
    auto into = zol_driver::unframe_tile_into(stream, payload);
    if (into || invalid_text(into.error()) != text_of(*streamed_fault)) {
      fail("unframe_tile_into did not refuse the stream as unframe_tile did");
    }
    if (!zol_driver::unframed_size(stream.size())) {
      if (std::ranges::any_of(payload, [](std::uint8_t byte) { return byte != UNWRITTEN; })) {
        fail("unframe_tile_into wrote to the buffer for a stream of no frame length");
      }
      return;
    }
    for (std::size_t frame = 0; frame < streamed_fault->frame; ++frame) {
      expect_no_difference(
          std::span(payload).subspan(frame * zol_driver::FRAME_PAYLOAD_SIZE,
                                     zol_driver::FRAME_PAYLOAD_SIZE),
          zol_driver::frame_payload(
              stream.subspan(frame * zol_driver::FRAME_SIZE).first<zol_driver::FRAME_SIZE>()),
          "a payload before the fault");
    }
    return;
  }
  if (!streamed || streamed->physical_tile != read->physical_tile ||
      streamed->frame_count != read->frame_count) {
    fail("the stream reader did not accept the stream as unframe_tile did");
  }
  auto framed = zol_driver::frame_tile(read->physical_tile, read->payload);
  if (!framed) {
    fail("the payload of an accepted stream cannot be framed");
  }
  expect_no_difference(*framed, stream, "an accepted stream framed again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  read_as_stream(input);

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

  auto read = zol_driver::unframe_tile(*framed);
  if (!read) {
    fail("the frames of an image were refused: " + invalid_text(read.error()));
  }
  std::vector<std::uint8_t> padded(image.begin(), image.end());
  padded.resize(read->frame_count * zol_driver::FRAME_PAYLOAD_SIZE);
  if (read->physical_tile != tile || read->payload != padded) {
    fail("the frames of an image read back as another tile or payload");
  }
  return 0;
}
