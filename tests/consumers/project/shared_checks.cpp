// Checks that both programs link in from a static library: each program has them, by the same
// names.
#include <zol_driver/tile_exception.hpp>
#include <zol_runner/checks.hpp>

#include <cstdint>
#include <string_view>

namespace {

struct Status {
  std::string_view name;
  std::uint32_t word;
  std::string_view architecture_name;
};
constexpr Status STATUSES[] = {
    {"none", 0x00, "TEXCPT_NONE"},
    {"break_on_sync", 0x40, "TEXCPT_BOS"},
    {"memory_error", 0xE0, "TEXCPT_MEMERR"},
};

}  // namespace

ZOL_CHECK_EACH("shared::decodes", STATUSES, status) {
  ZOL_EXPECT_EQ(zol_driver::TileException::from_status(status.word).architecture_name(),
                status.architecture_name);
}
