/*
 * Passes each event of a run to the writer chosen at construction and, when there is one, to the
 * JUnit writer. Events that change the tally update it first, since writers read it while
 * rendering. Rendered text gathers in a buffer, and flush hands it to the destination, which
 * remembers a failure until finish or list asks. A run ends with finish, which turns the tally
 * into the exit status; a listing goes through list instead and leaves the tally alone.
 */
#include "report.hpp"

#include <cstdlib>
#include <utility>

#include <zol_runner/runner.hpp>

#include "report_file.hpp"

namespace zol_runner::detail {
namespace {

// The one place that chooses the writer.
ReportFormatWriter writer_for(const ReportSettings& settings) {
  // Tested before the format: a supervised child sends frames whatever format the settings name.
  if (settings.to_supervisor) {
    return FrameWriter(*settings.to_supervisor);
  }
  switch (settings.format) {
    case Format::Pretty:
      return PrettyWriter(settings);
    case Format::Terse:
      return TerseWriter(settings);
    case Format::Json:
      return JsonWriter(settings);
    case Format::Tap:
      return TapWriter(settings);
  }
  std::unreachable();
}

// Every writer of the variant writes every event: see report/events.hpp.
template <class... Writers>
constexpr bool every_writer_writes_every_event(const std::variant<Writers...>*) {
  return (ReportWriter<Writers> && ...);
}
// The null pointer is never read. It only lets the compiler deduce the variant's writers, so no
// writer has to be constructed.
static_assert(every_writer_writes_every_event(static_cast<const ReportFormatWriter*>(nullptr)));

}  // namespace

// The program name and the JUnit path are kept as views, so the text behind them must outlive the
// report.
Report::Report(Sink out, ErrorStream err, ReportSettings settings)
    : destination_(out),
      err_(std::move(err)),
      program_(settings.program),
      writer_(writer_for(settings)) {
  if (settings.junit) {
    junit_.emplace(JunitFile{.path = *settings.junit, .writer = JunitWriter(settings.program)});
  }
}

template <class Event>
void Report::report(const Event& event) {
  // The visit picks the overload of write for this event type in the active writer. A JUnit file
  // is an addition to that report, not a replacement for it.
  std::visit([&](auto& writer) { writer.write(out_, tally_, event); }, writer_);
  if (junit_) {
    junit_->writer.write(out_, tally_, event);
  }
}

void Report::flush() {
  // One write of whole lines: a crash after it leaves every line written whole.
  destination_.write(out_.bytes);
  // Cleared whatever became of the write, so the next flush never repeats these lines.
  out_.bytes.clear();
}

// Without a descriptor, crash_output_ stays null: the watch is made from a null pointer, and
// check_started has nothing more to tell.
CrashOutputWatch Report::watch_crashes(std::span<const RunnableCheck> checks) {
  if (const auto fd = destination_.descriptor()) {
    const bool starts =
        std::visit([](const auto& writer) { return writer.CARRIES_STARTS; }, writer_);
    crash_output_ = std::make_unique<CrashOutput>(*fd, checks, starts);
    destination_.publish_to(crash_output_.get());
  }
  return CrashOutputWatch(crash_output_.get());
}

void Report::run_started(std::size_t count) {
  report(RunStarted{count});
  flush();
}

void Report::check_started(const RunnableCheck& check) {
  report(CheckStarted{check});
  if (crash_output_) {
    crash_output_->started(check);
  }
}

void Report::check_slow(const RunnableCheck& check, double after) {
  report(CheckSlow{check, after});
}

void Report::check_run_again_alone(const RunnableCheck& check) {
  report(CheckRunAgainAlone{check});
}

void Report::check_ignored(std::size_t position, const CheckDescriptor& check) {
  tally_.add_ignored();
  report(CheckIgnored{position, check});
}

void Report::check_not_run(std::size_t position, const RunnableCheck& check) {
  tally_.add_not_run();
  report(CheckNotRun{position, check});
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the callers hand their outcome over
void Report::check_finished(std::size_t position, const RunnableCheck& check, Outcome outcome) {
  // Counted before the event goes out, as a writer may read totals that must include this check.
  tally_.add(outcome.verdict);
  report(CheckFinished{position, check, outcome});
}

void Report::interrupted(std::string_view signal) {
  tally_.interrupt(signal);
  report(RunInterrupted{signal});
}

void Report::warning(std::string_view text) {
  err_ << program_ << ": " << text << '\n';
  err_.flush();
}

void Report::failed_outside_checks(std::string_view text) {
  flush();  // the verdicts that came before it
  warning(text);
  tally_.fail_outside_checks();
}

int Report::finish(std::size_t filtered_out, Clock::duration elapsed) {
  // This event must come before the JUnit document is fetched below, because it is what makes the
  // JUnit writer render it.
  report(RunFinished{filtered_out, elapsed});
  flush();
  destination_.report_failure(err_, program_, "the report");
  // Asked only after the last flush, which may itself fail. The summary has already been rendered
  // by then, so lost output shows in the exit status and not in its counts.
  if (destination_.failed()) {
    tally_.lose_output();
  }
  // Rendered whole first, so that the file is written in one go (see report_file.hpp).
  if (junit_) {
    if (const auto written = write_report_file(junit_->path, junit_->writer.document()); !written) {
      say_junit_not_written(err_, program_, junit_->path, written.error());
      tally_.lose_output();
    }
  }
  return tally_.exit_status();
}

int Report::list(std::span<const CheckDescriptor* const> table,
                 std::span<const std::size_t> positions) {
  for (const std::size_t position : positions) {
    report(CheckListed{*table[position]});
  }
  report(ListFinished{positions.size()});
  flush();
  destination_.report_failure(err_, program_, "the list of checks");
  // The tally plays no part here: only a failed write makes a listing fail, and a listing of no
  // checks succeeds.
  return destination_.failed() ? FAILURE_STATUS : EXIT_SUCCESS;
}

}  // namespace zol_runner::detail
