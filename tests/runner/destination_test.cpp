// Where the report goes: a destination that fails fails the run with one line and never gets the
// report's remainder after a gap; and what the crash handler adds to a report on a file descriptor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/runner.hpp>

#include "crash.hpp"
#include "crash_output.hpp"
#include "report.hpp"

namespace zol_runner::detail {
namespace {

using namespace std::chrono_literals;

CheckResult passes() { return {}; }

const RunnableCheck PASSES{CheckDescriptor{.name = "suite::passes", .function = &passes}, 0};

TEST(FailingStream, FailsAPassingRunWithOneLineAndWritesNothingAfterTheGap) {
  struct Case {
    std::string_view what;
    bool fails_at_once;
    std::string kept;  // what reached the stream
  };
  const Case cases[] = {
      {"failed from the start", true, ""},
      // A stream that works again later gets nothing more: the report would have a hole.
      {"failed after the first write", false, "\nrunning 1 test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    std::ostringstream err;
    if (c.fails_at_once) {
      out.setstate(std::ios::badbit);
    }
    Report report(out, err, {.program = "prog"});
    report.run_started(1);
    out.setstate(std::ios::badbit);
    report.check_finished(0, PASSES, {});
    report.flush();
    out.clear();
    EXPECT_EQ(report.finish(0, 1ms), FAILURE_STATUS);
    EXPECT_EQ(out.str(), c.kept);
    EXPECT_EQ(err.str(), "prog: cannot write the report to its stream: the stream failed\n");
  }
}

// A pipe whose read end gives back everything written once the write end is closed.
class Pipe {
 public:
  Pipe() {
    if (::pipe(ends_.data()) != 0) {
      ends_ = {-1, -1};
    }
  }
  ~Pipe() {
    for (const int end : ends_) {
      if (end >= 0) {
        ::close(end);
      }
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] bool open() const { return ends_[0] >= 0; }
  [[nodiscard]] int write_end() const { return ends_[1]; }

  // Everything written, once the write end is closed.
  std::string drain() {
    ::close(ends_[1]);
    ends_[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  std::array<int, 2> ends_{};
};

constexpr CheckDescriptor DESCRIPTORS[] = {
    {.name = "suite::carried", .function = &passes},     // its event went out whole
    {.name = "suite::buffered", .function = &passes},    // its event waits for the next write
    {.name = "suite::unreported", .function = &passes},  // running, not yet seen by the report
    {.name = "suite::finished", .function = &passes},    // reported, but no longer running
    {.name = "odd \"\\\n\x01\xff\xF0\x9F\x98", .function = &passes},  // escaped, not allocated
};

const std::vector<RunnableCheck> CHECKS = runnable_checks(DESCRIPTORS);

// The `started` line the report itself writes for `check`.
std::string started_line(const RunnableCheck& check) {
  std::ostringstream out;
  std::ostringstream err;
  Report report(out, err, {.program = "prog", .format = Format::Json});
  report.check_started(check);
  report.flush();
  return std::move(out).str();
}

TEST(CrashOutput, WritesTheStartedEventOfEachRunningCheckThatNoWriteCarried) {
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "pretty");
    Pipe pipe;
    ASSERT_TRUE(pipe.open());
    CrashOutput output(pipe.write_end(), CHECKS, json);
    RunningChecks running("prog", CHECKS);
    output.started(CHECKS[0]);
    ASSERT_EQ(output.write("carried\n"), 0);
    output.started(CHECKS[1]);
    output.started(CHECKS[3]);
    for (const std::size_t index : {0U, 1U, 2U, 4U}) {
      running.started(index);
    }

    output.finish_write();  // no write in progress: nothing to finish
    output.write_missing_starts(running);
    const std::string expected =
        json ? started_line(CHECKS[1]) + started_line(CHECKS[2]) + started_line(CHECKS[4]) : "";
    EXPECT_EQ(pipe.drain(), "carried\n" + expected);
  }
}

}  // namespace
}  // namespace zol_runner::detail
