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

  void write(zol_text::TextBuffer& out, const Tally& tally, const RunStarted& started);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckStarted& started);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckSlow& slow);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckRunAgainAlone& again);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckIgnored& ignored);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run);
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunInterrupted& interrupted);
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckListed& listed);
  void write(zol_text::TextBuffer& out, const Tally& tally, const ListFinished& finished);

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
