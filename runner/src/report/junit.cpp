#include "junit.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <utility>

#include <zol_text/escape.hpp>
#include <zol_text/quoted.hpp>

namespace zol_runner::detail {
namespace {

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Seconds with a fixed number of decimals, for a stream, without touching its own settings.
std::string fixed(double value, int decimals) {
  zol_text::TextBuffer text;
  text << zol_text::Fixed{value, decimals};
  return std::move(text.bytes);
}

}  // namespace

void JunitWriter::write(zol_text::TextBuffer&, const Tally&, const CheckIgnored& ignored) {
  records_.push_back({ignored.check.name,
                      &ignored.check,
                      static_cast<std::uint32_t>(ignored.position),
                      Record::Kind::Ignored,
                      {}});
}

void JunitWriter::write(zol_text::TextBuffer&, const Tally&, const CheckFinished& finished) {
  records_.push_back({finished.check.name(), nullptr, static_cast<std::uint32_t>(finished.position),
                      Record::Kind::Ran, finished.outcome});
}

void JunitWriter::write(zol_text::TextBuffer&, const Tally&, const CheckNotRun& not_run) {
  records_.push_back({not_run.check.name(),
                      nullptr,
                      static_cast<std::uint32_t>(not_run.position),
                      Record::Kind::NotRun,
                      {}});
}

void JunitWriter::write(zol_text::TextBuffer&, const Tally& tally, const RunFinished& finished) {
  // Table order, whatever order the checks finished in, so that two reports of a run compare equal.
  std::ranges::sort(records_, {}, &Record::position);  // positions are unique
  std::ostringstream out;
  const std::string time = fixed(seconds(finished.elapsed), 3);
  // The root takes no skipped count: readers that follow the common JUnit schema refuse one.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"";
  zol_text::write_xml_text(out, program_);
  out << R"(" tests=")" << records_.size() << R"(" failures=")" << tally.failed()
      << R"(" errors="0" time=")" << time << "\">\n  <testsuite name=\"";
  zol_text::write_xml_text(out, program_);
  out << R"(" tests=")" << records_.size() << R"(" failures=")" << tally.failed()
      << R"(" errors="0" skipped=")" << tally.ignored() + tally.not_run() << R"(" time=")" << time
      << "\">\n";
  for (const Record& record : records_) {
    const std::string_view name = record.name;
    const std::size_t scope = name.rfind("::");
    out << "    <testcase name=\"";
    zol_text::write_xml_text(out, name);
    out << "\" classname=\"";
    zol_text::write_xml_text(out,
                             scope == std::string_view::npos ? program_ : name.substr(0, scope));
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
        skipped(tally.not_run_reason());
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
  document_ = std::move(out).str();
}

void say_junit_not_written(ErrorStream& err, std::string_view program, std::string_view path,
                           std::string_view why) {
  err << program << ": cannot write the JUnit report to " << zol_text::Quoted{path} << ": " << why
      << '\n';
  err.flush();
}

}  // namespace zol_runner::detail
