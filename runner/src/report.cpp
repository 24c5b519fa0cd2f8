#include "report.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>

#include <zol_runner/runner.hpp>
#include <zol_text/escape.hpp>
#include <zol_text/quoted.hpp>

#include "isolate.hpp"
#include "report_file.hpp"

namespace zol_runner::detail {
namespace {

constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view RESET = "\x1b[0m";

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Seconds with a fixed number of decimals, for a stream, without touching its own settings.
std::string fixed(double value, int decimals) {
  zol_text::TextBuffer text;
  text << zol_text::Fixed{value, decimals};
  return std::move(text.bytes);
}

std::string_view json_event(Verdict verdict) {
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

// A TAP description or directive reason: '#' and '\\' escaped, as readers unescape them, and
// control characters as visible escapes, so that a test point stays one line.
void write_tap_text(zol_text::TextBuffer& out, std::string_view text) {
  std::array<char, 6> room{};
  const auto escape = [&](char32_t code_point) -> std::string_view {
    if (code_point == U'#') {
      return "\\#";
    }
    return code_point == U'"' ? std::string_view() : zol_text::json_escape(code_point, room);
  };
  const auto emit = [&](std::string_view piece) { out << piece; };
  zol_text::emit_escaped(text, escape, emit);
}

// "count:2/4", as --partition takes it: once a run, so through the stream its writer takes.
std::string partition_text(const Partition& partition) {
  std::ostringstream text;
  text << partition;
  return std::move(text).str();
}

}  // namespace

Report::Report(Sink out, ErrorStream err, ReportSettings settings)
    : destination_(out), err_(std::move(err)), settings_(settings) {}

void Report::flush() {
  // One write of whole lines: a crash after it leaves every line written whole.
  destination_.write(out_.bytes);
  out_.bytes.clear();
}

CrashOutputWatch Report::watch_crashes(std::span<const RunnableCheck> checks) {
  if (const auto fd = destination_.descriptor()) {
    crash_output_ = std::make_unique<CrashOutput>(*fd, checks, settings_.format == Format::Json);
    destination_.publish_to(crash_output_.get());
  }
  return CrashOutputWatch(crash_output_.get());
}

// The scheduler reports the checks of `supervised` themselves, never copies of them.
std::uint32_t Report::supervised_index(const RunnableCheck& check) const {
  return static_cast<std::uint32_t>(&check - settings_.supervised.data());
}

void Report::run_started(std::size_t count) {
  if (settings_.to_supervisor) {
    return;
  }
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"suite","event":"started","test_count":)" << count;
    if (settings_.shuffle_seed) {
      out_ << R"(,"shuffle_seed":)" << *settings_.shuffle_seed;
    }
    out_ << "}\n";
  } else if (settings_.format == Format::Tap) {
    out_ << "TAP version 13\n1.." << count << '\n';
    if (settings_.shuffle_seed) {
      out_ << "# shuffle seed: " << *settings_.shuffle_seed << '\n';
    }
  } else {
    out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    if (settings_.shuffle_seed) {
      out_ << "shuffle seed: " << *settings_.shuffle_seed << '\n';
    }
  }
  flush();
}

void Report::check_started(const RunnableCheck& check) {
  if (settings_.to_supervisor) {
    if (!settings_.starts_to_supervisor) {
      return;
    }
    write_frame(out_.bytes, {.type = Frame::Started,
                             .index = supervised_index(check),
                             .nanoseconds = Clock::now().time_since_epoch().count()});
    return;
  }
  if (settings_.format == Format::Json) {
    out_ << JSON_STARTED_LINE;
    zol_text::write_json_string(out_, check.name());
    out_ << "}\n";
    if (crash_output_) {
      crash_output_->started(check);
    }
  }
}

