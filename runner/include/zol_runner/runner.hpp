// The check runner: reads its command line, selects checks by name, runs them (several at once by
// default, each on a thread named after it), reports each by name and sets the exit status.
//
//   int main(int argc, char** argv) { return zol_runner::start(argc, argv, &checks_main); }
//   void checks_main() { zol_runner::run_static(TABLE); }
//
// Exit statuses: 0 when every selected check passed (or only the help or the list was printed) and
// everything the run was asked to write was written whole, `FAILURE_STATUS` (101) when a check
// failed, the command line was rejected, or the report, the help, the list or the JUnit file could
// not be written (one line on stderr names what and gives the OS's reason). `usage()` is the
// --help text: the options, the environment settings, and what the runner does with a check that
// hangs (--timeout), crashes the process (one line on stderr naming it, then the process dies by
// the same signal), ends it with exit or quick_exit (named, and the status is 101), or fails only
// sometimes (--retries), and with a run interrupted by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zol_runner/check.hpp>

namespace zol_runner {

// Exit status of a run in which a check failed or whose command line was rejected.
inline constexpr int FAILURE_STATUS = 101;

// The environment settings: checks run at once (as --test-threads), the time limit of a check (as
// --timeout), after how many seconds a check still running is named on the report (60), and, when
// set and not empty, no colour whatever --color says.
inline constexpr std::string_view THREADS_SETTING = "ZOL_CHECK_THREADS";
inline constexpr std::string_view TIMEOUT_SETTING = "ZOL_CHECK_TIMEOUT";
inline constexpr std::string_view SLOW_SETTING = "ZOL_CHECK_SLOW_SECONDS";
inline constexpr std::string_view NO_COLOR_SETTING = "NO_COLOR";
// When "1", as --isolate: the checks run in a child process that the run starts again after a crash.
inline constexpr std::string_view ISOLATE_SETTING = "ZOL_CHECK_ISOLATE";

// The settings a test harness such as Bazel gives a test program: with both shard settings set
// (the index from 0) and no --partition, the run takes that shard by count and creates the shard
// status file, which tells the harness that its shards were honoured; the JUnit report goes to the
// XML output file unless --junit names one; the premature exit file is created before any check
// runs and removed when the run ends as the runner decided, so that it stays behind when a check
// ends the process; the test filter is a FILTER when the command line gives none. Set but empty,
// a file name or the filter counts as not set.
inline constexpr std::string_view SHARD_COUNT_SETTING = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view SHARD_INDEX_SETTING = "TEST_SHARD_INDEX";
inline constexpr std::string_view SHARD_STATUS_FILE_SETTING = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view XML_OUTPUT_FILE_SETTING = "XML_OUTPUT_FILE";
inline constexpr std::string_view PREMATURE_EXIT_FILE_SETTING = "TEST_PREMATURE_EXIT_FILE";
inline constexpr std::string_view TEST_FILTER_SETTING = "TESTBRIDGE_TEST_ONLY";

// Records `argv` for the runner, calls `checks_main`, and returns 0 (the process's success status)
// when it returns. `main` returns what this returns.
int start(int argc, char** argv, void (*checks_main)());

// The argument list that `start` recorded, program name first; empty before `start`.
[[nodiscard]] std::span<char* const> recorded_arguments() noexcept;

// Runs the checks of `table` as the recorded command line says. Returns only when every selected
// check passed, or when it printed only its help or its list, and all of it was written.
// Otherwise it ends the process once the report is flushed: with `FAILURE_STATUS`, at once (`_Exit`)
// when a check was abandoned, since its thread cannot be stopped; or, when SIGINT, SIGTERM or
// SIGHUP interrupted the run, by that same signal, with its default action restored. A table entry
// holding a benchmark function ends the process with `FAILURE_STATUS` before anything runs.
void run_static(std::span<const CheckDescriptor* const> table);

// What a run needs from its surroundings; the defaults are the process's own.
struct RunEnvironment {
  // The report. When null, standard output, written with write(2) after flushing C's stdout (so
  // that the order of what a check printed holds; std::cout, in step with C's stdout unless the
  // program turned that off, holds nothing), and a failed write is told with the OS's reason; a
  // stream given here is told only as failed.
  std::ostream* out = nullptr;
  // Refusals and failed writes, a line each. When null, standard error, each line written whole
  // with write(2); the standard C++ streams are left alone, so that a run with nothing to say
  // there does not pay for setting them up.
  std::ostream* err = nullptr;
  // The values of the environment settings, when set.
  std::optional<std::string_view> threads_setting;
  std::optional<std::string_view> timeout_setting;
  std::optional<std::string_view> slow_setting;
  std::optional<std::string_view> no_color_setting;
  std::optional<std::string_view> isolate_setting;
  // Set only in the child process of an isolated run, by the run that supervises it: the run then
  // reads the checks to run and reports to its supervisor as that run arranged.
  std::optional<std::string_view> supervisor;
  std::optional<std::string_view> shard_count_setting;
  std::optional<std::string_view> shard_index_setting;
  std::optional<std::string_view> shard_status_file_setting;
  std::optional<std::string_view> xml_output_file_setting;
  std::optional<std::string_view> premature_exit_file_setting;
  std::optional<std::string_view> test_filter_setting;
  bool out_is_terminal = false;  // `out` is a terminal: --color auto colours the verdicts
  // Hardware threads of the machine; the default number of checks run at once.
  std::size_t hardware_threads = 1;
};

// The environment of this process: standard output, standard error, the environment settings,
// whether standard output is a terminal, and the hardware threads the process may use.
[[nodiscard]] RunEnvironment process_environment();

// Runs the checks of `table` as `arguments` (program name first) say and returns the exit status:
// 0 or `FAILURE_STATUS`, as above; it never ends the process itself. While the checks run and until the
// report and the JUnit file are written, it holds the process's handlers of the crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and of SIGINT, SIGTERM and SIGHUP, and watches exit
// and quick_exit: a crash or such a call from a check is named in one line on stderr and ends the
// process (by the signal, or with `FAILURE_STATUS`). An interrupt ends the run early: no check
// starts any more, those running are reported as interrupted, and `run` returns `FAILURE_STATUS`
// with the previous handlers back. A check abandoned past --timeout or by an interrupt goes on
// running on its thread after `run` returns; what the runner gave that thread (the copied
// descriptors, the run's bookkeeping) lives as long as the thread does.
[[nodiscard]] int run(std::span<const std::string_view> arguments,
                      std::span<const CheckDescriptor* const> table,
                      const RunEnvironment& environment);

// The --help text after its first line, which names the program.
[[nodiscard]] std::string usage();

}  // namespace zol_runner
