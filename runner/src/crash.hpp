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

// The checks of one run and which of them are running now. While a `CrashGuard` is alive, a crash
// names the running checks of its `RunningChecks`.
class RunningChecks {
 public:
  RunningChecks(std::string_view program, std::span<const CheckDescriptor> checks);

  void started(std::size_t index) noexcept {
    running_[index].store(true);
    mark(index, CHECK_RUNNING);
  }
  void finished(std::size_t index) noexcept {
    running_[index].store(false);
    mark(index, CHECK_FINISHED);
  }

  // States of the checks, one byte each, for a supervisor that reads them after this process
  // died: memory shared with it, as many bytes as there are checks.
  static constexpr unsigned char CHECK_RUNNING = 1;
  static constexpr unsigned char CHECK_FINISHED = 2;
  void mirror_to(unsigned char* states) noexcept { mirror_ = states; }

  [[nodiscard]] std::string_view program() const noexcept { return program_; }
  [[nodiscard]] std::span<const CheckDescriptor> checks() const noexcept { return checks_; }
  [[nodiscard]] bool running(std::size_t index) const noexcept { return running_[index].load(); }

 private:
  std::string_view program_;
  std::span<const CheckDescriptor> checks_;
  std::unique_ptr<std::atomic<bool>[]> running_;
  unsigned char* mirror_ = nullptr;

  void mark(std::size_t index, unsigned char state) noexcept {
    if (mirror_ != nullptr) {
      std::atomic_ref<unsigned char>(mirror_[index]).store(state);
    }
  }
};

// The name of a crash signal and what it means, "SIGSEGV (invalid memory reference)"; "a fatal
// signal" for any other. Async-signal-safe.
[[nodiscard]] std::string_view signal_text(int signal) noexcept;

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
