// What the runner says when a check ends the process: one line on stderr naming what happened and
// the checks that were running, written with async-signal-safe calls only. After a crash the
// handler restores the signal's default action and raises it again, so that the process still
// dies by that signal; after a call of exit or quick_exit the process ends with FAILURE_STATUS,
// whatever status the check asked for, so that a run cut short never reads as passed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runnable_check.hpp"

namespace zol_runner::detail {

// The checks of one run and which of them are running now. While a `CrashGuard` is alive, a crash
// names the running checks of its `RunningChecks`. It owns what it holds, so that a worker that
// outlives the run's caller still updates live memory.
class RunningChecks {
 public:
  RunningChecks(std::string_view program, std::span<const RunnableCheck> checks);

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
  [[nodiscard]] bool mirrored() const noexcept { return mirror_ != nullptr; }

  [[nodiscard]] std::string_view program() const noexcept { return program_; }
  [[nodiscard]] std::span<const RunnableCheck> checks() const noexcept { return checks_; }
  [[nodiscard]] bool running(std::size_t index) const noexcept { return running_[index].load(); }

 private:
  std::string program_;
  std::span<const RunnableCheck> checks_;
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

// An alternate signal stack for the calling thread while this lives, unless the thread already
// has one (a sanitizer's, or its caller's): that one then stays. Must be destroyed on the thread
// that made it.
class AlternateStack {
 public:
  AlternateStack() noexcept;
  ~AlternateStack();
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;  // null when the stack is not ours
};

// While alive, the run of `checks` is in progress: a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) on any thread, or a call of exit or quick_exit from any thread, is said in one line on
// stderr naming the checks running at that moment ("PROG: exit(3) called while running: NAME").
// The crash handlers run on the alternate signal stack of the crashing thread, so that a stack
// overflow is reported too: the calling thread has one while the guard lives (see
// `AlternateStack`). The destructor puts the previous handlers back, and returns only once no
// handler still reads `checks`. One guard at a time; exit and quick_exit are watched from the first
// guard on, and only while a guard is alive. A process forked meanwhile (a check's helper that
// starts no program) is not the run: it has the previous handlers, and its exit is its own.
class CrashGuard {
 public:
  explicit CrashGuard(const RunningChecks& checks);
  ~CrashGuard();
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;

 private:
  AlternateStack stack_;
};

}  // namespace zol_runner::detail
