#include "selection.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <string_view>
#include <utility>

namespace zol_runner::detail {

Selection select_checks(std::span<const CheckDescriptor* const> table, const Options& options) {
  const auto matches = [&](std::string_view name, std::string_view filter) {
    return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
  };
  const auto matches_any = [&](std::string_view name,
                               const std::vector<std::string_view>& filters) {
    return std::ranges::any_of(filters, [&](std::string_view filter) {
      return matches(name, filter);
    });
  };
  Selection selection;
  // Which FILTERs have selected a check; followed only when unmatched ones are refused.
  std::vector<bool> matched(options.require_match ? options.filters.size() : 0, false);
  for (std::size_t position = 0; position < table.size(); ++position) {
    const CheckDescriptor& check = *table[position];
    const bool named = options.filters.empty() || matches_any(check.name, options.filters);
    const bool wanted = options.ignored != IgnoredMode::Only || check.ignored;
    if (named && wanted && !matches_any(check.name, options.skips)) {
      selection.positions.push_back(position);
      for (std::size_t i = 0; i < matched.size(); ++i) {
        matched[i] = matched[i] || matches(check.name, options.filters[i]);
      }
    }
  }
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (!matched[i]) {
      selection.unmatched.push_back(options.filters[i]);
    }
  }
  selection.filtered_out = table.size() - selection.positions.size();
  return selection;
}

namespace {

// 64-bit FNV-1a: fixed by its definition, unlike std::hash, and good enough to spread names.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf2'9ce4'8422'2325;
  for (const char byte : name) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100'0000'01b3;
  }
  return hash;
}

}  // namespace

void keep_shard(Selection& selection, std::span<const CheckDescriptor* const> table,
                const Partition& partition) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < selection.positions.size(); ++i) {
    const std::size_t position = selection.positions[i];
    const std::uint64_t key =
        partition.by == Partition::By::Count ? i : name_hash(table[position]->name);
    if (key % partition.count == partition.index - 1) {
      kept.push_back(position);
    }
  }
  selection.in_other_shards += selection.positions.size() - kept.size();
  selection.positions = std::move(kept);
}

std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::shuffle's use of the engine is left to the library, so the permutation is drawn here.
  std::mt19937_64 engine(seed);
  for (std::size_t i = count; i > 1; --i) {
    const auto j = static_cast<std::size_t>(engine() % i);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

}  // namespace zol_runner::detail
