#include "interrupt.hpp"

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <algorithm>

#include <zol_runner/runner.hpp>

namespace zol_runner::detail {
namespace {

// The handler's only way to tell the runner's thread: signals have no context.
InterruptFlag interrupted{0};
static_assert(InterruptFlag::is_always_lock_free);

// The process that installed the handlers, which of them it installed, and what they replaced: a
// process forked from a check inherits them, but it is not the run.
std::atomic<pid_t> run_process{0};
std::array<bool, INTERRUPTS.size()> installed{};
std::array<struct sigaction, INTERRUPTS.size()> replaced{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void fall_back_to_default(int signal) noexcept {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// In a process forked from a check (a helper that starts no program): `signal` does what it would
// have done there without the run, once this handler returns.
void pass_on(int signal) noexcept {
  const int saved_errno = errno;
  const auto* const place = std::ranges::find(INTERRUPTS, signal);
  sigaction(signal, &replaced[static_cast<std::size_t>(place - INTERRUPTS.begin())], nullptr);
  ::raise(signal);  // blocked while this runs
  errno = saved_errno;
}

void on_interrupt(int signal) {
  if (::getpid() != run_process.load()) {
    pass_on(signal);
    return;
  }
  int none = 0;
  if (interrupted.compare_exchange_strong(none, signal)) {
    return;
  }
  // A second interrupt: whoever sent it will not wait for the report. The signal is blocked while
  // its handler runs, so it ends the process as soon as this returns.
  const int saved_errno = errno;
  fall_back_to_default(signal);
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

InterruptGuard::InterruptGuard() noexcept {
  interrupted.store(0);
  run_process.store(::getpid());
  struct sigaction action = {};
  action.sa_handler = &on_interrupt;
  // Restarted, a write of the report cut by the signal goes on instead of failing.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < INTERRUPTS.size(); ++i) {
    if (sigaction(INTERRUPTS[i], nullptr, &replaced[i]) != 0 || replaced[i].sa_handler == SIG_IGN) {
      continue;
    }
    installed[i] = sigaction(INTERRUPTS[i], &action, nullptr) == 0;
  }
}

InterruptGuard::~InterruptGuard() { (void)release(); }

const InterruptFlag& InterruptGuard::flag() const noexcept { return interrupted; }

int InterruptGuard::release() noexcept {
  for (std::size_t i = 0; i < INTERRUPTS.size(); ++i) {
    if (installed[i]) {
      sigaction(INTERRUPTS[i], &replaced[i], nullptr);
      installed[i] = false;
    }
  }
  return interrupted.load();
}

void end_by(int signal) noexcept {
  fall_back_to_default(signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  // Only a signal this process cannot be killed by would come back here.
  std::_Exit(FAILURE_STATUS);
}

std::string_view interrupt_name(int signal) noexcept {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace zol_runner::detail
