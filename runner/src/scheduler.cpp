#include "scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zol_runner/assert.hpp>

namespace zol_runner::detail {
namespace {

// Linux keeps 15 bytes of a thread's name; cut at a character boundary so the name stays UTF-8.
void name_this_thread(std::string_view name) {
  constexpr std::size_t limit = 15;
  std::size_t length = std::min(name.size(), limit);
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) {
      --length;
    }
  }
  char buffer[limit + 1] = {};
  name.copy(buffer, length);
  pthread_setname_np(pthread_self(), buffer);
}

std::string failure_text(const AssertionFailure& failure) {
  return "failed at " + std::string(failure.where().file_name()) + ":" +
         std::to_string(failure.where().line()) + ":\n" + failure.message();
}

// Calls the check once; returns its failure message, or nothing when it passed. Every exception
// stops here, on the check's own thread, so that a failing check never ends the process.
std::optional<std::string> attempt(const CheckDescriptor& check) {
  if (check.compile_fail || check.no_run) {
    return std::nullopt;
  }
  std::optional<std::string> abort;
  CheckResult result;
  try {
    result = std::get<CheckFunction>(check.function)();
  } catch (const AssertionFailure& failure) {
    abort = failure_text(failure);
  } catch (const std::exception& exception) {
    abort = exception.what();
  } catch (...) {
    abort = "the check threw an exception that is not a std::exception";
  }

  const ExpectedAbort& expected = check.expected_abort;
  if (expected.kind == ExpectedAbort::Kind::No) {
    if (abort) {
      return abort;
    }
    if (!result) {
      return std::move(result).error();
    }
    return std::nullopt;
  }
  if (!abort) {
    return "the check did not abort as expected";
  }
  if (expected.kind == ExpectedAbort::Kind::WithMessage &&
      abort->find(expected.message) == std::string::npos) {
    return "the check aborted, but not with the expected message\n  message: " + *abort +
           "\n expected: " + std::string(expected.message);
  }
  return std::nullopt;
}

// Runs the check until it passes or has failed `1 + retries` times.
Outcome run_check(const CheckDescriptor& check, std::size_t retries) {
  Outcome outcome;
  const Clock::time_point started = Clock::now();
  for (outcome.attempts = 1;; ++outcome.attempts) {
    std::optional<std::string> failure = attempt(check);
    if (!failure) {
      outcome.verdict = outcome.attempts == 1 ? Verdict::Passed : Verdict::Flaky;
      break;
    }
    outcome.failures.push_back(std::move(*failure));
    if (outcome.attempts > retries) {
      outcome.verdict = Verdict::Failed;
      break;
    }
  }
  outcome.duration = Clock::now() - started;
  return outcome;
}

enum class Phase : unsigned char {
  Waiting,    // not started
  Running,    // a worker runs it
  Finished,   // its outcome is written
  Abandoned,  // it ran past the time limit; its worker is on its own
};

// One check's place in the pool. A worker moves it from Waiting to Running to Finished; the
// runner's thread may move it from Running to Abandoned instead. Whoever moves it out of Running
// first wins, so a check is reported exactly once.
struct Slot {
  std::atomic<Phase> phase{Phase::Waiting};
  std::atomic<Clock::rep> started{0};    // when it started, once Running
  std::atomic<std::uint32_t> worker{0};  // the worker running it, once Running
  Outcome outcome;                       // written by its worker before Finished
};

// What the workers share with the runner's thread. Owned jointly by the workers, so that a worker
// abandoned past the time limit never touches freed memory. Workers take checks and publish
// results through atomics alone, each on a cache line of its own: with many short checks, a shared
// lock or counter would be the bottleneck.
struct Pool {
  std::span<const CheckDescriptor> checks;
  RunningChecks& running;
  std::size_t retries = 0;
  bool fail_fast = false;
  std::unique_ptr<Slot[]> slots;

