/*
 * Prints a line for each check as its event arrives and leaves the details of failures to the end.
 * A finished check goes two ways: its verdict goes to `out` at once, and its outcome goes to
 * `summary_`, which holds a failed or flaky one until RunFinished prints it ahead of the result
 * line. The free functions at the end hold wording that the terse and TAP writers share.
 */
#include "pretty.hpp"

#include <chrono>
#include <string>

namespace zol_runner::detail {

PrettyWriter::PrettyWriter(const ReportSettings& settings)
    : color_(settings.color),
      report_time_(settings.report_time),
      shuffle_seed_(settings.shuffle_seed),
      result_line_(ResultLine::of(settings, true)) {}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const RunStarted& started) {
  write_running(out, started.count, shuffle_seed_);
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  write_slow_notice(out, slow.check.name(), slow.after);
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckRunAgainAlone& again) {
  write_run_again_notice(out, again.check.name());
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&,
                         const CheckIgnored& ignored) const {
  out << "test " << ignored.check.name << " ... ";
  paint(out, color_, YELLOW, "ignored");
  // A check ignored without a message ends at the word; with the message "needs network" the line
  // reads "test a::b ... ignored, needs network".
  if (ignored.check.ignore_message) {
    out << ", " << *ignored.check.ignore_message;
  }
  out << '\n';
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  const Outcome& outcome = finished.outcome;
  out << "test " << finished.check.name() << " ... ";
  switch (outcome.verdict) {
    case Verdict::Passed:
      paint(out, color_, GREEN, "ok");
      break;
    case Verdict::Failed:
      paint(out, color_, RED, "FAILED");
      break;
    case Verdict::Flaky:
      paint(out, color_, YELLOW, "FLAKY");
      out << " (passed on attempt " << outcome.attempts << ')';
      break;
  }
  if (report_time_) {
    // The duration is converted to seconds as a double before it is printed to three decimals:
    // 1234 ms reads " <1.234s>".
    out << " <" << zol_text::Fixed{std::chrono::duration<double>(outcome.duration).count(), 3}
        << "s>";
  }
  out << '\n';
  // The line above says only that a check failed; its attempts' texts reach the report through the
  // summary, so each finished check must be handed on.
  summary_.add(finished);
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally& tally,
                         const RunFinished& finished) {
  summary_.write(out, tally, result_line_, finished);
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckListed& listed) {
  write_listed(out, listed);
}

void PrettyWriter::write(zol_text::TextBuffer& out, const Tally&, const ListFinished& finished) {
  write_list_count(out, finished);
}

void write_slow_notice(zol_text::TextBuffer& out, std::string_view name, double after) {
  out << "test " << name << " has been running for over " << after << " seconds\n";
}

void write_run_again_notice(zol_text::TextBuffer& out, std::string_view name) {
  out << "test " << name
      << " was running when the process died with others running; it runs again alone\n";
}

void write_listed(zol_text::TextBuffer& out, const CheckListed& listed) {
  out << listed.check.name << ": test\n";
}

void write_list_count(zol_text::TextBuffer& out, const ListFinished& finished) {
  // Only a count of one takes the singular: an empty listing says "0 tests".
  out << '\n' << finished.count << (finished.count == 1 ? " test\n" : " tests\n");
}

}  // namespace zol_runner::detail
