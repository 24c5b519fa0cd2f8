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

Failure assertion_failure(const AssertionFailure& failure) {
  return {.kind = FailureKind::Assertion,
          .message = failure.message(),
          .location = std::string(failure.where().file_name()) + ":" +
                      std::to_string(failure.where().line())};
}

// Calls the check once; returns its failure, or nothing when it passed. Every exception stops
// here, on the check's own thread, so that a failing check never ends the process.
std::optional<Failure> attempt(const CheckDescriptor& check) {
  if (check.compile_fail || check.no_run) {
    return std::nullopt;
  }
  std::optional<Failure> abort;
  CheckResult result;
  try {
    result = std::get<CheckFunction>(check.function)();
  } catch (const AssertionFailure& failure) {
    abort = assertion_failure(failure);
  } catch (const std::exception& exception) {
    abort = Failure{.kind = FailureKind::Exception, .message = exception.what(), .location = {}};
  } catch (...) {
    abort = Failure{.kind = FailureKind::Exception,
                    .message = "the check threw an exception that is not a std::exception",
                    .location = {}};
  }

  const ExpectedAbort& expected = check.expected_abort;
  if (expected.kind == ExpectedAbort::Kind::No) {
    if (abort) {
      return abort;
    }
    if (!result) {
      return Failure{
          .kind = FailureKind::Assertion, .message = std::move(result).error(), .location = {}};
    }
    return std::nullopt;
  }
  if (!abort) {
    return Failure{.kind = FailureKind::Assertion,
                   .message = "the check did not abort as expected",
                   .location = {}};
  }
  if (expected.kind == ExpectedAbort::Kind::WithMessage &&
      abort->text().find(expected.message) == std::string::npos) {
    return Failure{.kind = FailureKind::Assertion,
                   .message = "the check aborted, but not with the expected message\n  message: " +
                              abort->text() + "\n expected: " + std::string(expected.message),
                   .location = {}};
  }
  return std::nullopt;
}