  alignas(64) std::atomic<std::size_t> next{0};  // the next check to take
  alignas(64) std::atomic<std::size_t> live{0};  // workers not yet gone and not abandoned
  alignas(64) std::atomic<bool> stop{false};     // fail-fast: take nothing more
  // The runner's thread sleeps on these; workers take the mutex only to wake it.
  alignas(64) std::atomic<bool> sleeping{false};
  std::mutex mutex;
  std::condition_variable woken;

  Pool(std::span<const CheckDescriptor> checks_, RunningChecks& running_, std::size_t retries_,
       bool fail_fast_)
      : checks(checks_),
        running(running_),
        retries(retries_),
        fail_fast(fail_fast_),
        slots(std::make_unique<Slot[]>(checks_.size())) {}

  // Called after each change the runner's thread waits for: a check's phase, or `live`. The
  // change and this read are sequentially consistent with that thread setting `sleeping` and
  // then looking for changes: either it sees the change, or this sees it asleep and wakes it.
  void wake_runner() {
    if (sleeping.load()) {
      const std::lock_guard lock(mutex);
      woken.notify_one();
    }
  }
};

void work(const std::shared_ptr<Pool>& pool, std::size_t worker) {
  while (!pool->stop.load()) {
    const std::size_t index = pool->next.fetch_add(1);
    if (index >= pool->checks.size()) {
      break;
    }
    Slot& slot = pool->slots[index];
    slot.worker.store(static_cast<std::uint32_t>(worker));
    slot.started.store(Clock::now().time_since_epoch().count());
    slot.phase.store(Phase::Running);
    pool->wake_runner();

    const CheckDescriptor& check = pool->checks[index];
    name_this_thread(check.name);
    pool->running.started(index);
    Outcome outcome = run_check(check, pool->retries);
    pool->running.finished(index);

    const bool failed = outcome.verdict == Verdict::Failed;
    slot.outcome = std::move(outcome);
    Phase running = Phase::Running;
    if (!slot.phase.compare_exchange_strong(running, Phase::Finished)) {
      return;  // reported as timed out, and another worker has taken this one's place
    }
    if (failed && pool->fail_fast) {
      pool->stop.store(true);
    }
    pool->wake_runner();
  }
  pool->live.fetch_sub(1);
  pool->wake_runner();
}

// While results keep coming, the report is written when this much has gathered or this long has
// passed, whichever comes first.
constexpr std::size_t FLUSH_BYTES = std::size_t{64} * 1024;
constexpr Clock::duration FLUSH_INTERVAL = std::chrono::milliseconds(20);

}  // namespace

