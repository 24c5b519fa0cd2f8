// Many short runs of the scheduler, some with every hardware thread kept busy: whenever the last
// worker leaves, in whatever step the runner's thread is at that moment, the run ends. A run that
// waits for a worker already gone never ends, so each run has a time limit, and the first run
// past it ends the test program with one line saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash.hpp"
#include "report.hpp"
#include "scheduler.hpp"

namespace zol_runner::detail {
namespace {

using namespace std::chrono_literals;

CheckResult passes() { return {}; }
CheckResult fails() { return std::unexpected(std::string("no")); }

// Ends the process when a run takes longer than `limit`: a hung run cannot be stopped otherwise.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : limit_(limit), thread_([this](const std::stop_token& stop) { watch(stop); }) {}

  void run_started(std::size_t run, std::size_t width, std::size_t checks) {
    const std::lock_guard lock(mutex_);
    run_ = run;
    width_ = width;
    checks_ = checks;
    since_ = std::chrono::steady_clock::now();
  }

 private:
  void watch(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Woken only by the stop, which ends the watch.
    while (!woken_.wait_for(lock, stop, 100ms, [&] { return stop.stop_requested(); })) {
      if (std::chrono::steady_clock::now() - since_ > limit_) {
        std::fprintf(stderr,
                     "run %zu (%zu checks on %zu workers) has not ended after %lld s: the runner's "
                     "thread waits for a worker that is gone\n",
                     run_, checks_, width_, static_cast<long long>(limit_.count()));
        std::abort();
      }
    }
  }

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::size_t run_ = 0;
  std::size_t width_ = 0;
  std::size_t checks_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::jthread thread_;  // last: it reads the members above
};

// Keeps every hardware thread busy while alive, so that the OS preempts the runner's thread and
// the workers at arbitrary points.
class Load {
 public:
  Load() {
    const unsigned count = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      spinners_.emplace_back([](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
        }
      });
    }
  }

 private:
  std::vector<std::jthread> spinners_;
};

TEST(SchedulerStress, EveryRunEndsWheneverTheLastWorkerLeaves) {
  constexpr std::size_t RUNS = 4000;
  const CheckDescriptor checks[] = {
      {.name = "t::a", .function = &passes}, {.name = "t::b", .function = &passes},
      {.name = "t::c", .function = &fails},  {.name = "t::d", .function = &passes},
      {.name = "t::e", .function = &passes}, {.name = "t::f", .function = &passes},
  };
  Watchdog watchdog(10s);
  std::unique_ptr<Load> load;
  for (std::size_t run = 0; run < RUNS; ++run) {
    // The second half of the runs are under load.
    if (run == RUNS / 2) {
      load = std::make_unique<Load>();
    }
    const std::size_t count = 1 + run % std::size(checks);
    ScheduleSettings settings;
    settings.width = 1 + run % 4;
    watchdog.run_started(run, settings.width, count);
    std::ostringstream out;
    std::ostringstream err;
    Report report(out, err, {.program = "prog"});
    const auto shared =
        std::make_shared<SharedChecks>("prog", runnable_checks(std::span(checks).first(count)));
    const ScheduleResult result = run_scheduled(shared, settings, report);
    ASSERT_FALSE(result.abandoned);
    report.flush();
    // Every check is reported: no result is lost when the workers leave.
    const std::string written = out.str();
    std::size_t verdicts = 0;
    for (std::size_t at = 0; (at = written.find(" ... ", at)) != std::string::npos; ++at) {
      ++verdicts;
    }
    ASSERT_EQ(verdicts, count) << written;
  }
}

}  // namespace
}  // namespace zol_runner::detail
