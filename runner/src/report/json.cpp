/*
 * Renders each event as one JSON object on a line of its own, straight into the report's buffer.
 * Lines about a check share an opening that leaves the object unclosed, so each write adds its own
 * fields and then the brace and newline. Optional fields are left out when they have no value,
 * rather than written as null. The closing summary takes its counts from the tally, and its shard
 * fields from the settings copied at construction.
 */
#include "json.hpp"

#include <chrono>
#include <utility>

#include "summary.hpp"

namespace zol_runner::detail {
namespace {

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// `{"type":"test","event":"EVENT","name":NAME`, the start of every line about a check.
void open_test_line(zol_text::TextBuffer& out, std::string_view event, std::string_view name) {
  // The event goes in unescaped, so it must be a plain word; the name can hold anything and is
  // escaped. The caller must close the object.
  out << R"({"type":"test","event":")" << event << R"(","name":)";
  zol_text::write_json_string(out, name);
}

std::string_view event_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passed:
      return "ok";
    case Verdict::Failed:
      return "failed";
    case Verdict::Flaky:
      return "flaky";
  }
  std::unreachable();
}

}  // namespace

JsonWriter::JsonWriter(const ReportSettings& settings)
    : shuffle_seed_(settings.shuffle_seed),
      shard_(settings.shard),
      in_other_shards_(settings.in_other_shards) {}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const RunStarted& started) {
  out << R"({"type":"suite","event":"started","test_count":)" << started.count;
  if (shuffle_seed_) {
    out << R"(,"shuffle_seed":)" << *shuffle_seed_;
  }
  out << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckStarted& started) {
  // The pieces are appended to the buffer as they come, so this line matches, byte for byte, the
  // one a crash handler emits through the same function.
  emit_json_started_line(started.check.name(),
                         [&](std::string_view piece) { out.bytes.append(piece); });
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckSlow& slow) {
  open_test_line(out, "slow", slow.check.name());
  out << R"(,"running_for":)" << slow.after << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckRunAgainAlone& again) {
  open_test_line(out, "run_again", again.check.name());
  // The newline stands outside the raw string, where a backslash and an n would be written as two
  // characters.
  out << R"(,"reason":"the process died while it ran with others"})" << '\n';
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckIgnored& ignored) {
  open_test_line(out, "ignored", ignored.check.name);
  if (ignored.check.ignore_message) {
    out << R"(,"message":)";
    zol_text::write_json_string(out, *ignored.check.ignore_message);
  }
  out << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckFinished& finished) {
  const Outcome& outcome = finished.outcome;
  open_test_line(out, event_of(outcome.verdict), finished.check.name());
  // Six decimals keep microseconds: a check that took 12 microseconds reads 0.000012.
  out << R"(,"exec_time":)" << zol_text::Fixed{seconds(outcome.duration), 6} << R"(,"attempts":)"
      << outcome.attempts;
  // A check that passed at once has no failures field. A flaky one has the field but no message,
  // since it passed in the end.
  if (!outcome.failures.empty()) {
    out << R"(,"failures":[)";
    for (std::size_t i = 0; i < outcome.failures.size(); ++i) {
      out << (i == 0 ? "" : ",");
      zol_text::write_json_string(out, outcome.failures[i].text());
    }
    out << ']';
  }
  // A failed check has failed at least once: its last failure is why it failed.
  if (outcome.verdict == Verdict::Failed) {
    out << R"(,"message":)";
    // With failures A and then B, the list holds both and the message repeats B. Calling back()
    // needs the list not to be empty.
    zol_text::write_json_string(out, outcome.failures.back().text());
  }
  out << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckNotRun& not_run) {
  open_test_line(out, "not_run", not_run.check.name());
  out << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished) {
  // The event word follows the whole run and not just the failed count: an interrupted run reads
  // "failed" even when no check failed.
  out << R"({"type":"suite","event":")" << (tally.ok() ? "ok" : "failed") << R"(","passed":)"
      << tally.passed() << R"(,"failed":)" << tally.failed() << R"(,"flaky":)" << tally.flaky()
      << R"(,"ignored":)" << tally.ignored() << R"(,"filtered_out":)" << finished.filtered_out
      << R"(,"not_run":)" << tally.not_run();
  // The count of checks in other shards appears only with a shard, as it means nothing without
  // one.
  if (shard_) {
    out << R"(,"shard":")" << partition_text(*shard_) << R"(","in_other_shards":)"
        << in_other_shards_;
  }
  // An empty signal name means that the run was not interrupted.
  if (!tally.interrupted_by().empty()) {
    out << R"(,"interrupted":")" << tally.interrupted_by() << '"';
  }
  out << R"(,"exec_time":)" << zol_text::Fixed{seconds(finished.elapsed), 6} << "}\n";
}

// A listing cut short shows as one whose count is missing or differs.
void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const CheckListed& listed) {
  const CheckDescriptor& check = listed.check;
  open_test_line(out, "listed", check.name);
  // The flag is written for every check, so a reader can tell an ignored check even when it gives
  // no message.
  out << R"(,"ignored":)" << (check.ignored ? "true" : "false");
  if (check.ignore_message) {
    out << R"(,"ignore_message":)";
    zol_text::write_json_string(out, *check.ignore_message);
  }
  out << R"(,"source_file":)";
  zol_text::write_json_string(out, check.source.file);
  out << R"(,"source_line":)" << check.source.start_line << "}\n";
}

void JsonWriter::write(zol_text::TextBuffer& out, const Tally&, const ListFinished& finished) {
  // Comes after the listed lines, so a reader can compare this count with the lines it has read.
  out << R"({"type":"suite","event":"listed","test_count":)" << finished.count << "}\n";
}

}  // namespace zol_runner::detail
