// The events of a run, as the scheduler and the supervisor report them, and `ReportWriter`, the
// concept that every report writer satisfies: one way to write each of them. Each format has a
// writer of its own (pretty.hpp, terse.hpp, json.hpp, tap.hpp, junit.hpp, and frames.hpp for a
// supervised child's report to its supervisor); the report chooses one once and hands it every
// event, with the run's tally already counting it. A new event added here, and to the concept,
// does not compile until every writer writes it, if only to say why it writes nothing.
//
// A writer renders into memory (the report's buffer of lines not yet out, or a file of its own
// such as the JUnit document) and does no I/O: the report writes, flushes and says what failed.
// Event members are references to what the caller holds for the length of the call.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

#include <zol_runner/check.hpp>
#include <zol_text/text_buffer.hpp>

#include "../outcome.hpp"
#include "../runnable_check.hpp"
#include "tally.hpp"

namespace zol_runner::detail {

// The run starts with `count` selected checks, the ignored ones among them.
struct RunStarted {
  std::size_t count;
};
struct CheckStarted {
  const RunnableCheck& check;
};
// A check has run for over `after` seconds.
struct CheckSlow {
  const RunnableCheck& check;
  double after;
};
// A check that was running, with others, when the process running them died: it runs again
// alone, so that the verdict names the check that ended the process.
struct CheckRunAgainAlone {
  const RunnableCheck& check;
};
// `check` is the table's own descriptor, at `position` in it.
struct CheckIgnored {
  std::size_t position;
  const CheckDescriptor& check;
};
// `position` is the check's place in the table, which orders the failures in the summary.
struct CheckFinished {
  std::size_t position;
  const RunnableCheck& check;
  const Outcome& outcome;
};
// A check that fail-fast or an interrupt kept from starting.
struct CheckNotRun {
  std::size_t position;
  const RunnableCheck& check;
};
// The run was interrupted by `signal` ("SIGINT"): the summary says so.
struct RunInterrupted {
  std::string_view signal;
};
struct RunFinished {
  std::size_t filtered_out;
  Clock::duration elapsed;
};
// With --list: one of the selected checks, then their count.
struct CheckListed {
  const CheckDescriptor& check;
};
struct ListFinished {
  std::size_t count;
};

template <class Writer>
concept ReportWriter = requires(
    Writer& writer, zol_text::TextBuffer& out, const Tally& tally, const RunStarted& run_started,
    const CheckStarted& check_started, const CheckSlow& check_slow,
    const CheckRunAgainAlone& check_run_again_alone, const CheckIgnored& check_ignored,
    const CheckFinished& check_finished, const CheckNotRun& check_not_run,
    const RunInterrupted& run_interrupted, const RunFinished& run_finished,
    const CheckListed& check_listed, const ListFinished& list_finished) {
  // Whether the report carries a line for each check's start, which a crash must not lose
  // (see crash_output.hpp).
  { Writer::CARRIES_STARTS } -> std::convertible_to<bool>;
  writer.write(out, tally, run_started);
  writer.write(out, tally, check_started);
  writer.write(out, tally, check_slow);
  writer.write(out, tally, check_run_again_alone);
  writer.write(out, tally, check_ignored);
  writer.write(out, tally, check_finished);
  writer.write(out, tally, check_not_run);
  writer.write(out, tally, run_interrupted);
  writer.write(out, tally, run_finished);
  writer.write(out, tally, check_listed);
  writer.write(out, tally, list_finished);
};

}  // namespace zol_runner::detail
