// What the end of a human-readable report says (the pretty and terse formats): each failed attempt
// of the failed and flaky checks, in table order, what did not run, and the result line, which TAP
// shows too, as a comment. And the colours of their verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zol_text/text_buffer.hpp>

#include "../options.hpp"
#include "../outcome.hpp"
#include "events.hpp"
#include "settings.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view RESET = "\x1b[0m";

// Writes `text`, in `colour` when `color` is on.
void paint(zol_text::TextBuffer& out, bool color, std::string_view colour, std::string_view text);

// "test result: ok. 1 passed; ...; finished in 0.01s", and the end of its line.
struct ResultLine {
  bool color = false;
  bool count_flaky = false;  // retries are on: the line counts flaky checks
  std::optional<Partition> shard;
  std::size_t in_other_shards = 0;

  // The line as `settings` ask for it; with `color` only if they do and `colored`.
  static ResultLine of(const ReportSettings& settings, bool colored);

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished) const;
};

// The failed and flaky checks of a run, for its summary; a passing check keeps nothing.
class FailureSummary {
 public:
  // Keeps the check of `finished` if it failed or was flaky.
  void add(const CheckFinished& finished) {
    if (finished.outcome.verdict != Verdict::Passed) {
      keep(finished);
    }
  }

  // The failures, sorted into table order, what did not run, and `line`.
  void write(zol_text::TextBuffer& out, const Tally& tally, const ResultLine& line,
             const RunFinished& finished);

 private:
  // Names are static text that outlives the report.
  struct Entry {
    std::string_view name;
    std::uint32_t position;
    Outcome outcome;
  };

  void keep(const CheckFinished& finished);
  void attempts_section(zol_text::TextBuffer& out, std::string_view title, Verdict verdict) const;

  std::vector<Entry> entries_;
};

// "count:2/4": the shard as --partition takes it and every summary names it.
[[nodiscard]] std::string partition_text(const Partition& partition);

// "\nrunning 3 tests\n", and the shuffle seed when there is one: how a human-readable report opens.
void write_running(zol_text::TextBuffer& out, std::size_t count,
                   std::optional<std::uint64_t> shuffle_seed);

}  // namespace zol_runner::detail
