/*
 * Prints one character per check without a newline, so that a row grows as checks end, and keeps
 * the failures' texts for the closing summary. Since the row is left open, the notices and the
 * summary must end it before their own text.
 */
#include "terse.hpp"

#include "pretty.hpp"

namespace zol_runner::detail {

TerseWriter::TerseWriter(const ReportSettings& settings)
    : color_(settings.color),
      shuffle_seed_(settings.shuffle_seed),
      result_line_(ResultLine::of(settings, true)) {}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const RunStarted& started) {
  write_running(out, started.count, shuffle_seed_);
}

// Notices start a line of their own, after the characters so far.
void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  // The notice ends with a newline too, so later characters begin a fresh row.
  out << '\n';
  write_slow_notice(out, slow.check.name(), slow.after);
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckRunAgainAlone& again) {
  out << '\n';
  write_run_again_notice(out, again.check.name());
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckIgnored&) const {
  // The ignore message is not shown in this format; the result line counts the check from the
  // tally.
  paint(out, color_, YELLOW, "i");
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  switch (finished.outcome.verdict) {
    case Verdict::Passed:
      paint(out, color_, GREEN, ".");
      break;
    case Verdict::Failed:
      paint(out, color_, RED, "F");
      break;
    case Verdict::Flaky:
      paint(out, color_, YELLOW, "f");
      break;
  }
  summary_.add(finished);
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally& tally,
                        const RunFinished& finished) {
  // With no check reported there is no row to end, and the summary's own newlines are enough.
  if (tally.reported() > 0) {
    out << '\n';  // after the characters
  }
  summary_.write(out, tally, result_line_, finished);
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckListed& listed) {
  write_listed(out, listed);
}

void TerseWriter::write(zol_text::TextBuffer& out, const Tally&, const ListFinished& finished) {
  write_list_count(out, finished);
}

}  // namespace zol_runner::detail
