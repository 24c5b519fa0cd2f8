// What ordering the linked checks and looking for two of one name cost at start, for 10,000 checks
// as the linker leaves them: in order, reversed (g++ emits a file's checks so when it optimises),
// in the runs of 10 or 100 source files, or in no order at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>
#include "linked.hpp"

namespace {

constexpr std::size_t COUNT = 10'000;

// The names one after another and the descriptors side by side, as a program's constant data
// holds them.
struct Linked {
  std::string names;
  std::vector<zol_runner::CheckDescriptor> checks;
  std::vector<const zol_runner::CheckDescriptor*> entries;
};

constexpr std::string_view PREFIX = "many::check_";
constexpr std::size_t NAME_SIZE = PREFIX.size() + 5;

// COUNT checks named many::check_NNNNN, in `files` runs, each run's checks reversed; or shuffled.
Linked linked(std::size_t files, bool shuffled) {
  Linked made;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const std::string number = std::to_string(i);
    made.names.append(PREFIX).append(5 - number.size(), '0').append(number);
  }
  made.checks.reserve(COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    made.checks.push_back({.name = std::string_view(made.names).substr(i * NAME_SIZE, NAME_SIZE),
                           .function = zol_runner::CheckFunction{}});
  }
  for (const auto& check : made.checks) {
    made.entries.push_back(&check);
  }
  if (shuffled) {
    std::shuffle(made.entries.begin(), made.entries.end(), std::mt19937(1));
  } else if (files > 0) {
    const std::size_t per_file = COUNT / files;
    for (std::size_t start = 0; start < COUNT; start += per_file) {
      std::reverse(made.entries.begin() + static_cast<std::ptrdiff_t>(start),
                   made.entries.begin() + static_cast<std::ptrdiff_t>(start + per_file));
    }
  }
  return made;
}

void order(benchmark::State& state, std::size_t files, bool shuffled) {
  const Linked made = linked(files, shuffled);
  for (auto _ : state) {
    const auto ordered = zol_runner::detail::in_name_order(made.entries);
    benchmark::DoNotOptimize(zol_runner::detail::first_same_name(ordered));
  }
}

BENCHMARK_CAPTURE(order, in_order, 0, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, reversed, 1, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, ten_files, 10, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, a_hundred_files, 100, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(order, shuffled, 0, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
