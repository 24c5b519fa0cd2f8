/*
 * Writes a TAP stream as the run goes on: the plan first, then a numbered point for each check
 * that ends, is ignored or did not run. `points_` is the only state that changes between events,
 * and finished and skipped checks both advance it, so the numbers run without gaps. Names and
 * reasons pass through write_tap_text, while strings in the YAML blocks take JSON escapes. No
 * outcome is kept for the end, so RunFinished adds just the result line.
 */
#include "tap.hpp"

#include <array>
#include <string>
#include <utility>

#include <zol_text/escape.hpp>

#include "pretty.hpp"

namespace zol_runner::detail {
namespace {

// A TAP description, directive reason or comment: '#' and '\\' escaped, as readers unescape them,
// and control characters as visible escapes, so that a test point or a comment stays one line.
void write_tap_text(zol_text::TextBuffer& out, std::string_view text) {
  std::array<char, 6> room{};
  const auto escape = [&](char32_t code_point) -> std::string_view {
    if (code_point == U'#') {
      return "\\#";
    }
    // An empty view leaves the character as it is: JSON escapes a double quote, but TAP text does
    // not need to. So a"b#1 becomes a"b\#1.
    return code_point == U'"' ? std::string_view() : zol_text::json_escape(code_point, room);
  };
  const auto emit = [&](std::string_view piece) { out << piece; };
  zol_text::emit_escaped(text, escape, emit);
}

std::string tap_text(std::string_view text) {
  zol_text::TextBuffer out;
  write_tap_text(out, text);
  return std::move(out.bytes);
}

}  // namespace

TapWriter::TapWriter(const ReportSettings& settings)
    : shuffle_seed_(settings.shuffle_seed), result_line_(ResultLine::of(settings, false)) {}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const RunStarted& started) {
  out << "TAP version 13\n1.." << started.count << '\n';
  if (shuffle_seed_) {
    out << "# shuffle seed: " << *shuffle_seed_ << '\n';
  }
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  out << "# ";
  // A raw line break in the name would end the comment early, hence tap_text; the notice brings
  // its own newline.
  write_slow_notice(out, tap_text(slow.check.name()), slow.after);
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckRunAgainAlone& again) {
  out << "# ";
  write_run_again_notice(out, tap_text(again.check.name()));
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckIgnored& ignored) {
  skip_point(out, ignored.check.name, ignored.check.ignore_message.value_or("ignored"));
}

// For a check that failed an attempt, a YAML block says what went wrong; YAML's double-quoted
// strings take JSON's escapes.
void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  const Outcome& outcome = finished.outcome;
  const bool failed = outcome.verdict == Verdict::Failed;
  ++points_;
  out << (failed ? "not ok " : "ok ") << points_ << " - ";
  write_tap_text(out, finished.check.name());
  if (outcome.verdict == Verdict::Flaky) {
    // This '#' is written raw, unlike one in the name, so that a reader sees where the description
    // ends. A flaky check still counts as "ok".
    out << " # flaky: passed on attempt " << outcome.attempts;
  }
  out << '\n';
  // A check that passed at once has no block; a flaky one has a block without message, type or
  // place.
  if (outcome.failures.empty()) {
    return;
  }
  out << "  ---\n";
  if (failed) {
    // The return above ensures that there is a last failure. It speaks for the check, and the list
    // below gives every failed attempt, this one included.
    const Failure& last = outcome.failures.back();
    out << "  message: ";
    zol_text::write_json_string(out, last.message);
    out << "\n  type: " << failure_kind_word(last.kind) << '\n';
    if (!last.location.empty()) {
      out << "  at: ";
      zol_text::write_json_string(out, last.location);
      out << '\n';
    }
  }
  out << "  attempts: " << outcome.attempts << '\n';
  if (outcome.attempts > 1) {
    out << "  failures:\n";
    for (const Failure& failure : outcome.failures) {
      out << "    - ";
      zol_text::write_json_string(out, failure.text());
      out << '\n';
    }
  }
  out << "  ...\n";
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run) {
  skip_point(out, not_run.check.name(), tally.not_run_reason());
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished) {
  out << "# ";
  result_line_.write(out, tally, finished);
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckListed& listed) {
  write_listed(out, listed);
}

void TapWriter::write(zol_text::TextBuffer& out, const Tally&, const ListFinished& finished) {
  write_list_count(out, finished);
}

void TapWriter::skip_point(zol_text::TextBuffer& out, std::string_view name,
                           std::string_view reason) {
  ++points_;
  // A skipped point is "ok" even for a check that did not run; only the reason tells it from an
  // ignored one.
  out << "ok " << points_ << " - ";
  write_tap_text(out, name);
  out << " # SKIP ";
  write_tap_text(out, reason);
  out << '\n';
}

}  // namespace zol_runner::detail
