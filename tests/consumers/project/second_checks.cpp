// The second program's own check.
#include <zol_runner/checks.hpp>

#include <stdexcept>
#include <string>

ZOL_CHECK("second::parses_a_tile_number") {
  ZOL_ASSERT_EQ(std::stoi("17"), 17);
  ZOL_ASSERT_THROWS(std::stoi("tile"), std::invalid_argument);
}
