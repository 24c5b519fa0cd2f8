// The run's report: the writer of the format the command line chose (report/), chosen once, the
// JUnit file's writer when there is one, and the tally of the run, which decides the exit status.
// The scheduler and the supervisor report each event of the run here; the report counts it and
// hands it to its writers, which render it into a buffer.
//
// Only the runner's own thread calls a `Report`, so that lines never interleave. Lines gather in
// the buffer until `flush`, which the runner calls before it waits for news: a few system calls
// for a burst of results instead of one per line, and every line reaches the destination whole. A
// destination that fails (closed, full, a broken pipe, a size limit) fails the run: `finish` says
// so on one line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <zol_runner/check.hpp>
#include <zol_text/text_buffer.hpp>

#include "crash_output.hpp"
#include "outcome.hpp"
#include "report/events.hpp"
#include "report/frames.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/pretty.hpp"
#include "report/settings.hpp"
#include "report/tally.hpp"
#include "report/tap.hpp"
#include "report/terse.hpp"
#include "runnable_check.hpp"
#include "sink.hpp"

namespace zol_runner::detail {

// The writer of a run's report, one per format, or the frames of a supervised child.
using ReportFormatWriter =
    std::variant<PrettyWriter, TerseWriter, JsonWriter, TapWriter, FrameWriter>;

class Report {
 public:
  // Writes the report to `out` and failures to write it (or the JUnit file) to `err`.
  Report(Sink out, ErrorStream err, ReportSettings settings);

  // Writes what has gathered to the destination and flushes it.
  void flush();
  // While the returned watch lives, a crash finishes the write in progress and writes the
  // `started` events of the running `checks` that are not out yet (see crash_output.hpp), when the
  // report goes to a file descriptor. `checks` are the run's, as its RunningChecks holds them.
  [[nodiscard]] CrashOutputWatch watch_crashes(std::span<const RunnableCheck> checks);
  // How many bytes have gathered since the last flush.
  [[nodiscard]] std::size_t pending() const { return out_.bytes.size(); }

  void run_started(std::size_t count);
  void check_started(const RunnableCheck& check);
  void check_slow(const RunnableCheck& check, double after);
  // `check` is the table's own, which outlives the report.
  void check_ignored(std::size_t position, const CheckDescriptor& check);
  // `position` is the check's place in the table, which orders the failures in the summary.
  void check_finished(std::size_t position, const RunnableCheck& check, Outcome outcome);
  // A check that was running, with others, when the process running them died: it runs again
  // alone, so that the verdict names the check that ended the process.
  void check_run_again_alone(const RunnableCheck& check);
  // Checks that fail-fast or an interrupt kept from starting.
  void check_not_run(std::size_t position, const RunnableCheck& check);
  // The run was interrupted by `signal` ("SIGINT"): the summary says so, and the run fails.
  void interrupted(std::string_view signal);
  // Writes "PROG: TEXT" as a line on the error stream, at once: what the user must know of the run
  // itself, such as a limit that cannot be enforced.
  void warning(std::string_view text);
  // The process that ran the checks failed outside all of them, as `text` says on one line of the
  // error stream, at once: the run fails, whatever the verdicts of its checks.
  void failed_outside_checks(std::string_view text);

  // Prints the failures and the summary, writes the JUnit file; returns the exit status: 0 only
  // when every check passed and the report and the JUnit file were written whole.
  [[nodiscard]] int finish(std::size_t filtered_out, Clock::duration elapsed);

  // Instead of a run (--list): writes the checks of `table` at `positions` and their count;
  // returns 0 when all of it was written whole.
  [[nodiscard]] int list(std::span<const CheckDescriptor* const> table,
                         std::span<const std::size_t> positions);

 private:
  // Counts `event`, then hands it to the writers.
  template <class Event>
  void report(const Event& event);

  Sink destination_;
  std::unique_ptr<CrashOutput> crash_output_;  // when the report goes to a file descriptor
  zol_text::TextBuffer out_;                   // lines not yet flushed
  ErrorStream err_;
  std::string_view program_;
  Tally tally_;
  ReportFormatWriter writer_;
  struct JunitFile {
    std::string_view path;
    JunitWriter writer;
  };
  std::optional<JunitFile> junit_;
};

}  // namespace zol_runner::detail
