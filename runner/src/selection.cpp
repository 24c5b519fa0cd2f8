#include "selection.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <random>
#include <string_view>
#include <utility>

#include <zol_runner/runner.hpp>
#include <zol_text/quoted.hpp>
#include <zol_text/utf8.hpp>

namespace zol_runner::detail {

namespace {

// The length of the character at the front of `text`, which is not empty: a well-formed UTF-8
// sequence, or one byte.
std::size_t character_length(std::string_view text) noexcept {
  const auto decoded = zol_text::decode_utf8(text);
  return decoded ? decoded->length : 1;
}

// A FILTER as it is matched: its way is worked out once, not for each name.
class NameFilter {
 public:
  NameFilter(std::string_view text, bool exact) noexcept
      : text_(text),
        way_(exact                                                ? Way::Whole
             : text.find_first_of("*?") != std::string_view::npos ? Way::Glob
                                                                  : Way::Part) {}

  [[nodiscard]] bool matches(std::string_view name) const noexcept {
    switch (way_) {
      case Way::Whole:
        return name == text_;
      case Way::Part:
        return name.find(text_) != std::string_view::npos;
      case Way::Glob:
        return glob_matches(text_, name);
    }
    std::unreachable();
  }

 private:
  enum class Way : unsigned char { Whole, Part, Glob };

  std::string_view text_;
  Way way_;
};

std::vector<NameFilter> name_filters(const std::vector<std::string_view>& texts, bool exact) {
  std::vector<NameFilter> filters;
  filters.reserve(texts.size());
  for (const std::string_view text : texts) {
    filters.emplace_back(text, exact);
  }
  return filters;
}

// Adds the patterns of `part`, separated by ':' but for the ':'s of "::", to `patterns`.
void add_patterns(std::string_view part, std::vector<std::string_view>& patterns) {
  const auto add = [&](std::string_view pattern) {
    if (!pattern.empty()) {
      patterns.push_back(pattern);
    }
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != ':') {
      continue;
    }
    if (i + 1 < part.size() && part[i + 1] == ':') {
      ++i;
      continue;
    }
    add(part.substr(start, i - start));
    start = i + 1;
  }
  add(part.substr(start));
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view name) noexcept {
  std::size_t p = 0;
  std::size_t n = 0;
  // After a mismatch, the last '*' takes one more character and the pattern goes on after it: the
  // '*'s before it need not take more, since it can take whatever they would have.
  std::size_t after_star = std::string_view::npos;
  std::size_t star_end = 0;  // where the part of the name that the last '*' took ends
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      after_star = ++p;
      star_end = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += character_length(name.substr(n));
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (after_star != std::string_view::npos) {
      star_end += character_length(name.substr(star_end));
      // Before a byte that starts a character (ASCII or a UTF-8 lead byte), the '*' can only end
      // where that byte is: found at memchr's speed, not tried a character at a time.
      if (after_star < pattern.size() && pattern[after_star] != '?' && pattern[after_star] != '*' &&
          (static_cast<unsigned char>(pattern[after_star]) & 0xC0U) != 0x80U) {
        star_end = name.find(pattern[after_star], star_end);
        if (star_end == std::string_view::npos) {
          return false;
        }
      }
      n = star_end;
      p = after_star;
    } else {
      return false;
    }
  }
  return pattern.find_first_not_of('*', p) == std::string_view::npos;
}

Selection select_checks(std::span<const CheckDescriptor* const> table, const Options& options) {
  const std::vector<NameFilter> filters = name_filters(options.filters, options.exact);
  const std::vector<NameFilter> skips = name_filters(options.skips, options.exact);
  Selection selection;
  std::vector<bool> matched(filters.size(), false);  // which FILTERs have selected a check
  for (std::size_t position = 0; position < table.size(); ++position) {
    const CheckDescriptor& check = *table[position];
    const auto matches = [&](const NameFilter& filter) { return filter.matches(check.name); };
    if (options.ignored == IgnoredMode::Only && !check.ignored) {
      continue;
    }
    // The place of the first FILTER that matches: those before it do not.
    const auto first =
        static_cast<std::size_t>(std::ranges::find_if(filters, matches) - filters.begin());
    if ((first == filters.size() && !filters.empty()) || std::ranges::any_of(skips, matches)) {
      continue;
    }
    selection.positions.push_back(position);
    if (first < filters.size()) {
      matched[first] = true;
      for (std::size_t i = first + 1; i < filters.size(); ++i) {
        matched[i] = matched[i] || matches(filters[i]);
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

HarnessFilter read_harness_filter(std::string_view filter) {
  const std::size_t minus = filter.find('-');
  HarnessFilter read;
  add_patterns(filter.substr(0, minus), read.filters);
  if (minus != std::string_view::npos) {
    add_patterns(filter.substr(minus + 1), read.skips);
  }
  return read;
}

bool say_unmatched(const Selection& selection, const Options& options,
                   std::optional<std::string_view> harness_filter, ErrorStream& err,
                   std::string_view program) {
  if (options.require_match && !selection.unmatched.empty()) {
    err << program << ": the FILTER " << zol_text::Quoted{selection.unmatched.front()}
        << " selects no check (--require-match)\n";
    err.flush();
    return false;
  }
  // Under a harness a run of no check would pass its target: a mistyped filter must show.
  if (harness_filter && selection.positions.empty()) {
    err << program << ": the filter " << zol_text::Quoted{*harness_filter} << " of "
        << TEST_FILTER_SETTING << " selects no check\n";
    err.flush();
    return false;
  }
  for (const std::string_view filter : selection.unmatched) {
    err << program << ": the ";
    if (harness_filter) {
      err << "pattern " << zol_text::Quoted{filter} << " of " << TEST_FILTER_SETTING;
    } else {
      err << "FILTER " << zol_text::Quoted{filter};
    }
    err << " selects no check\n";
  }
  if (!selection.unmatched.empty()) {
    err.flush();
  }
  return true;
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