void Report::check_slow(const RunnableCheck& check, double after) {
  if (settings_.to_supervisor) {
    write_frame(out_.bytes, {.type = Frame::Slow,
                             .index = supervised_index(check),
                             .nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(after))
                                                .count()});
    return;
  }
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"test","event":"slow","name":)";
    zol_text::write_json_string(out_, check.name());
    out_ << R"(,"running_for":)" << after << "}\n";
  } else if (settings_.format == Format::Tap) {
    out_ << "# test ";
    write_tap_text(out_, check.name());
    out_ << " has been running for over " << after << " seconds\n";
  } else {
    if (settings_.format == Format::Terse) {
      out_ << '\n';
    }
    out_ << "test " << check.name() << " has been running for over " << after << " seconds\n";
  }
}

void Report::check_run_again_alone(const RunnableCheck& check) {
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"test","event":"run_again","name":)";
    zol_text::write_json_string(out_, check.name());
    out_ << R"(,"reason":"the process died while it ran with others"})" << '\n';
  } else {
    if (settings_.format == Format::Terse) {
      out_ << '\n';
    }
    out_ << "test " << check.name()
         << " was running when the process died with others running; it runs again alone\n";
  }
}

void Report::check_ignored(std::size_t position, const CheckDescriptor& check) {
  ++ignored_;
  if (settings_.record_every_check) {
    records_.push_back(
        {check.name, &check, static_cast<std::uint32_t>(position), Record::Kind::Ignored, {}});
  }
  const std::string detail =
      check.ignore_message ? ", " + std::string(*check.ignore_message) : std::string();
  verdict_line(check.name, check.ignore_message, "ignored", YELLOW, detail, nullptr);
}

void Report::check_not_run(std::size_t position, const RunnableCheck& check) {
  if (settings_.to_supervisor) {
    write_frame(out_.bytes, {.type = Frame::NotRun, .index = supervised_index(check)});
    return;
  }
  ++not_run_;
  if (settings_.record_every_check) {
    records_.push_back(
        {check.name(), nullptr, static_cast<std::uint32_t>(position), Record::Kind::NotRun, {}});
  }
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"test","event":"not_run","name":)";
    zol_text::write_json_string(out_, check.name());
    out_ << "}\n";
  } else if (settings_.format == Format::Tap) {
    tap_line(check.name(), std::nullopt, "not run", nullptr);
  }
}

void Report::interrupted(std::string_view signal) { interrupted_by_ = signal; }

void Report::warning(std::string_view text) {
  err_ << settings_.program << ": " << text << '\n';
  err_.flush();
}

void Report::failed_outside_checks(std::string_view text) {
  flush();  // the verdicts that came before it
  warning(text);
  failed_outside_checks_ = true;
}

void Report::check_finished(std::size_t position, const RunnableCheck& check, Outcome outcome) {
  if (settings_.to_supervisor) {
    failed_ += outcome.verdict == Verdict::Failed ? 1 : 0;
    write_finished_frame(out_.bytes, supervised_index(check), outcome);
    return;
  }
  std::string detail;
  if (outcome.verdict == Verdict::Flaky) {
    detail = " (passed on attempt " + std::to_string(outcome.attempts) + ")";
  }
  switch (outcome.verdict) {
    case Verdict::Passed:
      ++passed_;
      verdict_line(check.name(), std::nullopt, "ok", GREEN, detail, &outcome);
      break;
    case Verdict::Failed:
      ++failed_;
      verdict_line(check.name(), std::nullopt, "FAILED", RED, detail, &outcome);
      break;
    case Verdict::Flaky:
      ++flaky_;
      verdict_line(check.name(), std::nullopt, "FLAKY", YELLOW, detail, &outcome);
      break;
  }
  if (settings_.record_every_check || outcome.verdict != Verdict::Passed) {
    records_.push_back({check.name(), nullptr, static_cast<std::uint32_t>(position),
                        Record::Kind::Ran, std::move(outcome)});
  }
}

