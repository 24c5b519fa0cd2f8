#include "interrupt.hpp"

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <cstdint>

#include <zol_runner/runner.hpp>

#include "sink.hpp"

namespace zol_runner::detail {
namespace {

// The handler's only ways to tell the runner's thread and to know the run: signals have no
// context.
InterruptFlag interrupted{0};
static_assert(InterruptFlag::is_always_lock_free);

// The run's story as the handlers and `settle` see it, in one word, so that they never disagree on
// which came first:
//
//   0b LATE SETTLED SSSSSSSS
//
// S: the signal that interrupted the run, or, with LATE, the first that came after the run was
// settled uninterrupted; SETTLED: the run's end is decided.
std::atomic<unsigned> story{0};
constexpr unsigned SIGNAL_BITS = 0xFFU;
constexpr unsigned SETTLED = 1U << 8U;
constexpr unsigned LATE = 1U << 9U;
static_assert(std::ranges::all_of(INTERRUPTS, [](int signal) {
  return signal > 0 && static_cast<unsigned>(signal) <= SIGNAL_BITS;
}));
static_assert(std::atomic<unsigned>::is_always_lock_free);

// When the signal in `story` came, in nanoseconds of CLOCK_MONOTONIC; 0 until the handler that put
// it there has written it.
std::atomic<std::int64_t> came_at{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The process's name for the line of an interrupt that cuts the end of a settled run short;
// written before the run is settled, read only after.
std::array<char, 256> program_name{};
std::size_t program_length = 0;

// The process that installed the handlers, which of them it installed, and what they replaced: a
// process forked from a check inherits them, but it is not the run.
std::atomic<pid_t> run_process{0};
std::array<bool, INTERRUPTS.size()> installed{};
std::array<struct sigaction, INTERRUPTS.size()> replaced{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::int64_t monotonic_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void fall_back_to_default(int signal) noexcept {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// The signal came again so soon after the one in `story` that it is that one, delivered twice.
bool delivered_again(std::int64_t now) noexcept {
  const std::int64_t first = came_at.load();
  return first == 0 || now - first < std::chrono::nanoseconds(SAME_INTERRUPT).count();
}

// The run was settled uninterrupted, and its reports are being written, or were just now, with
// this signal held off meanwhile: "PROG: interrupted by SIGINT while the reports were written:
// they may not be whole".
[[noreturn]] void end_cut_short(int signal) noexcept {
  const auto say = [](std::string_view text) { (void)write_all(STDERR_FILENO, text); };
  say(std::string_view(program_name.data(), program_length));
  say(": interrupted by ");
  say(interrupt_name(signal));
  say(" while the reports were written: they may not be whole\n");
  ::_exit(FAILURE_STATUS);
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
  const std::int64_t now = monotonic_now();
  const auto received = static_cast<unsigned>(signal);
  unsigned seen = 0;
  if (story.compare_exchange_strong(seen, received)) {
    came_at.store(now);
    interrupted.store(signal);
    return;
  }
  if (seen == SETTLED && story.compare_exchange_strong(seen, SETTLED | LATE | received)) {
    came_at.store(now);  // too late to stop a check: the run ends as its summary says
    return;
  }
  if ((seen & SIGNAL_BITS) == received && delivered_again(now)) {
    return;
  }
  // A second interrupt: whoever sent it will not wait for the report.
  if ((seen & LATE) != 0) {
    end_cut_short(signal);
  }
  end_by(signal);
}

// The story's signal, unless it came too late to be part of it.
int told(unsigned seen) noexcept {
  return (seen & LATE) != 0 ? 0 : static_cast<int>(seen & SIGNAL_BITS);
}

}  // namespace

InterruptGuard::InterruptGuard() noexcept {
  story.store(0);
  came_at.store(0);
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

int InterruptGuard::settle(std::string_view program) noexcept {
  program_length = std::min(program.size(), program_name.size());
  std::copy_n(program.begin(), program_length, program_name.begin());
  return told(story.fetch_or(SETTLED));
}

int InterruptGuard::release() noexcept {
  for (std::size_t i = 0; i < INTERRUPTS.size(); ++i) {
    if (installed[i]) {
      sigaction(INTERRUPTS[i], &replaced[i], nullptr);
      installed[i] = false;
    }
  }
  return told(story.fetch_or(SETTLED));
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
