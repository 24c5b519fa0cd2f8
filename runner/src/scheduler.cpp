#include "scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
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

struct Event {
  enum class Kind : unsigned char { Started, Finished } kind;
  std::size_t check;
  std::size_t worker;
};

struct CheckState {
  Clock::time_point started;
  bool abandoned = false;
  bool noticed_slow = false;
  Outcome outcome;  // written by the worker before its Finished event
};

// Everything the workers share with the runner's thread, guarded by `mutex`. Owned jointly by the
// workers, so that a worker abandoned past the time limit never touches freed memory.
struct Pool {
  std::span<const CheckDescriptor> checks;
  RunningChecks& running;
  std::size_t retries = 0;
  bool fail_fast = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next check to start
  bool stop = false;     // fail-fast: start nothing more
  std::size_t live_workers = 0;
  std::vector<Event> events;
  std::vector<CheckState> states;

  Pool(std::span<const CheckDescriptor> checks_, RunningChecks& running_, std::size_t retries_,
       bool fail_fast_)
      : checks(checks_),
        running(running_),
        retries(retries_),
        fail_fast(fail_fast_),
        states(checks_.size()) {}
};

void work(const std::shared_ptr<Pool>& pool, std::size_t worker) {
  std::unique_lock lock(pool->mutex);
  while (!pool->stop && pool->next < pool->checks.size()) {
    const std::size_t index = pool->next++;
    pool->states[index].started = Clock::now();
    pool->events.push_back({Event::Kind::Started, index, worker});
    pool->changed.notify_one();
    lock.unlock();

    const CheckDescriptor& check = pool->checks[index];
    name_this_thread(check.name);
    pool->running.started(index);
    Outcome outcome = run_check(check, pool->retries);
    pool->running.finished(index);

    lock.lock();
    if (pool->states[index].abandoned) {
      return;  // reported as timed out, and another worker has taken this one's place
    }
    // Decided here, not when the runner's thread hears of it: this worker takes its next check now.
    pool->stop = pool->stop || (pool->fail_fast && outcome.verdict == Verdict::Failed);
    pool->states[index].outcome = std::move(outcome);
    pool->events.push_back({Event::Kind::Finished, index, worker});
    pool->changed.notify_one();
  }
  --pool->live_workers;
  pool->changed.notify_one();
}

}  // namespace

ScheduleResult run_scheduled(std::span<const CheckDescriptor> checks,
                             std::span<const std::size_t> positions,
                             const ScheduleSettings& settings, Report& report,
                             RunningChecks& running) {
  const auto pool = std::make_shared<Pool>(checks, running, settings.retries, settings.fail_fast);
  std::vector<std::thread> workers;
  ScheduleResult result;

  // Called with the lock held. The OS may refuse: then fewer workers share the checks, and with
  // none at all the checks run on this thread.
  const auto start_worker = [&] {
    const std::size_t id = workers.size();
    auto worker = settings.start_thread([pool, id] { work(pool, id); });
    if (!worker) {
      return false;
    }
    workers.push_back(std::move(*worker));
    ++pool->live_workers;
    return true;
  };

  struct Running {
    std::size_t check;
    std::size_t worker;
  };
  std::vector<Running> running_now;
  std::vector<Event> events;
  std::vector<std::size_t> timed_out;
  std::vector<std::size_t> slow;

  std::unique_lock lock(pool->mutex);
  for (std::size_t i = 0; i < std::min(settings.width, checks.size()) && start_worker(); ++i) {
  }

  while (true) {
    // Take the news under the lock; print it after letting go, so that workers never wait on
    // output.
    events.swap(pool->events);
    for (const Event& event : events) {
      if (event.kind == Event::Kind::Started) {
        running_now.push_back({event.check, event.worker});
      } else {
        std::erase_if(running_now,
                      [&](const Running& entry) { return entry.check == event.check; });
      }
    }
    const auto now = Clock::now();
    timed_out.clear();
    slow.clear();
    for (const Running& entry : running_now) {
      CheckState& state = pool->states[entry.check];
      if (settings.timeout && now - state.started >= *settings.timeout) {
        // A running thread cannot be stopped safely: abandon it, and let another take its place.
        state.abandoned = true;
        --pool->live_workers;
        workers[entry.worker].detach();
        timed_out.push_back(entry.check);
      } else if (!state.noticed_slow && now - state.started >= settings.slow_after) {
        state.noticed_slow = true;
        slow.push_back(entry.check);
      }
    }
    if (!timed_out.empty()) {
      result.abandoned = true;
      pool->stop = pool->stop || settings.fail_fast;
      std::erase_if(running_now, [&](const Running& entry) {
        return std::ranges::find(timed_out, entry.check) != timed_out.end();
      });
      for (std::size_t replaced = 0; replaced < timed_out.size() && !pool->stop &&
                                     pool->next < checks.size() && start_worker();
           ++replaced) {
      }
    }
    lock.unlock();

    for (const Event& event : events) {
      const CheckDescriptor& check = checks[event.check];
      if (event.kind == Event::Kind::Started) {
        report.check_started(check);
        continue;
      }
      // The worker wrote the outcome before its event, under the lock this thread has since held.
      Outcome outcome = std::move(pool->states[event.check].outcome);
      report.check_finished(positions[event.check], check, std::move(outcome));
    }
    events.clear();
    for (const std::size_t index : slow) {
      report.check_slow(checks[index], std::chrono::duration<double>(settings.slow_after).count());
    }
    for (const std::size_t index : timed_out) {
      Outcome outcome;
      outcome.verdict = Verdict::Failed;
      outcome.failures.push_back("timed out after " + settings.timeout_text);
      outcome.duration = now - pool->states[index].started;
      report.check_finished(positions[index], checks[index], std::move(outcome));
    }

    lock.lock();
    if (pool->live_workers == 0 && pool->events.empty()) {
      break;
    }
    if (!pool->events.empty() || !timed_out.empty()) {
      continue;
    }

    // Sleep until something happens or the next running check passes a limit.
    std::optional<Clock::time_point> wake;
    for (const Running& entry : running_now) {
      const CheckState& state = pool->states[entry.check];
      if (settings.timeout) {
        wake = std::min(wake.value_or(Clock::time_point::max()), state.started + *settings.timeout);
      }
      if (!state.noticed_slow) {
        wake =
            std::min(wake.value_or(Clock::time_point::max()), state.started + settings.slow_after);
      }
    }
    const auto woken = [&] { return !pool->events.empty() || pool->live_workers == 0; };
    if (wake) {
      pool->changed.wait_until(lock, *wake, woken);
    } else {
      pool->changed.wait(lock, woken);
    }
  }

  // No worker left, yet checks wait: the OS refused every thread, so they run here.
  const bool inline_run = !pool->stop && pool->next < checks.size();
  const std::size_t first_inline = pool->next;
  if (inline_run) {
    pool->next = checks.size();
  }
  lock.unlock();
  for (auto& worker : workers) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  std::size_t index = first_inline;
  for (bool failed = false; inline_run && index < checks.size() && !(failed && settings.fail_fast);
       ++index) {
    report.check_started(checks[index]);
    running.started(index);
    Outcome outcome = run_check(checks[index], settings.retries);
    running.finished(index);
    failed = outcome.verdict == Verdict::Failed;
    report.check_finished(positions[index], checks[index], std::move(outcome));
  }
  for (std::size_t rest = inline_run ? index : first_inline; rest < checks.size(); ++rest) {
    report.check_not_run(positions[rest], checks[rest]);
  }
  return result;
}

}  // namespace zol_runner::detail
