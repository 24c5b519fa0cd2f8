// The TAP format (--format tap): TAP version 13, the plan, then a test point per check in the order
// they end: "ok", "not ok" with a YAML block saying what went wrong, or "# SKIP" with the reason.
// Every other line of the report is a TAP comment, so that the stream stays TAP for any reader: a
// check running long, one run again alone, the shuffle seed and the result line. A run cut short
// by a crash leaves fewer points than the plan, which a TAP reader counts as a failure. It lists
// checks as the pretty format does.
//
//   TAP version 13
//   1..2
//   ok 1 - suite::passes
//   not ok 2 - suite::fails
//     ---
//     message: "assertion failed: x"
//     type: assertion
//     at: "suite.cpp:12"
//     attempts: 1
//     ...
//   # test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 filtered out; finished in 0.01s
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <zol_text/text_buffer.hpp>

#include "events.hpp"
#include "settings.hpp"
#include "summary.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class TapWriter {
 public:
  static constexpr bool CARRIES_STARTS = false;

  explicit TapWriter(const ReportSettings& settings);

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunStarted& started);
  // A test point is written when its check ends.
  void write(zol_text::TextBuffer&, const Tally&, const CheckStarted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckSlow& slow);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckRunAgainAlone& again);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckIgnored& ignored);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run);
  // The result line says so.
  void write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckListed& listed);
  void write(zol_text::TextBuffer& out, const Tally& tally, const ListFinished& finished);

 private:
  // "ok N - NAME # SKIP REASON".
  void skip_point(zol_text::TextBuffer& out, std::string_view name, std::string_view reason);

  std::optional<std::uint64_t> shuffle_seed_;
  ResultLine result_line_;  // never coloured: colour would reach a TAP reader
  std::size_t points_ = 0;  // test points written so far: the number of the next is one more
};

static_assert(ReportWriter<TapWriter>);

}  // namespace zol_runner::detail
