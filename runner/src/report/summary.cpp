/*
 * Collects the failed and flaky outcomes while a run goes on and turns them into its closing text.
 * FailureSummary::write sorts what was kept, prints the flaky section, the failures and why some
 * checks did not run, and ends with the result line. The counts come from the Tally, not from the
 * kept entries, so ResultLine also works alone, as the TAP writer uses it.
 */
#include "summary.hpp"

#include <algorithm>
#include <chrono>
#include <ranges>
#include <sstream>
#include <string>
#include <utility>

namespace zol_runner::detail {
void paint(zol_text::TextBuffer& out, bool color, std::string_view colour, std::string_view text) {
  if (color) {
    // The reset follows the text directly, so the colour does not run on into whatever is written
    // next.
    out << colour << text << RESET;
  } else {
    out << text;
  }
}

ResultLine ResultLine::of(const ReportSettings& settings, bool colored) {
  // A caller that passes false gets a plain line even when the settings ask for colour.
  return {.color = colored && settings.color,
          .count_flaky = settings.count_flaky,
          .shard = settings.shard,
          .in_other_shards = settings.in_other_shards};
}

void ResultLine::write(zol_text::TextBuffer& out, const Tally& tally,
                       const RunFinished& finished) const {
  const bool ok = tally.ok();
  out << "test result: ";
  // The word follows the verdict of the whole run, not the count of failures: an interrupted run
  // with 0 failed still says FAILED.
  paint(out, color, ok ? GREEN : RED, ok ? "ok" : "FAILED");
  out << ". " << tally.passed() << " passed; " << tally.failed() << " failed; ";
  if (count_flaky) {
    out << tally.flaky() << " flaky; ";
  }
  out << tally.ignored() << " ignored; " << finished.filtered_out << " filtered out; ";
  if (shard) {
    out << "shard " << partition_text(*shard) << ", " << in_other_shards << " in other shards; ";
  }
  if (tally.not_run() > 0) {
    out << tally.not_run() << " not run; ";
  }
  if (!tally.interrupted_by().empty()) {
    out << "interrupted by " << tally.interrupted_by() << "; ";
  }
  out << "finished in "
      << zol_text::Fixed{std::chrono::duration<double>(finished.elapsed).count(), 2} << "s\n";
}

void FailureSummary::keep(const CheckFinished& finished) {
  entries_.push_back(
      {finished.check.name(), static_cast<std::uint32_t>(finished.position), finished.outcome});
}

// Lists every failed attempt of the checks with `verdict`, then their names.
void FailureSummary::attempts_section(zol_text::TextBuffer& out, std::string_view title,
                                      Verdict verdict) const {
  const auto with_verdict = [&](const Entry& entry) { return entry.outcome.verdict == verdict; };
  // With no such check the section is left out whole, both headings included.
  if (std::ranges::none_of(entries_, with_verdict)) {
    return;
  }
  out << '\n' << title << ":\n";
  for (const Entry& entry : entries_ | std::views::filter(with_verdict)) {
    const auto& failures = entry.outcome.failures;
    // Failures are numbered by their place in the list. A flaky check that passed on attempt 3
    // after two failures shows "(attempt 1)" and "(attempt 2)"; a check tried once shows no
    // number.
    for (std::size_t i = 0; i < failures.size(); ++i) {
      out << "\n---- " << entry.name;
      if (entry.outcome.attempts > 1) {
        out << " (attempt " << i + 1 << ')';
      }
      out << " ----\n" << failures[i].text() << '\n';
    }
  }
  out << '\n' << title << ":\n";
  for (const Entry& entry : entries_ | std::views::filter(with_verdict)) {
    out << "    " << entry.name << '\n';
  }
}

void FailureSummary::write(zol_text::TextBuffer& out, const Tally& tally, const ResultLine& line,
                           const RunFinished& finished) {
  // Table order, whatever order the checks finished in, so that two reports of a run compare equal.
  std::ranges::sort(entries_, {}, &Entry::position);  // positions are unique
  attempts_section(out, "flaky", Verdict::Flaky);
  attempts_section(out, "failures", Verdict::Failed);
  if (tally.not_run() > 0) {
    out << '\n'
        << tally.not_run() << (tally.not_run() == 1 ? " check" : " checks") << " did not run: ";
    // An interruption takes precedence over --fail-fast as the reason. Tally::not_run_reason makes
    // the same choice for other formats, so the two must change together.
    if (tally.interrupted_by().empty()) {
      out << "--fail-fast stopped the run after a failure\n";
    } else {
      out << "the run was interrupted by " << tally.interrupted_by() << '\n';
    }
  }
  out << '\n';
  line.write(out, tally, finished);
  out << '\n';
}

// Once a run, so through the stream its writer takes.
std::string partition_text(const Partition& partition) {
  std::ostringstream text;
  text << partition;
  // Called on an rvalue stream, str() hands over the buffer instead of copying it.
  return std::move(text).str();
}

void write_running(zol_text::TextBuffer& out, std::size_t count,
                   std::optional<std::uint64_t> shuffle_seed) {
  out << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
  if (shuffle_seed) {
    out << "shuffle seed: " << *shuffle_seed << '\n';
  }
}

}  // namespace zol_runner::detail
