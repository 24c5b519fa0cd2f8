// The run's report, in the format the command line chose, and the JUnit file. Only the runner's own
// thread calls a `Report`, so that lines never interleave. Lines gather in a buffer until `flush`,
// which the runner calls before it waits for news: a few system calls for a burst of results
// instead of one per line, and every line reaches the destination whole. A destination that fails
// (closed, full, a broken pipe, a size limit) fails the run: `finish` says so on one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>
#include <zol_text/text_buffer.hpp>

#include "crash_output.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "runnable_check.hpp"
#include "sink.hpp"

namespace zol_runner::detail {

struct ReportSettings {
  std::string_view program;
  Format format = Format::Pretty;
  bool color = false;
  bool report_time = false;
  bool count_flaky = false;  // retries are on: the summary counts flaky checks
  std::optional<std::uint64_t> shuffle_seed = std::nullopt;
  std::optional<std::string_view> junit = std::nullopt;
  // The shard that runs, and how many selected checks the other shards hold.
  std::optional<Partition> shard = std::nullopt;
  std::size_t in_other_shards = 0;
  // Keep a record of every check, for `write_junit`. Without it the report keeps only the failed
  // and flaky checks, which the summary lists: a passing check then costs no memory once reported.
  bool record_every_check = true;
  // In the child of an isolated run: the report goes to the supervisor as the frames of
  // isolate.hpp, not as text, the checks being known by their place in `supervised`.
  bool to_supervisor = false;
  // With `to_supervisor`: whether the supervisor wants each check's start, which it needs for a
  // JSON report, a report of durations or a time limit, and is otherwise pipe traffic to skip.
  bool starts_to_supervisor = true;
  // NOLINTNEXTLINE(readability-redundant-member-init): lets designated initializers leave it out
  std::span<const RunnableCheck> supervised = {};
};

// Says on `err`, in one line, that the JUnit file at `path` cannot be written, and why.
void say_junit_not_written(ErrorStream& err, std::string_view program, std::string_view path,
                           std::string_view why);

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

  // Writes the JUnit report of the checks reported so far, in table order once `finish` has sorted
  // them; with `record_every_check` off, only the failed and flaky ones.
  void write_junit(std::ostream& out, Clock::duration elapsed) const;

 private:
  // Names and descriptors are static text and constant data that outlive the report.
  struct Record {
    std::string_view name;
    const CheckDescriptor* ignored;  // the table's descriptor of an ignored check, else null
    std::uint32_t position;
    enum class Kind : unsigned char { Ran, Ignored, NotRun } kind;
    Outcome outcome;
  };

  // `ignore_message` is an ignored check's.
  void verdict_line(std::string_view name, std::optional<std::string_view> ignore_message,
                    std::string_view word, std::string_view color, std::string_view detail,
                    const Outcome* outcome);
  void json_verdict_line(std::string_view name, std::optional<std::string_view> ignore_message,
                         std::string_view word, const Outcome* outcome);
  [[nodiscard]] std::string_view not_run_reason() const;
  void attempts_section(std::string_view title, Verdict verdict);
  void summary(std::size_t filtered_out, Clock::duration elapsed, bool ok);
  void result_line(std::size_t filtered_out, Clock::duration elapsed, bool ok);
  [[nodiscard]] bool write_junit_file(std::string_view path, Clock::duration elapsed) const;
  void tap_line(std::string_view name, std::optional<std::string_view> ignore_message,
                std::string_view word, const Outcome* outcome);
  [[nodiscard]] std::uint32_t supervised_index(const RunnableCheck& check) const;

  Sink destination_;
  std::unique_ptr<CrashOutput> crash_output_;  // when the report goes to a file descriptor
  zol_text::TextBuffer out_;                   // lines not yet flushed
  // Where a line goes, not part of the report's state: the const writers of files use it too.
  mutable ErrorStream err_;
  ReportSettings settings_;
  std::vector<Record> records_;  // see `record_every_check`
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t flaky_ = 0;
  std::size_t ignored_ = 0;
  std::size_t not_run_ = 0;
  std::size_t tap_points_ = 0;  // test points written so far: the number of the next is one more
  std::string_view interrupted_by_;  // empty unless the run was interrupted
  bool failed_outside_checks_ = false;
};

}  // namespace zol_runner::detail
