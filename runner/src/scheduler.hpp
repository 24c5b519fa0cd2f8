// Runs checks on a pool of worker threads that grows with the work, up to as many as may run at
// once. Each worker takes the next check in order, names itself after it and runs it, as often as
// the attempt policy allows; the calling thread dispatches the work: it reports each check as it
// starts and finishes, names checks that run long, abandons those past the time limit, and ends
// the run early when it is interrupted or, with --fail-fast, once a check has failed.
//
// The pool starts with one worker. The calling thread starts another only when the next check has
// waited, with every worker busy, for longer than GROW_AFTER: quick checks then all run on one
// worker, with no thread started for work that is already done, while slow checks, and checks that
// wait for one another, soon have a worker each.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol_runner/check.hpp>
#include "attempts.hpp"
#include "crash.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "thread_hook.hpp"

namespace zol_runner::detail {

// How long the next check waits, with every worker busy, before another worker starts for it:
// about what the first thread of a process takes to start running (30-50 us measured on a 16-core
// VM, a later one 6-13 us). Quick checks never wait that long, so that a pool of them stays at one
// worker; a check that waits on something soon has another worker beside it.
inline constexpr Clock::duration GROW_AFTER = std::chrono::microseconds(50);

// The checks of a run, copied from the table in the order they start, and which of them are
// running. Shared by the workers: a worker abandoned past its time limit or by an interrupt goes
// on over live memory, however long it outlives the run and its caller.
struct SharedChecks {
  SharedChecks(std::string_view program, std::vector<RunnableCheck> checks_);
  SharedChecks(const SharedChecks&) = delete;
  SharedChecks& operator=(const SharedChecks&) = delete;
  ~SharedChecks() = default;

  const std::vector<RunnableCheck> checks;
  RunningChecks running;  // over `checks`
};

struct ScheduleSettings {
  std::size_t width = 1;  // checks run at once, at most
  ThreadStarter start_thread = &start_os_thread;
  // The retries, --fail-fast and the time limit: an attempt running longer is abandoned as failed.
  AttemptPolicy policy;
  Clock::duration slow_after = std::chrono::seconds(60);
  // How long the next check waits, with every worker busy, before the pool grows by one.
  Clock::duration grow_after = GROW_AFTER;
  // Once it holds a signal, no check starts: those running are abandoned as interrupted and the
  // others reported as not run. Null: nothing interrupts the run.
  const InterruptFlag* interrupt = nullptr;
};

struct ScheduleResult {
  bool abandoned = false;  // a check was abandoned: its thread may still be running
  int interrupted = 0;     // the signal that ended the run early, or 0
};

// Runs `checks` and reports them to `report`.
[[nodiscard]] ScheduleResult run_scheduled(const std::shared_ptr<SharedChecks>& checks,
                                           const ScheduleSettings& settings, Report& report);

}  // namespace zol_runner::detail
