#include "scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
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

#include "pace.hpp"
#include "worker_pool.hpp"

namespace zol_runner::detail {
namespace {

// Names the calling thread. Linux keeps 15 bytes of a name; cut at a character boundary so the name
// stays UTF-8. Checks run one after another often share their first 15 bytes ("suite::check_01",
// "suite::check_02"...), and setting a name costs several times what reading it back does: a name
// the thread still has is not set again. Read back, not remembered, since a check may rename its
// own thread.
class ThreadName {
 public:
  void set(std::string_view name) {
    std::size_t length = std::min(name.size(), LIMIT);
    if (length < name.size()) {
      while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) {
        --length;
      }
    }
    if (std::string_view(last_.data()) == name.substr(0, length)) {
      std::array<char, LIMIT + 1> now{};
      if (pthread_getname_np(pthread_self(), now.data(), now.size()) == 0 && now == last_) {
        return;
      }
    }
    last_ = {};
    name.copy(last_.data(), length);
    pthread_setname_np(pthread_self(), last_.data());
  }

 private:
  static constexpr std::size_t LIMIT = 15;
  std::array<char, LIMIT + 1> last_{};  // the name last set; empty before the first
};

Failure assertion_failure(const AssertionFailure& failure) {
  return {.kind = FailureKind::Assertion,
          .message = failure.message(),
          .location = std::string(failure.where().file_name()) + ":" +
                      std::to_string(failure.where().line())};
}

// Calls the check once; returns its failure, or nothing when it passed. Every exception stops
// here, on the check's own thread, so that a failing check never ends the process.
std::optional<Failure> attempt(const RunnableCheck& check) {
  if (check.function() == nullptr) {
    return std::nullopt;
  }
  std::optional<Failure> abort;
  CheckResult result;
  try {
    result = check.function()();
  } catch (const AssertionFailure& failure) {
    // Failed expectations fail a check whatever it was expected to do.
    if (failure.unconditional()) {
      return assertion_failure(failure);
    }
    abort = assertion_failure(failure);
  } catch (const std::exception& exception) {
    abort = Failure{.kind = FailureKind::Exception, .message = exception.what(), .location = {}};
  } catch (...) {
    abort = Failure{.kind = FailureKind::Exception,
                    .message = "the check threw an exception that is not a std::exception",
                    .location = {}};
  }

  if (check.expected_abort() == ExpectedAbort::Kind::No) {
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
  if (check.expected_abort() == ExpectedAbort::Kind::WithMessage &&
      abort->text().find(check.expected_message()) == std::string::npos) {
    return Failure{.kind = FailureKind::Assertion,
                   .message = "the check aborted, but not with the expected message\n  message: " +
                              abort->text() +
                              "\n expected: " + std::string(check.expected_message()),
                   .location = {}};
  }
  return std::nullopt;
}

// Runs `check`, which `started`, until it passes, has failed as often as `policy` allows, or is
// abandoned, and writes its outcome to `slot`; `lock` guards the slot's ledger of failures.
// Returns when it ended.
Clock::time_point run_check(const RunnableCheck& check, const AttemptPolicy& policy, Slot& slot,
                            std::mutex& lock, Clock::time_point started) {
  bool passed = false;
  for (bool first = true;; first = false) {
    if (!first) {
      slot.attempt_started.store(Clock::now().time_since_epoch().count());
    }
    std::optional<Failure> failure = attempt(check);
    if (!failure) {
      passed = true;
      break;
    }
    {
      const std::lock_guard guard(lock);
      if (slot.failures == nullptr) {
        slot.failures = std::make_unique<AttemptLedger>();
      }
      slot.failures->failed(std::move(*failure));
    }
    // An abandoned check is reported already: nothing would hear of another attempt.
    if (!policy.runs_again(*slot.failures, slot.phase.load() == Phase::Abandoned)) {
      break;
    }
  }
  const Clock::time_point ended = Clock::now();
  slot.duration = (ended - started).count();
  slot.passed = passed;
  return ended;
}

void work(const std::shared_ptr<Pool>& pool, std::size_t worker) {
  // A check that overflows its stack is reported like any crash: the handler needs a stack.
  const AlternateStack signal_stack;
  ThreadName name;
  const std::span<const RunnableCheck> checks = pool->checks();
  // When the last check ended: the next, taken at once, starts then. A clock read is a large part
  // of a short check's cost on some machines.
  Clock::time_point now = Clock::now();
  while (!pool->stop.load()) {
    const std::size_t index = pool->next.fetch_add(1);
    if (index >= checks.size() || !pool->start(index, worker, now)) {
      break;  // every check is taken, or the run was interrupted
    }
    const RunnableCheck& check = checks[index];
    name.set(check.name());
    pool->run->running.started(index);
    Slot& slot = pool->slots[index];
    now = run_check(check, pool->policy, slot, pool->mutex, now);
    pool->run->running.finished(index);
    // Read before the slot is the runner's thread's again.
    if (!pool->finish(index, pool->policy.stops_after(slot.verdict()))) {
      return;  // reported as timed out or interrupted; another worker may have taken this place
    }
  }
  pool->leave();
}

// A check taken by a worker and not yet reported as finished.
struct Watched {
  std::size_t check;
  Phase seen = Phase::Waiting;  // the phase the runner's thread last acted on
  bool noticed_slow = false;
};

// The runner's thread during a run, which dispatches the checks to workers: starts the workers as
// the work needs them, reports each check they take as it starts and finishes, names checks that
// run long, abandons those past the time limit, ends the run when it is interrupted, and sleeps
// until there is news. Once the workers are gone, it runs here what no worker could take.
class Dispatcher {
 public:
  Dispatcher(const std::shared_ptr<SharedChecks>& checks, const ScheduleSettings& settings,
             Report& report)
      : checks_(checks->checks),
        settings_(settings),
        policy_(settings.policy),
        report_(report),
        pool_(std::make_shared<Pool>(checks, settings.policy)) {}

  ScheduleResult run() {
    if (!checks_.empty() && settings_.width > 0) {
      start_worker();
    }
    while (true) {
      // Read once per pass, and waited on from this same value: a worker that leaves after this
      // read changes `live` from it, so the wait below cannot miss its going.
      const std::size_t live = pool_->live.load();
      if (const int signal = interrupt_signal()) {
        stop_for_interrupt(signal, Clock::now());
        break;
      }
      watch_taken();
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake = look_at_watched(now);
      // Every worker left before `live` was read, after writing the outcomes of the checks it took:
      // this pass has seen their last results, and nothing is left to wait for (an abandoned
      // worker no longer counts).
      if (live == 0) {
        break;
      }
      const std::optional<Clock::time_point> grow_at = grow(now);
      if (grow_at) {
        wake = std::min(wake.value_or(Clock::time_point::max()), *grow_at);
      }
      wait_for_news(live, now, wake, grow_at.has_value());
    }
    // The workers still counted are leaving, or have: none runs a check any more. Each owns its
    // share of the pool, and touches nothing else on its way out: the run does not wait for their
    // threads to end (freeing a thread's stack takes as long as a short check program's checks).
    for (auto& worker : workers_) {
      if (worker.joinable()) {
        worker.detach();
      }
    }
    if (result_.interrupted == 0) {
      run_the_rest_here();
    }
    return result_;
  }

 private:
  // The OS may refuse: then no more workers start, fewer share the checks, and with none at all
  // the checks run on this thread.
  bool start_worker() {
    const std::size_t id = workers_.size();
    pool_->live.fetch_add(1);
    // The worker starts with this thread's signal mask, the one the run was started with, and so
    // do the programs its checks start: an interrupt that it takes is only recorded (see
    // interrupt.hpp), and this thread looks for it at least every INTERRUPT_POLL.
    auto worker = settings_.start_thread([pool = pool_, id] { work(pool, id); });
    if (!worker) {
      pool_->live.fetch_sub(1);
      refused_ = true;
      return false;
    }
    workers_.push_back(std::move(*worker));
    // The new worker most often waits on this thread's CPU, which has nothing to do until it
    // takes a check: let it run now. A runner that then slept until the checks were done would be
    // woken while the worker still held the CPU, and moved to another one, idle and cold: on a
    // quiet machine, a quarter of a short run's time.
    std::this_thread::yield();
    return true;
  }

  // While checks wait to be taken, returns when this thread looks again. Once the next check has
  // waited long enough with every worker busy, another worker starts for it, if the pool may grow.
  // A pool that may not is looked at as often while its workers take checks, so that results do
  // not pile up between looks, and less and less often, down to as often as the report is
  // written, while they take none.
  std::optional<Clock::time_point> grow(Clock::time_point now) {
    if (pool_->stop.load() || taken_ >= checks_.size()) {
      waiting_since_.reset();
      return std::nullopt;
    }
    const std::size_t live = pool_->live.load();
    if (refused_ || live >= settings_.width) {
      // The wait doubles from the growth threshold, also when it was the growing branch that
      // started the wait: from zero it would never grow, and this thread would poll on.
      look_again_ = waiting_since_
                        ? std::min(std::max(2 * look_again_, settings_.grow_after), FLUSH_INTERVAL)
                        : settings_.grow_after;
      waiting_since_ = now;
      return now + look_again_;
    }
    if (!waiting_since_) {
      waiting_since_ = now;
    }
    // Each check watched was taken by a worker still counted (one abandoned is watched no more)
    // and is not finished: with as many of them as workers, every worker is busy. A worker that
    // is free takes the next check at once, and one just started has yet to take its first.
    if (now - *waiting_since_ >= settings_.grow_after) {
      if (watched_.size() >= live) {
        start_worker();  // the new worker takes the check, and it waits no more
      }
      waiting_since_ = now;  // at most one new worker each time the threshold passes
    }
    return *waiting_since_ + settings_.grow_after;
  }

  [[nodiscard]] int interrupt_signal() const {
    return settings_.interrupt != nullptr ? settings_.interrupt->load() : 0;
  }

  // Watches the checks that workers took since the last look, in the order they were taken. A
  // new check is next in line from here on: its wait starts.
  void watch_taken() {
    const std::size_t now_taken = std::min(pool_->next.load(), checks_.size());
    if (taken_ < now_taken) {
      waiting_since_.reset();
    }
    for (; taken_ < now_taken; ++taken_) {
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

  // Reports the check's start once a worker has started it; false while it is still to start.
  bool see_started(Watched& entry, Phase phase) {
    if (phase == Phase::Waiting) {
      return false;
    }
    if (entry.seen == Phase::Waiting) {
      report_.check_started(checks_[entry.check]);
      entry.seen = Phase::Running;
    }
    return true;
  }

  // Acts on what changed for one check; true once it is reported as finished. Moves `wake` earlier
  // to when this check needs another look.
  bool look_at(Watched& entry, Clock::time_point now, std::optional<Clock::time_point>& wake) {
    Slot& slot = pool_->slots[entry.check];
    const RunnableCheck& check = checks_[entry.check];
    Phase phase = slot.phase.load();
    if (!see_started(entry, phase)) {
      return false;  // taken, about to start
    }
    const Clock::time_point started{Clock::duration(slot.started.load())};
    const Clock::time_point attempt_started{Clock::duration(slot.attempt_started.load())};
    const std::optional<TimeLimit>& limit = policy_.time_limit;
    // When the worker finishes first, the failed exchange leaves Finished in `phase`, and the
    // check is reported as finished just below. The limit is each attempt's.
    if (phase == Phase::Running && limit && now - attempt_started >= limit->duration &&
        slot.phase.compare_exchange_strong(phase, Phase::Abandoned)) {
      replace_abandoned(abandon(entry, now, limit->failure(/*process_killed=*/false)));
      return true;
    }
    if (phase == Phase::Finished) {
      report_.check_finished(check.position(), check, slot.take_outcome());
      return true;
    }
    if (!entry.noticed_slow && now - started >= settings_.slow_after) {
      entry.noticed_slow = true;
      report_.check_slow(check, std::chrono::duration<double>(settings_.slow_after).count());
    }
    const auto wake_by = [&](Clock::time_point when) {
      wake = std::min(wake.value_or(Clock::time_point::max()), when);
    };
    if (limit) {
      wake_by(attempt_started + limit->duration);
    }
    if (!entry.noticed_slow) {
      wake_by(started + settings_.slow_after);
    }
    return false;
  }

  // The paths that a run seldom takes (a time limit, an interrupt, no worker threads) are cold:
  // their code stays out of the way of the loop that every check goes through.

  // A running thread cannot be stopped safely: abandon it, and report its check as failed, `why`,
  // after the failures of its earlier attempts. Returns its verdict.
  [[gnu::cold]] Verdict abandon(const Watched& entry, Clock::time_point now, Failure why) {
    Slot& slot = pool_->slots[entry.check];
    result_.abandoned = true;
    workers_[slot.worker.load()].detach();
    pool_->live.fetch_sub(1);
    AttemptLedger ledger;
    {
      const std::lock_guard lock(pool_->mutex);
      if (slot.failures != nullptr) {
        ledger = *slot.failures;
      }
    }
    ledger.failed(std::move(why));
    Outcome outcome = std::move(ledger).conclude(
        /*passed=*/false, now - Clock::time_point(Clock::duration(slot.started.load())));
    const Verdict verdict = outcome.verdict;
    const RunnableCheck& check = checks_[entry.check];
    report_.check_finished(check.position(), check, std::move(outcome));
    return verdict;
  }

  // After a check past the time limit ended as `verdict`: the run stops as after any failure, or
  // another worker takes the abandoned one's place, so that the other checks go on.
  void replace_abandoned(Verdict verdict) {
    if (policy_.stops_after(verdict)) {
      pool_->stop.store(true);
    } else if (pool_->next.load() < checks_.size()) {
      start_worker();
    }
  }

  // No check starts any more: those no worker has started are withdrawn and reported as not run,
  // those running are abandoned as interrupted, and those finished are reported as they ended.
  [[gnu::cold]] void stop_for_interrupt(int signal, Clock::time_point now) {
    result_.interrupted = signal;
    report_.interrupted(interrupt_name(signal));
    pool_->stop.store(true);
    for (; taken_ < checks_.size(); ++taken_) {
      watched_.push_back({taken_});
    }
    const Failure why = interrupted_by(signal);
    for (Watched& entry : watched_) {
      Slot& slot = pool_->slots[entry.check];
      const RunnableCheck& check = checks_[entry.check];
      Phase phase = Phase::Waiting;
      if (slot.phase.compare_exchange_strong(phase, Phase::Withdrawn)) {
        report_.check_not_run(check.position(), check);
        continue;
      }
      see_started(entry, phase);
      if (phase == Phase::Running && slot.phase.compare_exchange_strong(phase, Phase::Abandoned)) {
        (void)abandon(entry, now, why);
      } else {
        report_.check_finished(check.position(), check, slot.take_outcome());
      }
    }
    watched_.clear();
  }

  // Whether anything changed that this thread waits for, since it read `live` workers.
  [[nodiscard]] bool news(std::size_t live) const {
    return pool_->live.load() != live || std::min(pool_->next.load(), checks_.size()) != taken_ ||
           interrupt_signal() != 0 || std::ranges::any_of(watched_, [&](const Watched& entry) {
             return pool_->slots[entry.check].phase.load() != entry.seen;
           });
  }

  // Writes the report out when it is due, then sleeps until there is news or until `wake`; only
  // until `wake`, or a worker leaving, when `briefly`.
  void wait_for_news(std::size_t live, Clock::time_point now, std::optional<Clock::time_point> wake,
                     bool briefly) {
    const auto any_news = [&] { return news(live); };
    if (!any_news() || flush_pace_.due(report_.pending(), now)) {
      report_.flush();
      flush_pace_.flushed(now);
    }
    if (settings_.interrupt != nullptr) {
      wake = std::min(wake.value_or(Clock::time_point::max()), Clock::now() + INTERRUPT_POLL);
    }
    pool_->sleep(any_news, wake, briefly);
  }

  // No worker left, yet checks wait: the OS refused every thread, so they run here, where no time
  // limit can strike. An interrupt is noticed between checks. Those that fail-fast or an
  // interrupt keeps from starting are reported as not run.
  [[gnu::cold]] void run_the_rest_here() {
    std::size_t index = std::min(pool_->next.load(), checks_.size());
    if (policy_.time_limit && index < checks_.size() && !pool_->stop.load()) {
      report_.warning(
          "--timeout cannot be enforced in this run: no worker thread could start, so the checks "
          "run on the runner's own thread");
    }
    for (bool failed = false; !pool_->stop.load() && !failed && index < checks_.size(); ++index) {
      result_.interrupted = interrupt_signal();
      if (result_.interrupted != 0) {
        report_.interrupted(interrupt_name(result_.interrupted));
        break;
      }
      Slot& slot = pool_->slots[index];
      const RunnableCheck& check = checks_[index];
      report_.check_started(check);
      report_.flush();
      pool_->run->running.started(index);
      (void)run_check(check, policy_, slot, pool_->mutex, Clock::now());
      pool_->run->running.finished(index);
      Outcome outcome = slot.take_outcome();
      failed = policy_.stops_after(outcome.verdict);
      report_.check_finished(check.position(), check, std::move(outcome));
      report_.flush();
    }
    for (; index < checks_.size(); ++index) {
      report_.check_not_run(checks_[index].position(), checks_[index]);
    }
  }

  std::span<const RunnableCheck> checks_;
  const ScheduleSettings& settings_;
  const AttemptPolicy& policy_;
  Report& report_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> workers_;  // in the order they started: a worker's id is its place
  std::vector<Watched> watched_;      // the checks taken and not yet reported as finished
  std::size_t taken_ = 0;             // the checks that workers took, as this thread last saw
  bool refused_ = false;              // the OS refused a worker: the pool grows no more
  // Since when, as this thread saw it, the next check has waited (with every worker busy), or
  // since the pool last grew for it.
  std::optional<Clock::time_point> waiting_since_;
  Clock::duration look_again_{};  // its sleep while a pool that may not grow takes nothing
  FlushPace flush_pace_;
  ScheduleResult result_;
};

}  // namespace

SharedChecks::SharedChecks(std::string_view program, std::vector<RunnableCheck> checks_)
    : checks(std::move(checks_)), running(program, checks) {}

ScheduleResult run_scheduled(const std::shared_ptr<SharedChecks>& checks,
                             const ScheduleSettings& settings, Report& report) {
  return Dispatcher(checks, settings, report).run();
}

}  // namespace zol_runner::detail
