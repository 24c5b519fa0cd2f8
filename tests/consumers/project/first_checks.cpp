// The first program's own checks.
#include <zol_driver/framing.hpp>
#include <zol_runner/checks.hpp>

#include <cstdint>
#include <vector>

ZOL_CHECK("first::frames_an_image") {
  const std::vector<std::uint8_t> image(2000, 0xAB);
  const auto frames = zol_runner::unwrap(zol_driver::frame_tile(17, image));
  // 2000 bytes fill two payloads of 992 and leave 16 bytes, which take a third frame.
  ZOL_ASSERT_EQ(frames.size(), 3 * zol_driver::FRAME_SIZE);
}

// The body would fail if it ran.
ZOL_CHECK_IGNORED("first::needs_a_board", "needs a board") { ZOL_ASSERT(false); }
