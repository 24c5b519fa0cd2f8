// Which checks a run takes (filters and globs, --exact, --skip, the ignored modes, a harness's
// filter), what is said of the filters that select nothing, and the order a seed starts them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zol_text/utf8.hpp>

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
      // A FILTER holding '*' or '?' is a glob over the whole name, beside plain ones.
      {{"a::*"}, false, {}, Exclude, {0, 1, 4}},
      {{"*::one"}, false, {}, Exclude, {0, 2}},
      {{"?::one?"}, false, {}, Exclude, {1}},
      {{"one*"}, false, {}, Exclude, {}},
      {{"heavy", "b::*"}, false, {}, Exclude, {2, 3, 4}},
      {{}, false, {"a::*"}, Exclude, {2, 3}},
      {{"*o*"}, false, {"*s"}, Exclude, {0, 2, 3}},
      {{"b::*"}, false, {}, Only, {3}},
      // With --exact '*' and '?' are themselves: only a check of that very name is selected.
      {{"a::*"}, true, {}, Exclude, {}},
      {{}, true, {"*"}, Exclude, {0, 1, 2, 3, 4}},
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

// Each FILTER that selects no check is named: one whose every match is skipped or left out by the
// ignored mode selects none either.
TEST(SelectChecks, NamesTheFiltersThatSelectNothing) {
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
      // A check that an earlier FILTER selected counts for the later ones that match it too.
      {{"one", "a::one", "c::*", "*::ones"}, false, {}, Exclude, {"c::*"}},
      {{"a::*", "*::heavy"}, false, {"heavy"}, Exclude, {"*::heavy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filters));
    for (const bool require_match : {false, true}) {
      Options options = selecting(c.filters, c.exact, c.skips, c.ignored);
      options.require_match = require_match;
      EXPECT_EQ(select_checks(TABLE, options).unmatched, c.unmatched);
    }
  }
}

// Names that hold '*' or '?' themselves, as a check's name may: --exact selects each alone, as the
// CTest registration of each check needs.
constexpr CheckDescriptor ASKS{.name = "odd::what?", .function = &passes};
constexpr CheckDescriptor SAYS{.name = "odd::whats", .function = &passes};
constexpr CheckDescriptor STAR{.name = "odd::*", .function = &passes};
constexpr const CheckDescriptor* ODD[] = {&ASKS, &SAYS, &STAR};

TEST(SelectChecks, ExactSelectsANameHoldingGlobCharactersAlone) {
  const std::pair<std::string_view, std::vector<std::size_t>> cases[] = {
      {"odd::what?", {0}}, {"odd::*", {2}}, {"odd::whats", {1}}};
  for (const auto& [filter, selected] : cases) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(select_checks(ODD, selecting({filter}, true, {}, IgnoredMode::Exclude)).positions,
              selected);
  }
  // Without --exact, a glob.
  EXPECT_EQ(
      select_checks(ODD, selecting({"odd::what?"}, false, {}, IgnoredMode::Exclude)).positions,
      (std::vector<std::size_t>{0, 1}));
}

TEST(GlobMatches, StarsAndQuestionMarksOverTheWholeName) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {"math::*", "math::add", true},
      {"math::*", "math::", true},
      {"math::*", "math", false},
      {"math::*", "tests::math::add", false},
      {"*::slow_*", "a::b::slow_one", true},
      {"*::slow_*", "slow_one", false},
      {"*", "", true},
      {"**", "abc", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "ba", false},
      {"*a", "ab", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      // A '*' that took too little takes more: each of these needs it to.
      {"*ab", "aab", true},
      {"a*ab", "aaab", true},
      {"*a*b", "abab", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?", "", false},
      {"?", "a", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?b", "a?b", true},
      // '?' is one character: a UTF-8 sequence whole, or a byte that is not part of one.
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"caf?", "caf\xC3\xA9", true},
      {"*??", "\xE2\x82\xAC", false},
      // A '*' that takes more takes a whole character: it cannot leave a '?' the bytes of one.
      {"*??x*", "\xE2\x82\xACx\xE2\x82\xAC", false},
      {"*??x*", "\xE2\x82\xAC\xE2\x82\xACx", true},
      // Nor can a byte of the pattern that is not UTF-8 match inside a character of the name.
      {"*\x82\xAC", "x\xE2\x82\xAC", false},
      {"*\x82\xAC", "\x82\xAC", true},
      {"*?", "\xE2\x82\xAC", true},
      {"?", "\xFF", true},
      {"??", "\xC3", false},
      {"??", "\xE2\x82", true},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.pattern << "\" on \"" << c.name << '"');
    EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches);
  }
}

// The characters of `text` as the matcher counts them: UTF-8 sequences, and bytes outside them.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> split;
  while (!text.empty()) {
    const auto decoded = zol_text::decode_utf8(text);
    split.push_back(text.substr(0, decoded ? decoded->length : 1));
    text.remove_prefix(split.back().size());
  }
  return split;
}

