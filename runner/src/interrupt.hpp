// Interrupts during a run: SIGINT, SIGTERM and SIGHUP end it cleanly. While an `InterruptGuard`
// lives, the first of them only records which signal came, for the runner's thread to notice; a
// second one ends the process at once, by that signal. One signal delivered twice within
// SAME_INTERRUPT is one interrupt: a sender that signals the process and then its group, as GNU
// timeout does, interrupts the run once.
//
// The handlers only record, whichever thread takes the signal, so no thread blocks the
// interrupts: the threads that run checks keep the mask the run was started with, and so do the
// programs a check starts. In a process forked from a check, which inherits the handlers but is
// not the run, an interrupt does what it would have done without them.
//
// The run's end is decided once, by `settle`, before its summary is written: interrupted by a
// signal, or not. An interrupt that comes later cannot change that story. After a run that was
// interrupted, it is a second interrupt. After one that was not, the first is too late to stop
// any check: the run ends as its summary says; another ends the process at once with
// FAILURE_STATUS, saying on stderr that its reports may not be whole, so that no written "ok" is
// followed by a death by a signal.
#pragma once

#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <string_view>

namespace zol_runner::detail {

// The signals that interrupt a run.
inline constexpr std::array<int, 3> INTERRUPTS = {SIGINT, SIGTERM, SIGHUP};

// Holds the signal that interrupted the run, or 0.
using InterruptFlag = std::atomic<int>;

// A signal handler cannot wake the runner's thread, which may be asleep waiting for its workers or
// its child process: while an interrupt is watched, that thread looks at least this often.
inline constexpr std::chrono::milliseconds INTERRUPT_POLL{50};

// How long after an interrupt the same signal is that interrupt delivered again. A sender's second
// delivery (to the process, then to its group) follows the first by microseconds, or a few
// milliseconds on a loaded machine; a person who presses Ctrl-C again, having seen that the first
// did not stop the run, does so hundreds of milliseconds later.
inline constexpr std::chrono::milliseconds SAME_INTERRUPT{50};

// One at a time: the handlers have only the process's state to go by.
class InterruptGuard {
 public:
  // Clears the flag and installs the handlers, except for a signal the process ignores: that one
  // stays ignored, as a program started with `nohup` or in the background expects.
  InterruptGuard() noexcept;
  // As `release`.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The flag that the handlers set.
  [[nodiscard]] const InterruptFlag& flag() const noexcept;
  // Decides the run's end, once its last result is in and before its summary is written: returns
  // the signal that interrupted the run, or 0, and every later call returns the same. From here on
  // an interrupt is told as the header says; `program` names the process in what it says.
  int settle(std::string_view program) noexcept;
  // Puts the previous handlers back, then returns the signal that interrupted the run, or 0: the
  // one `settle` returned, or, when the run was not settled, the one that came before this. Read
  // only once they are back, so that no interrupt is lost: a later one goes to those handlers.
  int release() noexcept;
};

// Restores the default action of `signal`, unblocks it on this thread and raises it: the process
// ends by that signal, as the shell expects of an interrupted program.
[[noreturn]] void end_by(int signal) noexcept;

// "SIGINT", "SIGTERM" or "SIGHUP".
[[nodiscard]] std::string_view interrupt_name(int signal) noexcept;

}  // namespace zol_runner::detail
