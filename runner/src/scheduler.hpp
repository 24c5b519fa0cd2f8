// Runs checks on a pool of worker threads, as many as may run at once. Each worker takes the next
// check in order, names itself after it and runs it; the calling thread reports each check as it
// starts and finishes, names checks that run long, and abandons those past the time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <zol_runner/check.hpp>
#include "crash.hpp"
#include "report.hpp"
#include "thread_hook.hpp"

namespace zol_runner::detail {

struct ScheduleSettings {
  std::size_t width = 1;  // checks run at once
  ThreadStarter start_thread = &start_os_thread;
  std::optional<Clock::duration> timeout;  // a check running longer is abandoned as failed
  std::string timeout_text;                // "N s", as the failure message shows it
  std::size_t retries = 0;                 // extra attempts of a failing check
  bool fail_fast = false;                  // start no check after a failure
  Clock::duration slow_after = std::chrono::seconds(60);
};

struct ScheduleResult {
  bool abandoned = false;  // a check was abandoned: its thread may still be running
};

// Runs `checks` (with `positions`, their places in the table) and reports them to `report`.
[[nodiscard]] ScheduleResult run_scheduled(CheckList checks,
                                           std::span<const std::size_t> positions,
                                           const ScheduleSettings& settings, Report& report,
                                           RunningChecks& running);

}  // namespace zol_runner::detail
