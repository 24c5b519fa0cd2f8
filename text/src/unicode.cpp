#include <zol_text/unicode.hpp>

#include <algorithm>
#include <span>

#include "unicode_table.hpp"

namespace zol_text {
namespace {

using detail::CodePointRange;

// The bisection below is right only for sorted, disjoint ranges.
consteval bool well_formed(std::span<const CodePointRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last || ranges[i].last > 0x10FFFF) {
      return false;
    }
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) {
      return false;
    }
  }
  return true;
}
static_assert(well_formed(detail::GRAPHEME_EXTEND));
static_assert(well_formed(detail::PRINTABLE));

bool in(std::span<const CodePointRange> ranges, char32_t code_point) noexcept {
  // The first range that does not end before the code point is the only one that can hold it.
  const auto range = std::ranges::lower_bound(ranges, code_point, {}, &CodePointRange::last);
  return range != ranges.end() && range->first <= code_point;
}

}  // namespace

std::string_view unicode_version() noexcept { return detail::UNICODE_TABLE_VERSION; }

bool is_grapheme_extend(char32_t code_point) noexcept {
  return in(detail::GRAPHEME_EXTEND, code_point);
}

bool is_printable(char32_t code_point) noexcept { return in(detail::PRINTABLE, code_point); }

}  // namespace zol_text
