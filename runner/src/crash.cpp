#include "crash.hpp"

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <thread>

#include <zol_runner/runner.hpp>

#include "crash_output.hpp"
#include "sink.hpp"

namespace zol_runner::detail {
namespace {

constexpr std::array CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The handlers can reach the run only through a process-wide pointer: signals and exit handlers
// have no context. `readers` counts the handlers between loading it and being done with the run,
// so that the guard frees nothing a handler still reads.
std::atomic<const RunningChecks*> current_run{nullptr};
std::atomic<int> readers{0};
static_assert(std::atomic<const RunningChecks*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previous[CRASH_SIGNALS.size()];

// A handler's look at the run in progress, if any, for as long as it lives.
class Reading {
 public:
  Reading() noexcept { readers.fetch_add(1); }
  ~Reading() { readers.fetch_sub(1); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  [[nodiscard]] const RunningChecks* run() const noexcept { return run_; }

 private:
  const RunningChecks* run_ = current_run.load();
};

// To stderr, with the report's own loop over write(2); a failure is dropped, as nothing more can be
// done about it from inside a signal handler.
void write_all(std::string_view text) {
  static_cast<void>(detail::write_all(STDERR_FILENO, text));
}

// "PROG: WHAT while running: A, B", or "... while running no check", as one line on stderr.
void write_running_line(const RunningChecks& run, std::string_view what) {
  const int saved_errno = errno;
  write_all(run.program());
  write_all(": ");
  write_all(what);
  write_all(" while running");
  std::string_view separator = ": ";
  for (std::size_t i = 0; i < run.checks().size(); ++i) {
    if (run.running(i)) {
      write_all(separator);
      write_all(run.checks()[i].name());
      separator = ", ";
    }
  }
  if (separator == ": ") {
    write_all(" no check");
  }
  write_all("\n");
  errno = saved_errno;
}

void on_crash(int signal) {
  const Reading reading;
  if (const RunningChecks* run = reading.run()) {
    finish_report_write();
    write_missing_starts(*run);
    write_running_line(*run, signal_text(signal));
  }
  // SA_RESETHAND restored the default action and SA_NODEFER leaves the signal unblocked, so this
  // ends the process by the same signal.
  ::raise(signal);
}

// A check that ends the process on purpose still ends the run before its verdict: the run fails.
// _exit, because the exit handlers and destructors still to come would run while other checks
// use what they tear down.
// In the child of an isolated run, the status goes through, so that its supervisor names it.
[[noreturn]] void end_cut_short(const RunningChecks& run, std::string_view what, int status) {
  write_running_line(run, what);
  ::_exit(run.mirrored() ? status : FAILURE_STATUS);
}

void on_exit_called(int status, void* /*unused*/) {
  const Reading reading;
  if (const RunningChecks* run = reading.run()) {
    std::array<char, 32> text{};
    char* end = std::ranges::copy(std::string_view("exit("), text.data()).out;
    end = std::to_chars(end, text.data() + 20, status).ptr;  // an int takes at most 11
    end = std::ranges::copy(std::string_view(") called"), end).out;
    end_cut_short(*run, std::string_view(text.data(), end), status);
  }
}

// quick_exit hands its handlers no status.
void on_quick_exit_called() {
  const Reading reading;
  if (const RunningChecks* run = reading.run()) {
    end_cut_short(*run, "quick_exit called", 0);
  }
}

// A check's helper that forks without starting a program is a process of its own: its crash or
// its exit is its own, for the check that waits for it to see, and neither a line about the run
// nor a start written into the run's report. It gets the handlers the guard found back.
void forget_the_run() {
  if (current_run.load() != nullptr) {
    for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
      sigaction(CRASH_SIGNALS[i], &previous[i], nullptr);
    }
    current_run.store(nullptr);
  }
}

// Registered once per process, the first time a run starts; they act only while a guard is alive.
void watch_exits() {
  static std::atomic<bool> watching{false};
  if (!watching.exchange(true)) {
    // The C library keeps room for the first 32 handlers without allocating; should a later one be
    // refused, exit would end a run unnamed, as it did before there were these handlers.
    (void)::on_exit(&on_exit_called, nullptr);
    (void)std::at_quick_exit(&on_quick_exit_called);
    (void)pthread_atfork(nullptr, nullptr, &forget_the_run);
  }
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

RunningChecks::RunningChecks(std::string_view program, std::span<const RunnableCheck> checks)
    : program_(program),
      checks_(checks),
      running_(std::make_unique<std::atomic<bool>[]>(checks.size())) {}

CrashGuard::CrashGuard(const RunningChecks& checks) {
  watch_exits();
  current_run.store(&checks);
  struct sigaction action = {};
  action.sa_handler = &on_crash;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER | SA_ONSTACK);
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
  // A handler that found the run ends the process; until it has, what it reads must stay.
  while (readers.load() != 0) {
    std::this_thread::yield();
  }
}

AlternateStack::AlternateStack() noexcept {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  // Room for the handler's few frames, sanitizers' included. From the heap: a mapping of its own
  // for each worker (mapped, then unmapped when the thread ends) made a run of many short checks
  // markedly slower.
  const auto minimum = sysconf(_SC_MINSIGSTKSZ);
  const std::size_t size =
      std::size_t{64} * 1024 + (minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  std::unique_ptr<char[]> memory(new (std::nothrow) char[size]);
  if (memory == nullptr) {
    return;  // without it, a stack overflow kills the process unnamed, but the run goes on
  }
  stack_t stack = {};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) == 0) {
    memory_ = std::move(memory);
  }
}

AlternateStack::~AlternateStack() {
  if (memory_ != nullptr) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
}

}  // namespace zol_runner::detail
