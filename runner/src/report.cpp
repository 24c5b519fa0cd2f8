#include "report.hpp"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <utility>

#include <zol_runner/runner.hpp>
#include <zol_text/quoted.hpp>

#include "report_file.hpp"
#include "text.hpp"

namespace zol_runner::detail {
namespace {

constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view RESET = "\x1b[0m";

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Seconds with a fixed number of decimals, without touching the stream's own settings.
std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return std::move(text).str();
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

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

}  // namespace

Report::Report(Sink out, std::ostream& err, ReportSettings settings)
    : destination_(out), err_(err), settings_(settings) {}

void Report::flush() {
  // One write of whole lines: a crash after it leaves every line written whole.
  destination_.write(out_.view());
  out_.str({});
}

CrashOutputWatch Report::watch_crashes(std::span<const CheckDescriptor> checks) {
  if (const auto fd = destination_.descriptor()) {
    crash_output_ = std::make_unique<CrashOutput>(*fd, checks, settings_.format == Format::Json);
    destination_.publish_to(crash_output_.get());
  }
  return CrashOutputWatch(crash_output_.get());
}

void Report::run_started(std::size_t count) {
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"suite","event":"started","test_count":)" << count;
    if (settings_.shuffle_seed) {
      out_ << R"(,"shuffle_seed":)" << *settings_.shuffle_seed;
    }
    out_ << "}\n";
  } else {
    out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    if (settings_.shuffle_seed) {
      out_ << "shuffle seed: " << *settings_.shuffle_seed << '\n';
    }
  }
  flush();
}

void Report::check_started(const CheckDescriptor& check) {
  if (settings_.format == Format::Json) {
    out_ << JSON_STARTED_LINE;
    write_json_string(out_, check.name);
    out_ << "}\n";
    if (crash_output_) {
      crash_output_->started(check);
    }
  }
}

void Report::check_slow(const CheckDescriptor& check, double after) {
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"test","event":"slow","name":)";
    write_json_string(out_, check.name);
    out_ << R"(,"running_for":)" << after << "}\n";
  } else {
    if (settings_.format == Format::Terse) {
      out_ << '\n';
    }
    out_ << "test " << check.name << " has been running for over " << after << " seconds\n";
  }
}

void Report::check_run_again_alone(const CheckDescriptor& check) {
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"test","event":"run_again","name":)";
    write_json_string(out_, check.name);
    out_ << R"(,"reason":"the process died while it ran with others"})" << '\n';
  } else {
    if (settings_.format == Format::Terse) {
      out_ << '\n';
    }
    out_ << "test " << check.name
         << " was running when the process died with others running; it runs again alone\n";
  }
}

void Report::check_ignored(std::size_t position, const CheckDescriptor& check) {
  ++ignored_;
  records_.push_back({position, &check, Record::Kind::Ignored, {}});
  const std::string detail =
      check.ignore_message ? ", " + std::string(*check.ignore_message) : std::string();
  verdict_line(check, "ignored", YELLOW, detail, nullptr);
}

void Report::check_not_run(std::size_t position, const CheckDescriptor& check) {
  ++not_run_;
  records_.push_back({position, &check, Record::Kind::NotRun, {}});
}

void Report::check_finished(std::size_t position, const CheckDescriptor& check, Outcome outcome) {
  std::string detail;
  if (outcome.verdict == Verdict::Flaky) {
    detail = " (passed on attempt " + std::to_string(outcome.attempts) + ")";
  }
  switch (outcome.verdict) {
    case Verdict::Passed:
      ++passed_;
      verdict_line(check, "ok", GREEN, detail, &outcome);
      break;
    case Verdict::Failed:
      ++failed_;
      verdict_line(check, "FAILED", RED, detail, &outcome);
      break;
    case Verdict::Flaky:
      ++flaky_;
      verdict_line(check, "FLAKY", YELLOW, detail, &outcome);
      break;
  }
  records_.push_back({position, &check, Record::Kind::Ran, std::move(outcome)});
}

void Report::verdict_line(const CheckDescriptor& check, std::string_view word,
                          std::string_view color, std::string_view detail, const Outcome* outcome) {
  const auto painted = [&](std::string_view text) {
    if (settings_.color) {
      out_ << color << text << RESET;
    } else {
      out_ << text;
    }
  };
  switch (settings_.format) {
    case Format::Pretty:
      out_ << "test " << check.name << " ... ";
      painted(word);
      out_ << detail;
      if (settings_.report_time && outcome != nullptr) {
        out_ << " <" << fixed(seconds(outcome->duration), 3) << "s>";
      }
      out_ << '\n';
      break;
    case Format::Terse:
      painted(word == "ok" ? "." : word == "FLAKY" ? "f" : word.substr(0, 1));
      break;
    case Format::Json:
      json_verdict_line(check, word, outcome);
      break;
  }
}

