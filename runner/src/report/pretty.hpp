// The pretty format, the default: a line per check as it ends, "test NAME ... ok", the failures
// and the counts at the end; with --list, "NAME: test" lines and their count.
//
//   running 2 tests
//   test suite::passes ... ok
//   test suite::fails ... FAILED
//
//   failures:
//   ...
//   test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 filtered out; finished in 0.01s
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <zol_text/text_buffer.hpp>

#include "events.hpp"
#include "settings.hpp"
#include "summary.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class PrettyWriter {
 public:
  static constexpr bool CARRIES_STARTS = false;

  explicit PrettyWriter(const ReportSettings& settings);

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunStarted& started);
  // The verdict's line names the check.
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
  bool report_time_;
  std::optional<std::uint64_t> shuffle_seed_;
  ResultLine result_line_;
  FailureSummary summary_;
};

static_assert(ReportWriter<PrettyWriter>);

// The lines of the pretty format that other formats write too, with the name as they show it.
// "test NAME has been running for over 0.5 seconds\n":
void write_slow_notice(zol_text::TextBuffer& out, std::string_view name, double after);
// "test NAME was running when the process died with others running; it runs again alone\n":
void write_run_again_notice(zol_text::TextBuffer& out, std::string_view name);
// "NAME: test\n", and "\n3 tests\n" after them: the listing of every format but JSON.
void write_listed(zol_text::TextBuffer& out, const CheckListed& listed);
void write_list_count(zol_text::TextBuffer& out, const ListFinished& finished);

}  // namespace zol_runner::detail
