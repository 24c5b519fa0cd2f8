// What the runner says when a check crashes the process: one line on stderr naming the signal and
// the checks that were running, written from the signal handler with async-signal-safe calls only.
// The handler then restores the signal's default action and raises it again, so that the process
// still dies by that signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <zol_runner/check.hpp>

namespace zol_runner::detail {

// The checks of a run, in the order they start: the caller's descriptors, never copies, so that a
// run keeps a pointer per check, not a descriptor.
using CheckList = std::span<const CheckDescriptor* const>;

// The checks of one run and which of them are running now. While a `CrashGuard` is alive, a crash
// names the running checks of its `RunningChecks`.
class RunningChecks {
 public:
  RunningChecks(std::string_view program, CheckList checks);

  void started(std::size_t index) noexcept { running_[index].store(true); }
  void finished(std::size_t index) noexcept { running_[index].store(false); }

  [[nodiscard]] std::string_view program() const noexcept { return program_; }
  [[nodiscard]] CheckList checks() const noexcept { return checks_; }
  [[nodiscard]] bool running(std::size_t index) const noexcept { return running_[index].load(); }

 private:
  std::string_view program_;
  CheckList checks_;
  std::unique_ptr<std::atomic<bool>[]> running_;
};

// Installs the crash handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT; the destructor puts
// the previous handlers back. One guard at a time.
class CrashGuard {
 public:
  explicit CrashGuard(const RunningChecks& checks);
  ~CrashGuard();
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;
};

}  // namespace zol_runner::detail