void Report::verdict_line(std::string_view name, std::optional<std::string_view> ignore_message,
                          std::string_view word, std::string_view color, std::string_view detail,
                          const Outcome* outcome) {
  const auto painted = [&](std::string_view text) {
    if (settings_.color) {
      out_ << color << text << RESET;
    } else {
      out_ << text;
    }
  };
  switch (settings_.format) {
    case Format::Pretty:
      out_ << "test " << name << " ... ";
      painted(word);
      out_ << detail;
      if (settings_.report_time && outcome != nullptr) {
        out_ << " <" << zol_text::Fixed{seconds(outcome->duration), 3} << "s>";
      }
      out_ << '\n';
      break;
    case Format::Terse:
      painted(word == "ok" ? "." : word == "FLAKY" ? "f" : word.substr(0, 1));
      break;
    case Format::Json:
      json_verdict_line(name, ignore_message, word, outcome);
      break;
    case Format::Tap:
      tap_line(name, ignore_message, word, outcome);
      break;
  }
}

// One test point: "ok", "not ok" or a skip, and for a check that failed an attempt, a YAML block
// with what went wrong.
void Report::tap_line(std::string_view name, std::optional<std::string_view> ignore_message,
                      std::string_view word, const Outcome* outcome) {
  ++tap_points_;
  const bool failed = outcome != nullptr && outcome->verdict == Verdict::Failed;
  out_ << (failed ? "not ok " : "ok ") << tap_points_ << " - ";
  write_tap_text(out_, name);
  if (outcome == nullptr) {
    out_ << " # SKIP ";
    write_tap_text(out_, word == "ignored" ? ignore_message.value_or("ignored") : not_run_reason());
    out_ << '\n';
    return;
  }
  if (outcome->verdict == Verdict::Flaky) {
    out_ << " # flaky: passed on attempt " << outcome->attempts;
  }
  out_ << '\n';
  if (outcome->failures.empty()) {
    return;
  }
  // YAML's double-quoted strings take JSON's escapes.
  out_ << "  ---\n";
  if (failed) {
    const Failure& last = outcome->failures.back();
    out_ << "  message: ";
    zol_text::write_json_string(out_, last.message);
    out_ << "\n  type: " << failure_kind_word(last.kind) << '\n';
    if (!last.location.empty()) {
      out_ << "  at: ";
      zol_text::write_json_string(out_, last.location);
      out_ << '\n';
    }
  }
  out_ << "  attempts: " << outcome->attempts << '\n';
  if (outcome->attempts > 1) {
    out_ << "  failures:\n";
    for (const Failure& failure : outcome->failures) {
      out_ << "    - ";
      zol_text::write_json_string(out_, failure.text());
      out_ << '\n';
    }
  }
  out_ << "  ...\n";
}

// One JSON object: the check's result, or with no outcome the word (as "ignored").
void Report::json_verdict_line(std::string_view name,
                               std::optional<std::string_view> ignore_message,
                               std::string_view word, const Outcome* outcome) {
  const std::string_view event = outcome != nullptr ? json_event(outcome->verdict) : word;
  out_ << R"({"type":"test","event":")" << event << R"(","name":)";
  zol_text::write_json_string(out_, name);
  if (outcome != nullptr) {
    out_ << R"(,"exec_time":)" << zol_text::Fixed{seconds(outcome->duration), 6}
         << R"(,"attempts":)" << outcome->attempts;
    if (!outcome->failures.empty()) {
      out_ << R"(,"failures":[)";
      for (std::size_t i = 0; i < outcome->failures.size(); ++i) {
        out_ << (i == 0 ? "" : ",");
        zol_text::write_json_string(out_, outcome->failures[i].text());
      }
      out_ << ']';
    }
    if (outcome->verdict == Verdict::Failed) {
      out_ << R"(,"message":)";
      zol_text::write_json_string(out_, outcome->failures.back().text());
    }
  } else if (ignore_message) {
    out_ << R"(,"message":)";
    zol_text::write_json_string(out_, *ignore_message);
  }
  out_ << "}\n";
}

