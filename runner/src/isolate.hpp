// An isolated run (--isolate): the checks run in a child process, the same program started again,
// which runs them as a run without --isolate does and tells its supervisor, this process, what
// happens. When the child dies (a signal, an exit during a check, a check past --timeout, for which
// the supervisor kills it), the supervisor fails the check that was running with the cause and
// starts a new child for the checks not yet run. When several checks were running, none can be
// blamed: each runs again alone, so that the verdict names the one that ends the process.
//
// What the child is told, and how it answers:
//   - the private setting SUPERVISOR_SETTING is set to "1" in its environment;
//   - NAMES_FD holds the names of the checks to run, in the order to start them, each followed by
//     a NUL byte, so that any name survives;
//   - STATES_FD is memory shared with the supervisor, a byte per check: 0 not started, 1 running,
//     2 finished; it says which checks were running when the child died, whatever the events said;
//   - EVENTS_FD takes the child's report, as JSON lines (--format json), read as it comes.
// The child gets no --timeout (the supervisor keeps the time and kills it), no --junit and no
// shuffle: the order is the supervisor's. Its stdout and stderr are the supervisor's.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>

#include "report.hpp"
#include "runnable_check.hpp"

namespace zol_runner::detail {

inline constexpr std::string_view SUPERVISOR_SETTING = "ZOL_CHECK_SUPERVISOR";
inline constexpr int EVENTS_FD = 3;
inline constexpr int NAMES_FD = 4;
inline constexpr int STATES_FD = 5;

struct IsolateSettings {
  std::string_view program_path;  // argv[0] of this process, the child's argv[0]
  std::size_t width = 1;          // checks run at once in a child
  std::optional<Clock::duration> timeout;
  std::string timeout_text;  // "N s"
  std::size_t retries = 0;   // a crash counts as a failed attempt
  bool fail_fast = false;
};

// Runs `checks` (at `positions` in the table), in this order, in child processes, and reports each
// to `report`. Returns the one line that says why no child could be started, if none could.
[[nodiscard]] std::expected<void, std::string> run_isolated(std::span<const RunnableCheck> checks,
                                                            std::span<const std::size_t> positions,
                                                            const IsolateSettings& settings,
                                                            Report& report);

// In the child: the checks its supervisor asks for, and the states it shares with it.
struct SupervisedPlan {
  std::vector<std::size_t> positions;  // places in the table, in the order to start them
  unsigned char* states = nullptr;     // a byte per check, shared with the supervisor
};

// Reads the plan that the supervisor left at NAMES_FD and STATES_FD; the error says what is wrong
// (a name not in `table`, a descriptor that is not there).
[[nodiscard]] std::expected<SupervisedPlan, std::string> read_supervised_plan(
    std::span<const CheckDescriptor* const> table);

}  // namespace zol_runner::detail
