// The work of each GoogleTest test: what each check of many_checks_fixture.cpp does.
#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

void sum_up(std::size_t index) {
  std::vector<std::size_t> values(index % 64 + 1);
  std::iota(values.begin(), values.end(), std::size_t{1});
  const std::size_t n = values.size();
  EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::size_t{0}), n * (n + 1) / 2);
}