// A glob's meaning, written the plain way: '*' tries every number of characters.
bool matches_by_definition(std::span<const std::string_view> pattern,
                           std::span<const std::string_view> name) {
  if (pattern.empty()) {
    return name.empty();
  }
  if (pattern.front() == "*") {
    for (std::size_t taken = 0; taken <= name.size(); ++taken) {
      if (matches_by_definition(pattern.subspan(1), name.subspan(taken))) {
        return true;
      }
    }
    return false;
  }
  return !name.empty() && (pattern.front() == "?" || pattern.front() == name.front()) &&
         matches_by_definition(pattern.subspan(1), name.subspan(1));
}

// Every text of up to `most` of `letters`.
std::vector<std::string> texts_of(const std::vector<std::string_view>& letters, std::size_t most) {
  std::vector<std::string> texts = {""};
  for (std::size_t start = 0, length = 1; length <= most; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = start; i < end; ++i) {
      for (const std::string_view letter : letters) {
        texts.push_back(texts[i] + std::string(letter));
      }
    }
    start = end;
  }
  return texts;
}

// Every pattern of up to five characters and name of up to four, with a three-byte character and
// a byte that is not UTF-8, against the definition.
TEST(GlobMatches, AgreesWithTheDefinitionOnEveryShortPatternAndName) {
  const std::vector<std::string> names = texts_of({"x", "\xE2\x82\xAC", "\xFF"}, 4);
  std::vector<std::vector<std::string_view>> name_characters;
  name_characters.reserve(names.size());
  for (const std::string& name : names) {
    name_characters.push_back(characters(name));
  }
  for (const std::string& pattern : texts_of({"*", "?", "x", "\xE2\x82\xAC"}, 5)) {
    const std::vector<std::string_view> pattern_characters = characters(pattern);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(glob_matches(pattern, names[i]),
                matches_by_definition(pattern_characters, name_characters[i]))
          << '"' << pattern << "\" on \"" << names[i] << '"';
    }
  }
}

// GoogleTest's filter syntax, as Bazel's --test_filter passes it, with names that hold "::".
TEST(ReadHarnessFilter, SplitsSelectingAndLeftOutPatterns) {
  struct Case {
    std::string_view filter;
    std::vector<std::string_view> filters;
    std::vector<std::string_view> skips;
  };
  const Case cases[] = {
      {"harness::*", {"harness::*"}, {}},
      {"harness::fails:harness::passes", {"harness::fails", "harness::passes"}, {}},
      {"-harness::fails", {}, {"harness::fails"}},
      {"a*:b*-*slow*", {"a*", "b*"}, {"*slow*"}},
      {"a*-x:y::z", {"a*"}, {"x", "y::z"}},
      // Only the first '-' starts the patterns left out.
      {"a-b-c", {"a"}, {"b-c"}},
      // A ':' after a "::" separates: "a::" is a pattern.
      {"a:::b", {"a::", "b"}, {}},
      {":a::b::c:", {"a::b::c"}, {}},
      {"-", {}, {}},
      {"::", {"::"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const HarnessFilter read = read_harness_filter(c.filter);
    EXPECT_EQ(read.filters, c.filters);
    EXPECT_EQ(read.skips, c.skips);
  }
}

// The lines said of the FILTERs that select no check, and whether the run goes on.
TEST(SayUnmatched, WarnsRefusesOrFailsTheHarnessFilter) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> selected;
    std::vector<std::string_view> unmatched;
    bool require_match;
    std::optional<std::string_view> harness_filter;
    bool goes_on;
    std::string_view said;
  };
  const Case cases[] = {
      {"all matched", {0}, {}, false, std::nullopt, true, ""},
      {"a line for each", {0}, {"x", "y\n"}, false, std::nullopt, true,
       "prog: the FILTER \"x\" selects no check\nprog: the FILTER \"y\\n\" selects no check\n"},
      {"nothing selected on the command line", {}, {"x"}, false, std::nullopt, true,
       "prog: the FILTER \"x\" selects no check\n"},
      {"--require-match", {0}, {"x", "y"}, true, std::nullopt, false,
       "prog: the FILTER \"x\" selects no check (--require-match)\n"},
      {"a pattern of the harness's filter", {0}, {"h::typo"}, false, "h::a:h::typo", true,
       "prog: the pattern \"h::typo\" of TESTBRIDGE_TEST_ONLY selects no check\n"},
      {"the harness's filter selects nothing", {}, {"h::a", "h::b"}, false, "h::a:h::b", false,
       "prog: the filter \"h::a:h::b\" of TESTBRIDGE_TEST_ONLY selects no check\n"},
      {"the harness's filter leaves out everything", {}, {}, false, "-h::*", false,
       "prog: the filter \"-h::*\" of TESTBRIDGE_TEST_ONLY selects no check\n"},
      {"the harness's filter with --require-match", {}, {"h::a"}, true, "h::a", false,
       "prog: the FILTER \"h::a\" selects no check (--require-match)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.require_match = c.require_match;
    const Selection selection{.positions = c.selected, .unmatched = c.unmatched};
    std::ostringstream said;
    ErrorStream err(said);
    EXPECT_EQ(say_unmatched(selection, options, c.harness_filter, err, "prog"), c.goes_on);
    EXPECT_EQ(said.str(), c.said);
  }
}

TEST(SelectChecks, AnEmptyTableSelectsNothing) {
  const Selection selection = select_checks({}, Options{});
  EXPECT_TRUE(selection.positions.empty());
  EXPECT_EQ(selection.filtered_out, 0U);
}

// A table of `count` checks named PREFIX0, PREFIX1, ..., with the storage it points into.
struct NamedTable {
  std::vector<std::string> names;
  std::vector<CheckDescriptor> checks;
  std::vector<const CheckDescriptor*> table;

  NamedTable(std::string_view prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back(std::string(prefix) + std::to_string(i));
    }
    add_checks();
  }
  explicit NamedTable(std::vector<std::string> given) : names(std::move(given)) { add_checks(); }

 private:
  void add_checks() {
    checks.reserve(names.size());
    for (const std::string& name : names) {
      checks.push_back({.name = name, .function = &passes});
      table.push_back(&checks.back());
    }
  }
};