// Runs the check until it passes or has failed `1 + retries` times.
Outcome run_check(const CheckDescriptor& check, std::size_t retries) {
  Outcome outcome;
  const Clock::time_point started = Clock::now();
  for (outcome.attempts = 1;; ++outcome.attempts) {
    std::optional<Failure> failure = attempt(check);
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

// A check taken by a worker and not yet reported as finished.
struct Watched {
  std::size_t check;
  Phase seen = Phase::Waiting;  // the phase the runner's thread last acted on
  bool noticed_slow = false;
};

// The runner's thread during a run: starts the workers, reports each check they take as it starts
// and finishes, names checks that run long, abandons those past the time limit, and sleeps until
// there is news. Once the workers are gone, it runs here what no worker could take.
class Supervisor {
 public:
  Supervisor(std::span<const CheckDescriptor> checks, std::span<const std::size_t> positions,
             const ScheduleSettings& settings, Report& report, RunningChecks& running)
      : checks_(checks),
        positions_(positions),
        settings_(settings),
        report_(report),
        running_(running),
        pool_(std::make_shared<Pool>(checks, running, settings.retries, settings.fail_fast)) {}

  ScheduleResult run() {
    for (std::size_t i = 0; i < std::min(settings_.width, checks_.size()) && start_worker(); ++i) {
    }
    while (true) {
      const bool workers_gone = pool_->live.load() == 0;
      watch_taken();
      const Clock::time_point now = Clock::now();
      const std::optional<Clock::time_point> wake = look_at_watched(now);
      // Once every worker is gone, one more pass sees their last results; then nothing is left to
      // wait for (an abandoned worker no longer counts).
      if (pool_->live.load() == 0) {
        if (workers_gone) {
          break;
        }
        continue;
      }
      wait_for_news(now, wake);
    }
    for (auto& worker : workers_) {
      if (worker.joinable()) {
        worker.join();
      }
    }
    run_the_rest_here();
    return result_;
  }

 private:
  // The OS may refuse: then fewer workers share the checks, and with none at all the checks run
  // on this thread.
  bool start_worker() {
    const std::size_t id = workers_.size();
    pool_->live.fetch_add(1);
    auto worker = settings_.start_thread([pool = pool_, id] { work(pool, id); });
    if (!worker) {
      pool_->live.fetch_sub(1);
      return false;
    }
    workers_.push_back(std::move(*worker));
    return true;
  }

  // Watches the checks that workers took since the last look, in the order they were taken.
  void watch_taken() {
    for (const std::size_t now_taken = std::min(pool_->next.load(), checks_.size());
         taken_ < now_taken; ++taken_) {
      watched_.push_back({taken_});
    }
  }

  // Acts on what changed for each watched check, and stops watching those reported as finished.
  // Returns when the next check runs past the time limit or long enough to be named, if any does.
  std::optional<Clock::time_point> look_at_watched(Clock::time_point now) {
    std::optional<Clock::time_point> wake;
    std::erase_if(watched_, [&](Watched& entry) { return look_at(entry, now, wake); });
    return wake;
  }

  // Acts on what changed for one check; true once it is reported as finished. Moves `wake` earlier
  // to when this check needs another look.
  bool look_at(Watched& entry, Clock::time_point now, std::optional<Clock::time_point>& wake) {
    Slot& slot = pool_->slots[entry.check];
    const CheckDescriptor& check = checks_[entry.check];
    Phase phase = slot.phase.load();
    if (phase == Phase::Waiting) {
      return false;  // taken, about to start
    }
    if (entry.seen == Phase::Waiting) {
      report_.check_started(check);
      entry.seen = Phase::Running;
    }
    const Clock::time_point started{Clock::duration(slot.started.load())};
    // When the worker finishes first, the failed exchange leaves Finished in `phase`, and the
    // check is reported as finished just below.
    if (phase == Phase::Running && settings_.timeout && now - started >= *settings_.timeout &&
        slot.phase.compare_exchange_strong(phase, Phase::Abandoned)) {
      abandon(entry, slot, now - started);
      return true;
    }
    if (phase == Phase::Finished) {
      report_.check_finished(positions_[entry.check], check, std::move(slot.outcome));
      return true;
    }
    if (!entry.noticed_slow && now - started >= settings_.slow_after) {
      entry.noticed_slow = true;
      report_.check_slow(check, std::chrono::duration<double>(settings_.slow_after).count());
    }
    const auto wake_by = [&](Clock::time_point when) {
      wake = std::min(wake.value_or(Clock::time_point::max()), when);
    };
    if (settings_.timeout) {
      wake_by(started + *settings_.timeout);
    }
    if (!entry.noticed_slow) {
      wake_by(started + settings_.slow_after);
    }
    return false;
  }

  // A running thread cannot be stopped safely: abandon it, and let another take its place.
  void abandon(const Watched& entry, const Slot& slot, Clock::duration running_for) {
    result_.abandoned = true;
    workers_[slot.worker.load()].detach();
    pool_->live.fetch_sub(1);
    if (settings_.fail_fast) {
      pool_->stop.store(true);
    } else if (pool_->next.load() < checks_.size()) {
      start_worker();
    }
    Outcome outcome;
    outcome.verdict = Verdict::Failed;
    outcome.failures.push_back({.kind = FailureKind::Timeout,
                                .message = "timed out after " + settings_.timeout_text,
                                .location = {}});
    outcome.duration = running_for;
    report_.check_finished(positions_[entry.check], checks_[entry.check], std::move(outcome));
  }

  // Whether anything changed that this thread waits for, since it read `live` workers.
  [[nodiscard]] bool news(std::size_t live) const {
    return pool_->live.load() != live || std::min(pool_->next.load(), checks_.size()) != taken_ ||
           std::ranges::any_of(watched_, [&](const Watched& entry) {
             return pool_->slots[entry.check].phase.load() != entry.seen;
           });
  }

  // Writes the report out when it is due, then sleeps until there is news or until `wake`.
  void wait_for_news(Clock::time_point now, std::optional<Clock::time_point> wake) {
    const std::size_t live = pool_->live.load();
    const auto any_news = [&] { return news(live); };
    // Busy with results, the report goes out in large writes; before sleeping, all of it.
    if (!any_news() || report_.pending() >= FLUSH_BYTES || now - last_flush_ >= FLUSH_INTERVAL) {
      report_.flush();
      last_flush_ = now;
    }
    // `sleeping` is set before the wait looks for news, and under the mutex that a worker takes
    // to wake this thread (see Pool::wake_runner): a change is either seen by that look, or its
    // worker sees `sleeping` and its notification comes once this thread waits.
    std::unique_lock lock(pool_->mutex);
    pool_->sleeping.store(true);
    if (wake) {
      pool_->woken.wait_until(lock, *wake, any_news);
    } else {
      pool_->woken.wait(lock, any_news);
    }
    pool_->sleeping.store(false);
  }

  // No worker left, yet checks wait: the OS refused every thread, so they run here. Those that
  // fail-fast keeps from starting are reported as not run.
  void run_the_rest_here() {
    std::size_t index = std::min(pool_->next.load(), checks_.size());
    for (bool failed = false; !pool_->stop.load() && !failed && index < checks_.size(); ++index) {
      report_.check_started(checks_[index]);
      report_.flush();
      running_.started(index);
      Outcome outcome = run_check(checks_[index], settings_.retries);
      running_.finished(index);
      failed = settings_.fail_fast && outcome.verdict == Verdict::Failed;
      report_.check_finished(positions_[index], checks_[index], std::move(outcome));
      report_.flush();
    }
    for (; index < checks_.size(); ++index) {
      report_.check_not_run(positions_[index], checks_[index]);
    }
  }

  std::span<const CheckDescriptor> checks_;
  std::span<const std::size_t> positions_;
  const ScheduleSettings& settings_;
  Report& report_;
  RunningChecks& running_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> workers_;  // in the order they started: a worker's id is its place
  std::vector<Watched> watched_;      // the checks taken and not yet reported as finished
  std::size_t taken_ = 0;             // the checks that workers took, as this thread last saw
  Clock::time_point last_flush_ = Clock::now();
  ScheduleResult result_;
};

}  // namespace

ScheduleResult run_scheduled(std::span<const CheckDescriptor> checks,
                             std::span<const std::size_t> positions,
                             const ScheduleSettings& settings, Report& report,
                             RunningChecks& running) {
  return Supervisor(checks, positions, settings, report, running).run();
}

}  // namespace zol_runner::detail
