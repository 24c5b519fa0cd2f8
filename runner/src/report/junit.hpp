// The JUnit XML report (--junit FILE, or the harness's XML_OUTPUT_FILE), written beside the run's
// own report: every check, in table order, as a test case named after it, its class the name's
// scopes ("a::b" of "a::b::check", the program's name for a check outside any scope); each failed
// attempt as a typed failure, ignored checks and those that did not run as skipped. It keeps a
// record of every check until the run ends, and then renders the whole document, which the report
// writes to the file in one go (see report_file.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>
#include <zol_text/text_buffer.hpp>

#include "../outcome.hpp"
#include "../sink.hpp"
#include "events.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

class JunitWriter {
 public:
  static constexpr bool CARRIES_STARTS = false;

  // The document's suites are named after `program`, static text that outlives the writer.
  explicit JunitWriter(std::string_view program) noexcept : program_(program) {}

  // Only the checks' ends go into the document; `out`, the run's own report, takes nothing.
  void write(zol_text::TextBuffer&, const Tally&, const RunStarted&) {}
  void write(zol_text::TextBuffer&, const Tally&, const CheckStarted&) {}
  void write(zol_text::TextBuffer&, const Tally&, const CheckSlow&) {}
  // Its end is the one that counts.
  void write(zol_text::TextBuffer&, const Tally&, const CheckRunAgainAlone&) {}
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckIgnored& ignored);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckFinished& finished);
  void write(zol_text::TextBuffer& out, const Tally& tally, const CheckNotRun& not_run);
  // The checks that did not run say why once the run is over.
  void write(zol_text::TextBuffer&, const Tally&, const RunInterrupted&) {}
  // Renders the document, for `document`.
  void write(zol_text::TextBuffer& out, const Tally& tally, const RunFinished& finished);
  // A listing writes no JUnit file.
  void write(zol_text::TextBuffer&, const Tally&, const CheckListed&) {}
  void write(zol_text::TextBuffer&, const Tally&, const ListFinished&) {}

  // The whole document, once the run has finished; empty before.
  [[nodiscard]] std::string_view document() const noexcept { return document_; }

 private:
  // Names and descriptors are static text and constant data that outlive the writer.
  struct Record {
    std::string_view name;
    const CheckDescriptor* ignored;  // the table's descriptor of an ignored check, else null
    std::uint32_t position;
    enum class Kind : unsigned char { Ran, Ignored, NotRun } kind;
    Outcome outcome;
  };

  std::string_view program_;
  std::vector<Record> records_;
  std::string document_;
};

static_assert(ReportWriter<JunitWriter>);

// Says on `err`, in one line, that the JUnit file at `path` cannot be written, and why.
void say_junit_not_written(ErrorStream& err, std::string_view program, std::string_view path,
                           std::string_view why);

}  // namespace zol_runner::detail