Selection all_of(std::span<const CheckDescriptor* const> table) {
  return select_checks(table, Options{});
}

// The shard of each check of `table` when it is cut in `count` shards `by` a way.
std::vector<std::uint64_t> shard_of_each(std::span<const CheckDescriptor* const> table,
                                         Partition::By by, std::uint64_t count) {
  std::vector<std::uint64_t> shards(table.size(), 0);
  for (std::uint64_t index = 1; index <= count; ++index) {
    Selection selection = all_of(table);
    keep_shard(selection, table, {.by = by, .index = index, .count = count});
    for (const std::size_t position : selection.positions) {
      EXPECT_EQ(shards[position], 0U) << "in two shards: " << table[position]->name;
      shards[position] = index;
    }
  }
  return shards;
}

TEST(KeepShard, TheShardsHoldEachSelectedCheckOnceInTableOrder) {
  const NamedTable named("check_", 40);
  for (const auto by : {Partition::By::Count, Partition::By::Hash}) {
    for (const std::uint64_t count : {1U, 2U, 3U, 7U, 40U, 41U, 1000U}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(by) << " of " << count);
      // Every fifth check is filtered out first: only the selection is cut.
      Options options;
      options.skips = {"5"};
      const Selection selected = select_checks(named.table, options);
      std::vector<std::size_t> together;
      for (std::uint64_t index = 1; index <= count; ++index) {
        Selection shard = selected;
        keep_shard(shard, named.table, {.by = by, .index = index, .count = count});
        EXPECT_TRUE(std::ranges::is_sorted(shard.positions));
        EXPECT_EQ(shard.in_other_shards, selected.positions.size() - shard.positions.size());
        EXPECT_EQ(shard.filtered_out, selected.filtered_out);
        if (by == Partition::By::Count) {
          // The index-th selected check and every count-th after it.
          for (std::size_t i = 0; i < shard.positions.size(); ++i) {
            EXPECT_EQ(shard.positions[i], selected.positions[index - 1 + i * count]);
          }
        }
        together.insert(together.end(), shard.positions.begin(), shard.positions.end());
      }
      std::ranges::sort(together);
      EXPECT_EQ(together, selected.positions);
    }
  }
}

// By hash a check's shard depends on its name alone: checks added anywhere in the table, or the
// table reordered, move no other check.
TEST(KeepShard, ByHashAddingACheckMovesNoOther) {
  const NamedTable before("device::check_", 60);
  std::vector<std::string> grown;
  for (std::size_t i = 0; i < before.names.size(); ++i) {
    if (i % 7 == 0) {
      grown.push_back("device::added_" + std::to_string(i));
    }
    grown.push_back(before.names[before.names.size() - 1 - i]);
  }
  const NamedTable after(grown);
  for (const std::uint64_t count : {2U, 5U, 16U}) {
    SCOPED_TRACE(count);
    const std::vector<std::uint64_t> old_shards =
        shard_of_each(before.table, Partition::By::Hash, count);
    const std::vector<std::uint64_t> new_shards =
        shard_of_each(after.table, Partition::By::Hash, count);
    for (std::size_t i = 0; i < after.names.size(); ++i) {
      const auto old = std::ranges::find(before.names, after.names[i]);
      if (old != before.names.end()) {
        EXPECT_EQ(new_shards[i], old_shards[static_cast<std::size_t>(old - before.names.begin())])
            << after.names[i];
      }
    }
    // And the shards are not all one: the hash spreads the names.
    EXPECT_GT(std::set(old_shards.begin(), old_shards.end()).size(), 1U);
  }
}

// The shards that names fell into before: a hash shard must hold the same checks on every machine
// and in every version, or the jobs of one CI matrix could run different runners' shards.
TEST(KeepShard, ByHashANameKeepsTheShardItHadBefore) {
  const NamedTable named(std::vector<std::string>{"", "a", "tests::framing_marks_final_packet",
                                                  "many::check_00000", "many::check_00001",
                                                  "\xFF\xFE"});
  EXPECT_EQ(shard_of_each(named.table, Partition::By::Hash, 4),
            (std::vector<std::uint64_t>{2, 1, 4, 2, 3, 1}));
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
