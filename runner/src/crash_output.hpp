// What a crash must not lose of the report. While a run writes its report to a file descriptor,
// each write says how far it got, and the report says which checks' `started` events each write
// carries. When a check crashes the process on another thread, the crash handler first finishes the
// write in progress (the writer stops before its next write(2) and never returns), then writes the
// `started` event of each running check that no write has carried yet, and only then its crash
// line: every line on the report is whole, and the crashing check is named on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crash.hpp"

namespace zol_runner::detail {

class CrashOutput {
 public:
  // Writes to `fd`. `checks` are the run's, as its RunningChecks holds them; with `starts`, the
  // report has a `started` event for each (in the JSON format).
  CrashOutput(int fd, std::span<const RunnableCheck> checks, bool starts);

  // Writes all of `text`, as `write_all` does, and returns 0 or the errno of the failure. Once a
  // crash has begun, it stops before its next write(2) and never returns: the handler finishes.
  [[nodiscard]] int write(std::string_view text) noexcept;

  // The `started` event of `check` (one of the run's checks) is among the lines of the next write.
  void started(const RunnableCheck& check) noexcept;

  // For the crash handler: finishes the write in progress, if there is one, once the writer is
  // out of write(2).
  void finish_write() noexcept;
  // For the crash handler: writes the `started` event of each check that `run` says is running and
  // whose event no finished write carried.
  void write_missing_starts(const RunningChecks& run) noexcept;

 private:
  int fd_;
  std::span<const RunnableCheck> checks_;
  bool starts_;
  std::uint64_t writes_ = 0;  // writes begun; only the writer's thread reads it
  // For each check, the number of the write that carries its `started` event; 0 for none yet.
  // Only a report with `started` events needs it: otherwise null, and a run costs nothing here per
  // check.
  std::unique_ptr<std::atomic<std::uint64_t>[]> started_in_;
  std::atomic<std::uint64_t> written_{0};  // the number of the last write that went out whole
  // The write in progress: its number (0 for none, set last and cleared first), its text and how
  // much of it is out.
  std::atomic<std::uint64_t> current_{0};
  std::atomic<const char*> data_{nullptr};
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<pid_t> writer_{0};  // the thread inside write(2), 0 for none
  std::atomic<bool> crashing_{false};
  std::atomic<bool> failed_{false};  // a write failed: the handler adds nothing after the gap
};

// Makes `output` the one the crash handler finishes, until destroyed; with null, does nothing.
// One at a time.
class CrashOutputWatch {
 public:
  explicit CrashOutputWatch(CrashOutput* output) noexcept;
  ~CrashOutputWatch();
  CrashOutputWatch(const CrashOutputWatch&) = delete;
  CrashOutputWatch& operator=(const CrashOutputWatch&) = delete;

 private:
  CrashOutput* output_;
};

// The crash handler's two calls, async-signal-safe, made before its crash line; each does nothing
// when no output is watched.
void finish_report_write() noexcept;
void write_missing_starts(const RunningChecks& run) noexcept;

}  // namespace zol_runner::detail
