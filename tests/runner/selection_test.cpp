// Which checks a run takes (filters, --exact, --skip, the ignored modes) and the order a seed
// starts them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "selection.hpp"

namespace zol_runner::detail {
namespace {

CheckResult passes() { return {}; }

constexpr CheckDescriptor A_ONE{.name = "a::one", .function = &passes};
constexpr CheckDescriptor A_ONES{.name = "a::ones", .function = &passes};
constexpr CheckDescriptor B_ONE{.name = "b::one", .function = &passes};
constexpr CheckDescriptor B_SLOW{.name = "b::slow", .ignored = true, .function = &passes};
constexpr CheckDescriptor A_HEAVY{.name = "a::heavy", .ignored = true, .function = &passes};
constexpr const CheckDescriptor* TABLE[] = {&A_ONE, &A_ONES, &B_ONE, &B_SLOW, &A_HEAVY};

Options selecting(const std::vector<std::string_view>& filters, bool exact,
                  const std::vector<std::string_view>& skips, IgnoredMode ignored) {
  Options options;
  options.filters = filters;
  options.exact = exact;
  options.skips = skips;
  options.ignored = ignored;
  return options;
}

TEST(SelectChecks, FiltersExactSkipsAndIgnoredModes) {
  using enum IgnoredMode;
  struct Case {
    std::vector<std::string_view> filters;
    bool exact;
    std::vector<std::string_view> skips;
    IgnoredMode ignored;
    std::vector<std::size_t> selected;
  };
  const Case cases[] = {
      // Without a filter every check is selected; ignored ones too, unless only they are wanted.
      {{}, false, {}, Exclude, {0, 1, 2, 3, 4}},
      {{}, false, {}, Include, {0, 1, 2, 3, 4}},
      {{}, false, {}, Only, {3, 4}},
      // A filter is a part of the name, or with --exact the whole name; any filter selects.
      {{"one"}, false, {}, Exclude, {0, 1, 2}},
      {{"one"}, true, {}, Exclude, {}},
      {{"a::one"}, false, {}, Exclude, {0, 1}},
      {{"a::one"}, true, {}, Exclude, {0}},
      {{"b::", "a::one"}, false, {}, Exclude, {0, 1, 2, 3}},
      {{""}, false, {}, Exclude, {0, 1, 2, 3, 4}},
      {{""}, true, {}, Exclude, {}},
      {{"missing"}, false, {}, Exclude, {}},
      // A skip leaves out what it matches, by the same rule, whatever the filters selected.
      {{}, false, {"one"}, Exclude, {3, 4}},
      {{}, true, {"one"}, Exclude, {0, 1, 2, 3, 4}},
      {{}, true, {"a::one", "b::slow"}, Exclude, {1, 2, 4}},
      {{"a::"}, false, {"ones", "heavy"}, Exclude, {0}},
      {{"one"}, false, {"one"}, Exclude, {}},
      // The ignored mode narrows what the filters and skips leave.
      {{"a::"}, false, {}, Only, {4}},
      {{}, false, {"slow"}, Only, {4}},
      {{"one"}, false, {}, Only, {}},
      {{"a::"}, false, {}, Include, {0, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "filters " << ::testing::PrintToString(c.filters) << " exact " << c.exact
                 << " skips " << ::testing::PrintToString(c.skips) << " ignored mode "
                 << static_cast<int>(c.ignored));
    const Selection selection =
        select_checks(TABLE, selecting(c.filters, c.exact, c.skips, c.ignored));
    EXPECT_EQ(selection.positions, c.selected);
    EXPECT_EQ(selection.filtered_out, std::size(TABLE) - c.selected.size());
  }
}

// --require-match names each FILTER that selects no check: one whose every match is skipped or
// left out by the ignored mode selects none either.
TEST(SelectChecks, RequireMatchNamesTheFiltersThatSelectNothing) {
  using enum IgnoredMode;
  struct Case {
    std::vector<std::string_view> filters;
    bool exact;
    std::vector<std::string_view> skips;
    IgnoredMode ignored;
    std::vector<std::string_view> unmatched;
  };
  const Case cases[] = {
      {{}, false, {}, Exclude, {}},
      {{"a::one", "b::"}, false, {}, Exclude, {}},
      {{"missing", "a::one", "gone"}, false, {}, Exclude, {"missing", "gone"}},
      {{"a::on", "a::one"}, true, {}, Exclude, {"a::on"}},
      {{"a::heavy"}, true, {}, Exclude, {}},
      {{"a::one", "b::one"}, false, {"b::"}, Exclude, {"b::one"}},
      {{"a::one", "b::slow"}, true, {}, Only, {"a::one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filters));
    Options options = selecting(c.filters, c.exact, c.skips, c.ignored);
    options.require_match = true;
    EXPECT_EQ(select_checks(TABLE, options).unmatched, c.unmatched);
    // Unasked, nothing is followed.
    options.require_match = false;
    EXPECT_TRUE(select_checks(TABLE, options).unmatched.empty());
  }
}

TEST(SelectChecks, AnEmptyTableSelectsNothing) {
  const Selection selection = select_checks({}, Options{});
  EXPECT_TRUE(selection.positions.empty());
  EXPECT_EQ(selection.filtered_out, 0U);
}

// Orders that seeds gave before the order was a step of its own: a seed printed by one version
// must replay the same order in another.
TEST(ShuffledOrder, ASeedReplaysTheOrderItGaveBefore) {
  EXPECT_EQ(shuffled_order(15, 7),
            (std::vector<std::size_t>{3, 7, 14, 13, 12, 2, 10, 9, 11, 8, 5, 6, 1, 4, 0}));
  const std::vector<std::size_t> many = shuffled_order(300, 42);
  EXPECT_EQ(std::vector(many.begin(), many.begin() + 12),
            (std::vector<std::size_t>{159, 267, 180, 157, 36, 128, 192, 196, 231, 99, 129, 219}));
}

TEST(ShuffledOrder, IsAPermutationThatTheSeedDecides) {
  for (const std::size_t count : {0U, 1U, 2U, 5U, 300U}) {
    SCOPED_TRACE(count);
    std::vector<std::size_t> order = shuffled_order(count, 1);
    EXPECT_EQ(order, shuffled_order(count, 1));
    std::ranges::sort(order);
    std::vector<std::size_t> identity(count);
    std::iota(identity.begin(), identity.end(), std::size_t{0});
    EXPECT_EQ(order, identity);
  }
  EXPECT_NE(shuffled_order(300, 1), shuffled_order(300, 2));
  EXPECT_NE(shuffled_order(300, 0), shuffled_order(300, UINT64_MAX));
}

}  // namespace
}  // namespace zol_runner::detail
