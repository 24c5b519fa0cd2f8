// A check program built against the installed headers and libraries.
#include <zol_driver/framing.hpp>
#include <zol_driver/tile_exception.hpp>
#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>
#include <zol_runner/runner.hpp>

#include <cstdint>
#include <vector>

// The name is passed both as text, prefixed with consumer::, and as an identifier; the descriptor
// that CHECKS points to is that identifier with _check appended.
#define CONSUMER_CHECK(name) ZOL_RUNNER_DEFINE_CHECK(CONSUMER_CHECK, "consumer::" #name, name)

namespace consumer {

CONSUMER_CHECK(decodes_a_status_word) {
  // 0xE0 >> 4 is 14, the code of MemoryError.
  ZOL_ASSERT_EQ(zol_driver::TileException::from_status(0xE0),
                zol_driver::TileException::MemoryError);
}

CONSUMER_CHECK(frames_an_image) {
  const std::vector<std::uint8_t> image(2000, 1);
  const auto framed = zol_runner::unwrap(zol_driver::frame_tile(3, image));
  ZOL_ASSERT_EQ(framed.size(), 3 * zol_driver::FRAME_SIZE);
}

// Ignored: CTest shows it as skipped.
CONSUMER_CHECK(needs_a_board) { ZOL_ASSERT(false); }

}  // namespace consumer

namespace {

// Works on its by-value parameter, so the descriptor that the macro defined keeps its own flag.
constexpr zol_runner::CheckDescriptor ignored(zol_runner::CheckDescriptor check) {
  check.ignored = true;
  return check;
}
// Needs static storage: CHECKS is a constant that holds this copy's address.
constexpr zol_runner::CheckDescriptor NEEDS_A_BOARD = ignored(consumer::needs_a_board_check);

constexpr const zol_runner::CheckDescriptor* CHECKS[] = {
    &consumer::decodes_a_status_word_check,
    &consumer::frames_an_image_check,
    &NEEDS_A_BOARD,
};

void consumer_main() { zol_runner::run_static(CHECKS); }

}  // namespace

int main(int argc, char** argv) { return zol_runner::start(argc, argv, &consumer_main); }
