// The report of a supervised child (--isolate): no text, but frames to its supervisor (see
// isolate/wire.hpp), which writes the one report the user reads. The frames go in the batches that
// the child's report is flushed in.
#pragma once

#include <cstdint>
#include <span>

#include <zol_text/text_buffer.hpp>

#include "../runnable_check.hpp"
#include "events.hpp"
#include "settings.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class FrameWriter {
 public:
  // The supervisor keeps what a crash would lose: the states it shares say which checks ran.
  static constexpr bool CARRIES_STARTS = false;

  explicit FrameWriter(const ToSupervisor& to) noexcept : checks_(to.checks), starts_(to.starts) {}

  // The supervisor reports the run's start, its ignored checks and its end, and it lists the
  // checks: a child is given only checks to run.
  void write(zol_text::TextBuffer&, const Tally&, const RunStarted&) {}
  void write(zol_text::TextBuffer&, const Tally&, const CheckIgnored&) {}
  void write(zol_text::TextBuffer&, const Tally&, const RunFinished&) {}
  void write(zol_text::TextBuffer&, const Tally&, const CheckListed&) {}
  void write(zol_text::TextBuffer&, const Tally&, const ListFinished&) {}
  // Only a supervisor runs a check again alone, in a child of its own.
  void write(zol_text::TextBuffer&, const Tally&, const CheckRunAgainAlone&) {}
  // The supervisor passed the signal on: it knows, and the child's exit status says so.
  void write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckStarted& started);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckSlow& slow);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run);

 private:
  // The place of `check`, one of `checks_` themselves (the scheduler reports the checks it was
  // given, never copies), in the list the supervisor gave.
  [[nodiscard]] std::uint32_t index(const RunnableCheck& check) const noexcept {
    return static_cast<std::uint32_t>(&check - checks_.data());
  }

  std::span<const RunnableCheck> checks_;
  bool starts_;
};

static_assert(ReportWriter<FrameWriter>);

}  // namespace zol_runner::detail