// One JSON object: the check's result, or with no outcome the word (as "ignored").
void Report::json_verdict_line(const CheckDescriptor& check, std::string_view word,
                               const Outcome* outcome) {
  const std::string_view event = outcome != nullptr ? json_event(outcome->verdict) : word;
  out_ << R"({"type":"test","event":")" << event << R"(","name":)";
  write_json_string(out_, check.name);
  if (outcome != nullptr) {
    out_ << R"(,"exec_time":)" << fixed(seconds(outcome->duration), 6) << R"(,"attempts":)"
         << outcome->attempts;
    if (!outcome->failures.empty()) {
      out_ << R"(,"failures":[)";
      for (std::size_t i = 0; i < outcome->failures.size(); ++i) {
        out_ << (i == 0 ? "" : ",");
        write_json_string(out_, outcome->failures[i]);
      }
      out_ << ']';
    }
    if (outcome->verdict == Verdict::Failed) {
      out_ << R"(,"message":)";
      write_json_string(out_, outcome->failures.back());
    }
  } else if (check.ignore_message) {
    out_ << R"(,"message":)";
    write_json_string(out_, *check.ignore_message);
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
      out_ << "\n---- " << record->check->name;
      if (record->outcome.attempts > 1) {
        out_ << " (attempt " << i + 1 << ')';
      }
      out_ << " ----\n" << failures[i] << '\n';
    }
  }
  out_ << '\n' << title << ":\n";
  for (const Record* record : records) {
    out_ << "    " << record->check->name << '\n';
  }
}

int Report::finish(std::size_t filtered_out, Clock::duration elapsed) {
  // Table order, whatever order the checks finished in, so that two reports of a run compare equal.
  std::ranges::sort(records_, {}, &Record::position);  // positions are unique
  const bool ok = failed_ == 0;
  if (settings_.format == Format::Json) {
    out_ << R"({"type":"suite","event":")" << (ok ? "ok" : "failed") << R"(","passed":)" << passed_
         << R"(,"failed":)" << failed_ << R"(,"flaky":)" << flaky_ << R"(,"ignored":)" << ignored_
         << R"(,"filtered_out":)" << filtered_out << R"(,"not_run":)" << not_run_
         << R"(,"exec_time":)" << fixed(seconds(elapsed), 6) << "}\n";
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

// The human-readable end of the report: the failures, what did not run, the counts.
void Report::summary(std::size_t filtered_out, Clock::duration elapsed, bool ok) {
  if (settings_.format == Format::Terse && !records_.empty()) {
    out_ << '\n';
  }
  attempts_section("flaky", Verdict::Flaky);
  attempts_section("failures", Verdict::Failed);
  if (not_run_ > 0) {
    out_ << '\n'
         << not_run_ << (not_run_ == 1 ? " check" : " checks")
         << " did not run: --fail-fast stopped the run after a failure\n";
  }
  out_ << "\ntest result: ";
  if (settings_.color) {
    out_ << (ok ? GREEN : RED) << (ok ? "ok" : "FAILED") << RESET;
  } else {
    out_ << (ok ? "ok" : "FAILED");
  }
  out_ << ". " << passed_ << " passed; " << failed_ << " failed; ";
  if (settings_.count_flaky) {
    out_ << flaky_ << " flaky; ";
  }
  out_ << ignored_ << " ignored; " << filtered_out << " filtered out; ";
  if (not_run_ > 0) {
    out_ << not_run_ << " not run; ";
  }
  out_ << "finished in " << fixed(seconds(elapsed), 2) << "s\n\n";
}

void Report::write_junit(std::ostream& out, Clock::duration elapsed) const {
  const std::size_t tests = records_.size();
  const auto counts = [&] {
    out << R"( tests=")" << tests << R"(" failures=")" << failed_ << R"(" errors="0" skipped=")"
        << ignored_ + not_run_ << R"(" time=")" << fixed(seconds(elapsed), 3) << '"';
  };
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"";
  write_xml_text(out, settings_.program);
  out << '"';
  counts();
  out << ">\n  <testsuite name=\"";
  write_xml_text(out, settings_.program);
  out << '"';
  counts();
  out << ">\n";
  for (const Record& record : records_) {
    const std::string_view name = record.check->name;
    const std::size_t scope = name.rfind("::");
    out << "    <testcase name=\"";
    write_xml_text(out, name);
    out << "\" classname=\"";
    write_xml_text(out,
                   scope == std::string_view::npos ? settings_.program : name.substr(0, scope));
    out << "\" time=\"" << fixed(seconds(record.outcome.duration), 6) << '"';
    const auto element = [&](std::string_view tag, std::string_view message) {
      out << "      <" << tag << " message=\"";
      write_xml_text(out, first_line(message));
      out << "\">";
      write_xml_text(out, message);
      out << "</" << tag << ">\n";
    };
    switch (record.kind) {
      case Record::Kind::Ignored:
        out << ">\n      <skipped message=\"";
        write_xml_text(out, record.check->ignore_message.value_or("ignored"));
        out << "\"/>\n    </testcase>\n";
        continue;
      case Record::Kind::NotRun:
        out << ">\n      <skipped message=\"not run: --fail-fast stopped the run\"/>\n"
               "    </testcase>\n";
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
      // its failure and each retry's a rerunFailure, as JUnit readers of reruns expect.
      const std::string_view tag = outcome.verdict == Verdict::Flaky ? "flakyFailure"
                                   : i == 0                          ? "failure"
                                                                     : "rerunFailure";
      element(tag, outcome.failures[i]);
    }
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

// Rendered whole first, so that the file is written in one go (see report_file.hpp).
bool Report::write_junit_file(std::string_view path, Clock::duration elapsed) const {
  std::ostringstream text;
  write_junit(text, elapsed);
  const auto written = write_report_file(path, text.view());
  if (!written) {
    err_ << settings_.program << ": cannot write the JUnit report to " << zol_text::Quoted{path}
         << ": " << written.error() << '\n';
    err_.flush();
  }
  return written.has_value();
}

}  // namespace zol_runner::detail
