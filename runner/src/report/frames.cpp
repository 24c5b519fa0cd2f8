#include "frames.hpp"

#include <chrono>

#include "../isolate/wire.hpp"

namespace zol_runner::detail {

// The supervisor reports the run's start, its ignored checks and its end, and it lists the checks:
// a child is given only checks to run.
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const RunStarted&) {}
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const CheckIgnored&) {}
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const RunFinished&) {}
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const CheckListed&) {}
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const ListFinished&) {}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckStarted& started) {
  if (starts_) {
    append_frame(out.bytes, StartedFrame{.index = index(started.check), .at = Clock::now()});
  }
}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  append_frame(out.bytes, SlowFrame{.index = index(slow.check),
                                    .running_for = std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(slow.after))});
}

// Only a supervisor runs a check again alone, in a child of its own.
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const CheckRunAgainAlone&) {}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  append_finished_frame(out.bytes, index(finished.check), finished.outcome);
}

void FrameWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckNotRun& not_run) {
  append_frame(out.bytes, NotRunFrame{.index = index(not_run.check)});
}

// The supervisor passed the signal on: it knows, and the child's exit status says so.
void FrameWriter::write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}

}  // namespace zol_runner::detail
