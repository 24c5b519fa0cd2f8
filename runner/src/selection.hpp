// Which checks of a table a run takes, and the order it starts them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "options.hpp"

namespace zol_runner::detail {

struct Selection {
  std::vector<std::size_t> positions;  // the selected checks' places in the table, in table order
  std::size_t filtered_out = 0;        // the checks of the table that are not selected
  // With --require-match, the FILTERs that no selected check matches, in command-line order.
  std::vector<std::string_view> unmatched;
  std::size_t in_other_shards = 0;  // selected, but left to the other shards by `keep_shard`
};

// The checks that the filters, --exact, --skip and the ignored mode of `options` select. With
// --ignored only ignored checks are selected; otherwise ignored checks are selected like the others
// (without --include-ignored they are then reported as ignored, not run). A FILTER selects a check
// only when the check is selected at all: one whose every match is skipped selects nothing.
[[nodiscard]] Selection select_checks(std::span<const CheckDescriptor* const> table,
                                      const Options& options);

// Keeps of `selection` only the checks of shard `partition`, in table order, and counts the others.
// The shards of one selection hold each of its checks exactly once. By hash, a check's shard
// depends on its name and the number of shards only, the same on every machine and in every
// version of the runner.
void keep_shard(Selection& selection, std::span<const CheckDescriptor* const> table,
                const Partition& partition);

// The order in which to start `count` checks for `seed`: a permutation of 0 to count - 1, the
// same for a seed on every machine and in every version of the runner.
[[nodiscard]] std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t seed);

}  // namespace zol_runner::detail
