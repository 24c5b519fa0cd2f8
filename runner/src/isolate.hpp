// An isolated run (--isolate): the checks run in a child process, the same program started again,
// which runs them as a run without --isolate does and tells its supervisor, this process, what
// happens. When the child dies (a signal, an exit during a check, a check past --timeout, for which
// the supervisor kills it), the supervisor fails the check that was running with the cause and
// starts a new child for the checks not yet run. When several checks were running, none can be
// blamed: they run again one at a time in one new child, so that a death there has a single check
// running, the one that ends the process. A child that dies with no check running, after its
// checks or between them, blames none: the run fails, on a line of its own. An interrupt of the
// supervisor is passed on to the child, whose running checks fail as interrupted; a child that
// does not end soon after is killed. What follows a child's end is decided in child_end.hpp, by
// the attempt policy of attempts.hpp that a run without --isolate follows too.
//
// What the child is told, and how it answers:
//   - the private setting SUPERVISOR_SETTING holds the supervisor's process id; the child removes
//     it from its environment, so that no program a check starts takes it for its own, dies with
//     its supervisor, and ends at once, saying so, if that is not its parent (already gone);
//   - PLACES_FD holds a 32-bit word, 1 when the supervisor wants a frame for each check's start
//     (for a JSON report, a report of durations or a time limit) and 0 when it does not, then the
//     checks to run, in the order to start them: each one's place in the table, a 32-bit number
//     (the child is this same executable, /proc/self/exe, with the same table);
//   - STATES_FD is memory shared with the supervisor, a byte per check: 0 not started, 1 running,
//     2 finished; it says which checks were running when the child died, whatever came before;
//   - READY_FD is a pipe that the supervisor closes once the two above are there: a child starts
//     before its checks are chosen, so that its start-up overlaps that work, and waits there;
//   - EVENTS_FD takes the child's report as frames (see isolate/wire.hpp), a fixed header each
//     and, for a finished check, its failures: no text to format in the child nor to parse in the
//     supervisor, which writes the one report the user reads. They go in the batches that the
//     child's report is flushed in. The child keeps it from the programs its checks start
//     (close-on-exec), and the supervisor reads it until the child ends, not until every process
//     that may hold it has closed it.
//   - its standard output and standard error are pipes that the supervisor reads, and passes on in
//     whole lines between the lines of its report.
// The child gets no --timeout (the supervisor keeps the time and kills it), no --junit and no
// shuffle: the order is the supervisor's. It runs in a process group of its own, so that an
// interrupt from the terminal reaches the supervisor alone, which passes it on once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "attempts.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "runnable_check.hpp"

namespace zol_runner::detail {

inline constexpr std::string_view SUPERVISOR_SETTING = "ZOL_CHECK_SUPERVISOR";
inline constexpr int EVENTS_FD = 3;
inline constexpr int PLACES_FD = 4;
inline constexpr int STATES_FD = 5;
inline constexpr int READY_FD = 6;

struct IsolateSettings {
  std::string_view program_path;  // argv[0] of this process, the child's argv[0]
  std::size_t width = 1;          // checks run at once in a child
  // The retries (a crash counts as a failed attempt), --fail-fast and the time limit, which the
  // supervisor keeps: the child is killed when a check runs past it.
  AttemptPolicy policy;
  // The children report each check's start: the report shows it or a duration, or a time limit
  // counts from it. Without it, a check that a child dies in ran for no time as far as it knows.
  bool report_starts = true;
  // Once it holds a signal, the supervisor passes it on to the child, reports what the child still
  // reports, and starts no other. Null: nothing interrupts the run.
  const InterruptFlag* interrupt = nullptr;
};

struct ChildProcess;

// The first child of an isolated run, started as soon as the settings are known, before the
// checks are chosen: its start-up overlaps the supervisor's selection, and it waits until it is
// given its checks. One that is never given them is killed, and waited for, when this goes.
class FirstChild {
 public:
  FirstChild() noexcept;
  // Starts the child for a run of all the checks with `settings`; holds none if it cannot start
  // (the run then starts it again, and says why it cannot).
  explicit FirstChild(const IsolateSettings& settings);
  FirstChild(FirstChild&&) noexcept;
  FirstChild& operator=(FirstChild&&) noexcept;
  FirstChild(const FirstChild&) = delete;
  FirstChild& operator=(const FirstChild&) = delete;
  ~FirstChild();

  // Gives the child its checks, their places in the table in the order to start them, as soon as
  // they are known: it starts on them while the supervisor gets ready to follow it. Once at most;
  // a child that cannot be given them is killed (the run then starts another and says why).
  void give(std::span<const std::size_t> positions);

  // The child, now the caller's to follow and wait for; null if there is none.
  [[nodiscard]] std::unique_ptr<ChildProcess> take() noexcept;

 private:
  std::unique_ptr<ChildProcess> process_;
  bool report_starts_ = true;
};

// Runs `checks` (at `positions` in the table), in this order, in child processes, the first of
// them `first` when it holds one (given `positions`, or not yet given any), and reports each to
// `report`. Returns the one line that says why no child could be started, if none could.
[[nodiscard]] std::expected<void, std::string> run_isolated(std::span<const RunnableCheck> checks,
                                                            std::span<const std::size_t> positions,
                                                            const IsolateSettings& settings,
                                                            FirstChild first, Report& report);

// In the child: the checks its supervisor asks for, and the states it shares with it.
struct SupervisedPlan {
  std::vector<std::size_t> positions;  // places in the table, in the order to start them
  unsigned char* states = nullptr;     // a byte per check, shared with the supervisor
  bool report_starts = true;           // a frame for each check's start
};

// Waits until the supervisor, whose process id is `supervisor`, closes READY_FD, and reads the plan
// it left at PLACES_FD and STATES_FD; the error says what is wrong (a place not in `table`, a
// descriptor that is not there). From here on the child dies with its supervisor.
[[nodiscard]] std::expected<SupervisedPlan, std::string> read_supervised_plan(
    std::span<const CheckDescriptor* const> table, std::string_view supervisor);

}  // namespace zol_runner::detail
