#include "crash.hpp"

#include <unistd.h>
#include <csignal>

#include <array>

#include "crash_output.hpp"

namespace zol_runner::detail {
namespace {

constexpr std::array CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The handler can reach the run only through a process-wide pointer: signals have no context.
std::atomic<const RunningChecks*> current_run{nullptr};
static_assert(std::atomic<const RunningChecks*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previous[CRASH_SIGNALS.size()];

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) {
      return;  // nothing more can be done from inside a signal handler
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void on_crash(int signal) {
  if (const RunningChecks* run = current_run.load()) {
    finish_report_write();
    write_missing_starts(*run);
    write_all(run->program());
    write_all(": ");
    write_all(signal_text(signal));
    write_all(" while running");
    std::string_view separator = ": ";
    for (std::size_t i = 0; i < run->checks().size(); ++i) {
      if (run->running(i)) {
        write_all(separator);
        write_all(run->checks()[i].name);
        separator = ", ";
      }
    }
    if (separator == ": ") {
      write_all(" no check");
    }
    write_all("\n");
  }
  // SA_RESETHAND restored the default action and SA_NODEFER leaves the signal unblocked, so this
  // ends the process by the same signal.
  ::raise(signal);
}

}  // namespace

std::string_view signal_text(int signal) noexcept {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory reference)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic exception)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (abort)";
    default:
      return "a fatal signal";
  }
}

RunningChecks::RunningChecks(std::string_view program, std::span<const CheckDescriptor> checks)
    : program_(program),
      checks_(checks),
      running_(std::make_unique<std::atomic<bool>[]>(checks.size())) {}

CrashGuard::CrashGuard(const RunningChecks& checks) {
  current_run.store(&checks);
  struct sigaction action = {};
  action.sa_handler = &on_crash;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
    sigaction(CRASH_SIGNALS[i], &action, &previous[i]);
  }
}

CrashGuard::~CrashGuard() {
  for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
    sigaction(CRASH_SIGNALS[i], &previous[i], nullptr);
  }
  current_run.store(nullptr);
}

}  // namespace zol_runner::detail
