/*
 * Encodes a child's events as frames appended to the report's buffer. Each frame names its check
 * by its index in the list the supervisor gave.
 */
#include "frames.hpp"

#include <chrono>

#include "../isolate/wire.hpp"

namespace zol_runner::detail {

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckStarted& started) {
  // The time is taken now because the frame may wait in the buffer until a later flush.
  if (starts_) {
    append_frame(out.bytes, StartedFrame{.index = index(started.check), .at = Clock::now()});
  }
}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  // The cast drops any fraction of a clock tick.
  append_frame(out.bytes, SlowFrame{.index = index(slow.check),
                                    .running_for = std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(slow.after))});
}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  append_finished_frame(out.bytes, index(finished.check), finished.outcome);
}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckNotRun& not_run) {
  append_frame(out.bytes, NotRunFrame{.index = index(not_run.check)});
}

}  // namespace zol_runner::detail