// Lists every failed attempt of the checks with `verdict`, in table order.
void Report::attempts_section(std::string_view title, Verdict verdict) {
  std::vector<const Record*> records;
  for (const Record& record : records_) {
    if (record.kind == Record::Kind::Ran && record.outcome.verdict == verdict) {
      records.push_back(&record);
    }
  }
  if (records.empty()) {
    return;
  }
  out_ << '\n' << title << ":\n";
  for (const Record* record : records) {
    const auto& failures = record->outcome.failures;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      out_ << "\n---- " << record->name;
      if (record->outcome.attempts > 1) {
        out_ << " (attempt " << i + 1 << ')';
      }
      out_ << " ----\n" << failures[i].text() << '\n';
    }
  }
  out_ << '\n' << title << ":\n";
  for (const Record* record : records) {
    out_ << "    " << record->name << '\n';
  }
}

int Report::finish(std::size_t filtered_out, Clock::duration elapsed) {
  if (settings_.to_supervisor) {
    flush();
    return failed_ == 0 && interrupted_by_.empty() && !destination_.failed() ? EXIT_SUCCESS
                                                                             : FAILURE_STATUS;
  }
  // Table order, whatever order the checks finished in, so that two reports of a run compare equal.
  std::ranges::sort(records_, {}, &Record::position);  // positions are unique
  const bool ok = failed_ == 0 && interrupted_by_.empty() && !failed_outside_checks_;
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"suite","event":")" << (ok ? "ok" : "failed") << R"(","passed":)" << passed_
         << R"(,"failed":)" << failed_ << R"(,"flaky":)" << flaky_ << R"(,"ignored":)" << ignored_
         << R"(,"filtered_out":)" << filtered_out << R"(,"not_run":)" << not_run_;
    if (settings_.shard) {
      out_ << R"(,"shard":")" << partition_text(*settings_.shard) << R"(","in_other_shards":)"
           << settings_.in_other_shards;
    }
    if (!interrupted_by_.empty()) {
      out_ << R"(,"interrupted":")" << interrupted_by_ << '"';
    }
    out_ << R"(,"exec_time":)" << zol_text::Fixed{seconds(elapsed), 6} << "}\n";
  } else if (settings_.format == Format::Tap) {
    out_ << "# ";
    result_line(filtered_out, elapsed, ok);
  } else {
    summary(filtered_out, elapsed, ok);
  }
  flush();
  destination_.report_failure(err_, settings_.program, "the report");
  const bool written = !destination_.failed();

  if (settings_.junit && !write_junit_file(*settings_.junit, elapsed)) {
    return FAILURE_STATUS;
  }
  return ok && written ? EXIT_SUCCESS : FAILURE_STATUS;
}

// Why a check did not run, as the JUnit file and TAP say it: readers of earlier reports (such as
// --rerun-failed) know such checks by the "not run" in front.
std::string_view Report::not_run_reason() const {
  return interrupted_by_.empty() ? "not run: --fail-fast stopped the run"
                                 : "not run: the run was interrupted";
}

// The human-readable end of the report: the failures, what did not run, the counts.
void Report::summary(std::size_t filtered_out, Clock::duration elapsed, bool ok) {
  if (settings_.format == Format::Terse && passed_ + failed_ + flaky_ + ignored_ + not_run_ > 0) {
    out_ << '\n';
  }
  attempts_section("flaky", Verdict::Flaky);
  attempts_section("failures", Verdict::Failed);
  if (not_run_ > 0) {
    out_ << '\n' << not_run_ << (not_run_ == 1 ? " check" : " checks") << " did not run: ";
    if (interrupted_by_.empty()) {
      out_ << "--fail-fast stopped the run after a failure\n";
    } else {
      out_ << "the run was interrupted by " << interrupted_by_ << '\n';
    }
  }
  out_ << '\n';
  result_line(filtered_out, elapsed, ok);
  out_ << '\n';
}

