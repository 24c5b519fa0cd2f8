// The work of each check of linked_checks_10000 and table_checks_10000: what each check of
// many_checks_fixture.cpp does, out of line so that each check adds only a call.
#include <zol_runner/assert.hpp>

#include <cstddef>
#include <numeric>
#include <vector>

void sum_up(std::size_t index) {
  std::vector<std::size_t> values(index % 64 + 1);
  std::iota(values.begin(), values.end(), std::size_t{1});
  const std::size_t n = values.size();
  ZOL_ASSERT_EQ(std::accumulate(values.begin(), values.end(), std::size_t{0}), n * (n + 1) / 2);
}
