// Which checks of a table a run takes, and the order it starts them in.
//
// A FILTER selects a check by its name: a FILTER holding '*' or '?' is a glob over the whole name
// ("math::*", "*::slow_?"), one without them a part of the name; with --exact every FILTER is
// the whole name, '*' and '?' included, so that any name can be selected alone. --skip FILTERs
// leave out checks by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "options.hpp"
#include "sink.hpp"

namespace zol_runner::detail {

struct Selection {
  std::vector<std::size_t> positions;  // the selected checks' places in the table, in table order
  std::size_t filtered_out = 0;        // the checks of the table that are not selected
  // The FILTERs that no selected check matches, in command-line order.
  std::vector<std::string_view> unmatched;
  std::size_t in_other_shards = 0;  // selected, but left to the other shards by `keep_shard`
};

// Whether `name` as a whole matches the glob `pattern`: '*' matches any run of characters, '?'
// one character (a well-formed UTF-8 sequence, or a byte that is not part of one), and every other
// byte itself. Takes time proportional to the product of the lengths at worst, never more.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view name) noexcept;

// The checks that the filters, --exact, --skip and the ignored mode of `options` select. With
// --ignored only ignored checks are selected; otherwise ignored checks are selected like the others
// (without --include-ignored they are then reported as ignored, not run). A FILTER selects a check
// only when the check is selected at all: one whose every match is skipped selects nothing.
[[nodiscard]] Selection select_checks(std::span<const CheckDescriptor* const> table,
                                      const Options& options);

// A test harness's filter (Bazel's --test_filter) in GoogleTest's syntax: patterns separated by
// ':', those before the first '-' selecting and those after it leaving out. A ':' of "::" belongs
// to the name ("a::b:c::d" is "a::b" and "c::d"); empty patterns are dropped, so an empty selecting
// part selects every check. Each pattern is a FILTER, matched as one.
struct HarnessFilter {
  std::vector<std::string_view> filters;  // the selecting patterns: FILTERs
  std::vector<std::string_view> skips;    // those after the '-': --skip FILTERs
};

// `filter` split as above; the patterns are views of it.
[[nodiscard]] HarnessFilter read_harness_filter(std::string_view filter);

// Says on `err`, a line each, what the FILTERs of `options` that select no check in `selection`
// mean for the run: with --require-match the first of them refuses it; the harness's filter
// (`harness_filter`, its text, when its patterns are the FILTERs) fails it when it selects no check
// at all; otherwise each is named and the run goes on. False when the run must not go on.
[[nodiscard]] bool say_unmatched(const Selection& selection, const Options& options,
                                 std::optional<std::string_view> harness_filter, ErrorStream& err,
                                 std::string_view program);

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