// "test result: ok. 1 passed; ...; finished in 0.01s", and the end of its line.
void Report::result_line(std::size_t filtered_out, Clock::duration elapsed, bool ok) {
  out_ << "test result: ";
  if (settings_.color && settings_.format != Format::Tap) {
    out_ << (ok ? GREEN : RED) << (ok ? "ok" : "FAILED") << RESET;
  } else {
    out_ << (ok ? "ok" : "FAILED");
  }
  out_ << ". " << passed_ << " passed; " << failed_ << " failed; ";
  if (settings_.count_flaky) {
    out_ << flaky_ << " flaky; ";
  }
  out_ << ignored_ << " ignored; " << filtered_out << " filtered out; ";
  if (settings_.shard) {
    out_ << "shard " << partition_text(*settings_.shard) << ", " << settings_.in_other_shards
         << " in other shards; ";
  }
  if (not_run_ > 0) {
    out_ << not_run_ << " not run; ";
  }
  if (!interrupted_by_.empty()) {
    out_ << "interrupted by " << interrupted_by_ << "; ";
  }
  out_ << "finished in " << zol_text::Fixed{seconds(elapsed), 2} << "s\n";
}

void Report::write_junit(std::ostream& out, Clock::duration elapsed) const {
  // The root takes no skipped count: readers that follow the common JUnit schema refuse one.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"";
  zol_text::write_xml_text(out, settings_.program);
  out << R"(" tests=")" << records_.size() << R"(" failures=")" << failed_
      << R"(" errors="0" time=")" << fixed(seconds(elapsed), 3) << "\">\n  <testsuite name=\"";
  zol_text::write_xml_text(out, settings_.program);
  out << R"(" tests=")" << records_.size() << R"(" failures=")" << failed_
      << R"(" errors="0" skipped=")" << ignored_ + not_run_ << R"(" time=")"
      << fixed(seconds(elapsed), 3) << "\">\n";
  for (const Record& record : records_) {
    const std::string_view name = record.name;
    const std::size_t scope = name.rfind("::");
    out << "    <testcase name=\"";
    zol_text::write_xml_text(out, name);
    out << "\" classname=\"";
    zol_text::write_xml_text(
        out, scope == std::string_view::npos ? settings_.program : name.substr(0, scope));
    out << "\" time=\"" << fixed(seconds(record.outcome.duration), 6) << '"';
    const auto skipped = [&](std::string_view message) {
      out << ">\n      <skipped message=\"";
      zol_text::write_xml_text(out, message);
      out << "\"/>\n    </testcase>\n";
    };
    switch (record.kind) {
      case Record::Kind::Ignored:
        skipped(record.ignored->ignore_message.value_or("ignored"));
        continue;
      case Record::Kind::NotRun:
        skipped(not_run_reason());
        continue;
      case Record::Kind::Ran:
        break;
    }
    const Outcome& outcome = record.outcome;
    if (outcome.failures.empty()) {
      out << "/>\n";
      continue;
    }
    out << ">\n";
    for (std::size_t i = 0; i < outcome.failures.size(); ++i) {
      // A flaky check's failures are flakyFailure elements; a failed check's first failure is
      // its failure and each retry's a rerunFailure, as JUnit readers of reruns expect. The
      // message is the failure's own; the body adds where it happened.
      const std::string_view tag = outcome.verdict == Verdict::Flaky ? "flakyFailure"
                                   : i == 0                          ? "failure"
                                                                     : "rerunFailure";
      const Failure& failure = outcome.failures[i];
      out << "      <" << tag << " message=\"";
      zol_text::write_xml_text(out, failure.message);
      out << "\" type=\"" << failure_kind_word(failure.kind) << "\">";
      zol_text::write_xml_text(out, failure.text());
      out << "</" << tag << ">\n";
    }
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

void say_junit_not_written(ErrorStream& err, std::string_view program, std::string_view path,
                           std::string_view why) {
  err << program << ": cannot write the JUnit report to " << zol_text::Quoted{path} << ": " << why
      << '\n';
  err.flush();
}

// Rendered whole first, so that the file is written in one go (see report_file.hpp).
bool Report::write_junit_file(std::string_view path, Clock::duration elapsed) const {
  std::ostringstream text;
  write_junit(text, elapsed);
  const auto written = write_report_file(path, text.view());
  if (!written) {
    say_junit_not_written(err_, settings_.program, path, written.error());
  }
  return written.has_value();
}

}  // namespace zol_runner::detail
