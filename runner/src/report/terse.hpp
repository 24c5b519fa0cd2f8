// The terse format (--format terse, -q): a character per check as it ends ('.' passed, 'F' failed,
// 'f' flaky, 'i' ignored), then the end of the pretty format: the failures and the counts. A notice
// (a check running long, one that runs again alone) goes on a line of its own. It lists checks as
// the pretty format does.
#pragma once

#include <cstdint>
#include <optional>

#include <zol_text/text_buffer.hpp>

#include "events.hpp"
#include "settings.hpp"
#include "summary.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class TerseWriter {
 public:
  static constexpr bool CARRIES_STARTS = false;

  explicit TerseWriter(const ReportSettings& settings);

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunStarted& started);
  // Its character comes when it ends.
  void write(zol_text::TextBuffer&, const Tally&, const CheckStarted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckSlow& slow);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckRunAgainAlone& again);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckIgnored& ignored) const;
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  // The summary counts it and says why it did not run.
  void write(zol_text::TextBuffer&, const Tally&, const CheckNotRun&) {}
  // The summary says so.
  void write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckListed& listed);
  void write(zol_text::TextBuffer& out, const Tally& tally, const ListFinished& finished);

 private:
  bool color_;
  std::optional<std::uint64_t> shuffle_seed_;
  ResultLine result_line_;
  FailureSummary summary_;
};

static_assert(ReportWriter<TerseWriter>);

}  // namespace zol_runner::detail