ScheduleResult run_scheduled(std::span<const CheckDescriptor> checks,
                             std::span<const std::size_t> positions,
                             const ScheduleSettings& settings, Report& report,
                             RunningChecks& running) {
  const auto pool = std::make_shared<Pool>(checks, running, settings.retries, settings.fail_fast);
  std::vector<std::thread> workers;
  ScheduleResult result;

  // The OS may refuse: then fewer workers share the checks, and with none at all the checks run
  // on this thread.
  const auto start_worker = [&] {
    const std::size_t id = workers.size();
    pool->live.fetch_add(1);
    auto worker = settings.start_thread([pool, id] { work(pool, id); });
    if (!worker) {
      pool->live.fetch_sub(1);
      return false;
    }
    workers.push_back(std::move(*worker));
    return true;
  };
  for (std::size_t i = 0; i < std::min(settings.width, checks.size()) && start_worker(); ++i) {
  }

  // The checks taken and not yet reported as finished, in the order they were taken.
  struct Watched {
    std::size_t check;
    Phase seen = Phase::Waiting;  // the phase this thread last acted on
    bool noticed_slow = false;
  };
  std::vector<Watched> watched;
  std::size_t taken = 0;
  Clock::time_point last_flush = Clock::now();
  while (true) {
    const bool workers_gone = pool->live.load() == 0;
    for (const std::size_t now_taken = std::min(pool->next.load(), checks.size());
         taken < now_taken; ++taken) {
      watched.push_back({taken});
    }

    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wake;
    const auto wake_by = [&](Clock::time_point when) {
      wake = std::min(wake.value_or(Clock::time_point::max()), when);
    };
    std::erase_if(watched, [&](Watched& entry) {
      Slot& slot = pool->slots[entry.check];
      const CheckDescriptor& check = checks[entry.check];
      Phase phase = slot.phase.load();
      if (phase == Phase::Waiting) {
        return false;  // taken, about to start
      }
      if (entry.seen == Phase::Waiting) {
        report.check_started(check);
        entry.seen = Phase::Running;
      }
      const Clock::time_point started{Clock::duration(slot.started.load())};
      if (phase == Phase::Running && settings.timeout && now - started >= *settings.timeout &&
          slot.phase.compare_exchange_strong(phase, Phase::Abandoned)) {
        // A running thread cannot be stopped safely: abandon it, and let another take its place.
        result.abandoned = true;
        workers[slot.worker.load()].detach();
        pool->live.fetch_sub(1);
        if (settings.fail_fast) {
          pool->stop.store(true);
        } else if (pool->next.load() < checks.size()) {
          start_worker();
        }
        Outcome outcome;
        outcome.verdict = Verdict::Failed;
        outcome.failures.push_back("timed out after " + settings.timeout_text);
        outcome.duration = now - started;
        report.check_finished(positions[entry.check], check, std::move(outcome));
        return true;
      }
      if (phase == Phase::Finished) {
        report.check_finished(positions[entry.check], check, std::move(slot.outcome));
        return true;
      }
      if (!entry.noticed_slow && now - started >= settings.slow_after) {
        entry.noticed_slow = true;
        report.check_slow(check, std::chrono::duration<double>(settings.slow_after).count());
      }
      if (settings.timeout) {
        wake_by(started + *settings.timeout);
      }
      if (!entry.noticed_slow) {
        wake_by(started + settings.slow_after);
      }
      return false;
    });

    // Once every worker is gone, one more pass sees their last results; then nothing is left to
    // wait for (an abandoned worker no longer counts).
    if (pool->live.load() == 0) {
      if (workers_gone) {
        break;
      }
      continue;
    }
    const std::size_t live = pool->live.load();
    const auto news = [&] {
      return pool->live.load() != live || std::min(pool->next.load(), checks.size()) != taken ||
             std::ranges::any_of(watched, [&](const Watched& entry) {
               return pool->slots[entry.check].phase.load() != entry.seen;
             });
    };
    // Busy with results, the report goes out in large writes; before sleeping, all of it.
    if (!news() || report.pending() >= FLUSH_BYTES || now - last_flush >= FLUSH_INTERVAL) {
      report.flush();
      last_flush = now;
    }
    std::unique_lock lock(pool->mutex);
    pool->sleeping.store(true);
    if (wake) {
      pool->woken.wait_until(lock, *wake, news);
    } else {
      pool->woken.wait(lock, news);
    }
    pool->sleeping.store(false);
  }

  for (auto& worker : workers) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  // No worker left, yet checks wait: the OS refused every thread, so they run here.
  std::size_t index = std::min(pool->next.load(), checks.size());
  for (bool failed = false; !pool->stop.load() && !failed && index < checks.size(); ++index) {
    report.check_started(checks[index]);
    report.flush();
    running.started(index);
    Outcome outcome = run_check(checks[index], settings.retries);
    running.finished(index);
    failed = settings.fail_fast && outcome.verdict == Verdict::Failed;
    report.check_finished(positions[index], checks[index], std::move(outcome));
    report.flush();
  }
  for (; index < checks.size(); ++index) {
    report.check_not_run(positions[index], checks[index]);
  }
  return result;
}

}  // namespace zol_runner::detail
