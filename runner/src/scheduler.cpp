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

enum class Phase : unsigned char {
  Waiting,    // not started
  Running,    // a worker runs it
  Finished,   // its outcome is written
  Abandoned,  // past the time limit or interrupted while running; its worker is on its own
  Withdrawn,  // the run was interrupted before any worker started it
};

// One check's place in the pool, one for each check of the run: kept small. A worker moves it from
// Waiting to Running to Finished; the runner's thread may move it from Running to Abandoned, or
// from Waiting to Withdrawn, instead. Whoever moves it first wins, so a check runs at most once and
// is reported exactly once.
struct Slot {
  std::atomic<Phase> phase{Phase::Waiting};
  std::atomic<std::uint32_t> worker{0};        // the worker running it, once Running
  std::atomic<Clock::rep> started{0};          // when the check started, once Running
  std::atomic<Clock::rep> attempt_started{0};  // when its current attempt started, once Running
  Clock::rep duration = 0;                     // how long it ran, written before Finished
  // Made by its worker with the check's first failure: a check that passes at once needs none.
  // Made, and given failures, under the pool's mutex (the runner's thread copies them when it
  // abandons the check during a later attempt); the rest is written before Finished.
  std::unique_ptr<Outcome> failed;

  void begin(Clock::time_point now) {
    started.store(now.time_since_epoch().count());
    attempt_started.store(now.time_since_epoch().count());
  }

  // For the runner's thread, once Finished: how the check ended. Frees what the slot held.
  Outcome take_outcome() {
    if (failed == nullptr) {
      return {.verdict = Verdict::Passed,
              .failures = {},
              .attempts = 1,
              .duration = Clock::duration(duration)};
    }
    Outcome outcome = std::move(*failed);
    failed.reset();
    return outcome;
  }
};

static_assert(sizeof(Slot) <= 40);

// Runs the check of `slot`, which `started`, until it passes, has failed `1 + retries` times, or is
// abandoned, and writes its outcome there; `lock` guards its list of failures. Returns when it
// ended.
Clock::time_point run_check(const RunnableCheck& check, std::size_t retries, Slot& slot,
                            std::mutex& lock, Clock::time_point started) {
  std::size_t attempts = 1;
  Verdict verdict = Verdict::Failed;
  for (;; ++attempts) {
    if (attempts > 1) {
      slot.attempt_started.store(Clock::now().time_since_epoch().count());
    }
    std::optional<Failure> failure = attempt(check);
    if (!failure) {
      verdict = attempts == 1 ? Verdict::Passed : Verdict::Flaky;
      break;
    }
    {
      const std::lock_guard guard(lock);
      if (slot.failed == nullptr) {
        slot.failed = std::make_unique<Outcome>();
      }
      slot.failed->failures.push_back(std::move(*failure));
    }
    if (attempts > retries || slot.phase.load() == Phase::Abandoned) {
      break;
    }
  }
  const Clock::time_point ended = Clock::now();
  const Clock::duration duration = ended - started;
  slot.duration = duration.count();
  if (slot.failed != nullptr) {
    slot.failed->verdict = verdict;
    slot.failed->attempts = attempts;
    slot.failed->duration = duration;
  }
  return ended;
}

// What the workers share with the runner's thread. Owned jointly by the workers, so that a worker
// abandoned past the time limit never touches freed memory. Workers take checks and publish
// results through atomics alone, each on a cache line of its own: with many short checks, a shared
// lock or counter would be the bottleneck.
struct Pool {
  std::shared_ptr<SharedChecks> run;
  std::size_t retries = 0;
  bool fail_fast = false;
  std::unique_ptr<Slot[]> slots;

  alignas(64) std::atomic<std::size_t> next{0};  // the next check to take
  alignas(64) std::atomic<std::size_t> live{0};  // workers not yet gone and not abandoned
  alignas(64) std::atomic<bool> stop{false};     // fail-fast or an interrupt: take nothing more
  // The runner's thread sleeps on these; workers take the mutex only to wake it, and to add the
  // failure of an attempt to its slot.
  enum class Sleep : unsigned char {
    Awake,
    // Until a time close at hand, while the next check waits for a busy pool: many quick checks
    // then cost a wake-up of that thread each time it is due, not one per check. Only a worker
    // leaving wakes it sooner.
    Briefly,
    Deeply,  // until there is news
  };
  alignas(64) std::atomic<Sleep> sleeping{Sleep::Awake};
  std::mutex mutex;
  std::condition_variable woken;

  Pool(std::shared_ptr<SharedChecks> run_, std::size_t retries_, bool fail_fast_)
      : run(std::move(run_)),
        retries(retries_),
        fail_fast(fail_fast_),
        slots(std::make_unique<Slot[]>(run->checks.size())) {}

  [[nodiscard]] std::span<const RunnableCheck> checks() const { return run->checks; }

  // Called after each change the runner's thread waits for: a check's phase, or `live` when
  // `leaving`. The change and this read are sequentially consistent with that thread setting
  // `sleeping` and then looking for changes: either it sees the change, or this sees it asleep and
  // wakes it.
  void wake_runner(bool leaving = false) {
    const Sleep sleep = sleeping.load();
    if (sleep == Sleep::Deeply || (leaving && sleep == Sleep::Briefly)) {
      const std::lock_guard lock(mutex);
      woken.notify_one();
    }
  }
};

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
    if (index >= checks.size()) {
      break;
    }
    Slot& slot = pool->slots[index];
    slot.worker.store(static_cast<std::uint32_t>(worker));
    slot.begin(now);
    Phase waiting = Phase::Waiting;
    if (!slot.phase.compare_exchange_strong(waiting, Phase::Running)) {
      break;  // withdrawn: the run was interrupted
    }
    pool->wake_runner();

    const RunnableCheck& check = checks[index];
    name.set(check.name());
    pool->run->running.started(index);
    now = run_check(check, pool->retries, slot, pool->mutex, now);
    pool->run->running.finished(index);

    const bool failed = slot.failed != nullptr && slot.failed->verdict == Verdict::Failed;
    Phase running = Phase::Running;
    if (!slot.phase.compare_exchange_strong(running, Phase::Finished)) {
      return;  // reported as timed out or interrupted; another worker may have taken this place
    }
    if (failed && pool->fail_fast) {
      pool->stop.store(true);
    }
    pool->wake_runner();
  }
  pool->live.fetch_sub(1);
  pool->wake_runner(true);
}

// While results keep coming, the report is written when this much has gathered or this long has
// passed, whichever comes first.
constexpr std::size_t FLUSH_BYTES = std::size_t{64} * 1024;
constexpr Clock::duration FLUSH_INTERVAL = std::chrono::milliseconds(20);
// A signal handler cannot wake the runner's thread, so while an interrupt is watched that thread
// looks at least this often.
constexpr Clock::duration INTERRUPT_POLL = std::chrono::milliseconds(50);

// A check taken by a worker and not yet reported as finished.
struct Watched {
  std::size_t check;
  Phase seen = Phase::Waiting;  // the phase the runner's thread last acted on
  bool noticed_slow = false;
};

// The runner's thread during a run: starts the workers as the work needs them, reports each check
// they take as it starts and finishes, names checks that run long, abandons those past the time
// limit, ends the run when it is interrupted, and sleeps until there is news. Once the workers are
// gone, it runs here what no worker could take.
class Supervisor {
 public:
  Supervisor(const std::shared_ptr<SharedChecks>& checks, const ScheduleSettings& settings,
             Report& report)
      : checks_(checks->checks),
        settings_(settings),
        report_(report),
        pool_(std::make_shared<Pool>(checks, settings.retries, settings.fail_fast)) {}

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
    // Started with the interrupts blocked, the worker keeps them blocked: they come to this thread.
    const zol_system::SignalsBlocked blocked(INTERRUPTS);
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
    // When the worker finishes first, the failed exchange leaves Finished in `phase`, and the
    // check is reported as finished just below. The limit is each attempt's.
    if (phase == Phase::Running && settings_.timeout &&
        now - attempt_started >= *settings_.timeout &&
        slot.phase.compare_exchange_strong(phase, Phase::Abandoned)) {
      abandon(entry, now,
              {.kind = FailureKind::Timeout,
               .message = "timed out after " + settings_.timeout_text,
               .location = {}});
      replace_abandoned();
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
    if (settings_.timeout) {
      wake_by(attempt_started + *settings_.timeout);
    }
    if (!entry.noticed_slow) {
      wake_by(started + settings_.slow_after);
    }
    return false;
  }

  // A running thread cannot be stopped safely: abandon it, and report its check as failed, `why`,
  // after the failures of its earlier attempts.
  void abandon(const Watched& entry, Clock::time_point now, Failure why) {
    Slot& slot = pool_->slots[entry.check];
    result_.abandoned = true;
    workers_[slot.worker.load()].detach();
    pool_->live.fetch_sub(1);
    Outcome outcome;
    {
      const std::lock_guard lock(pool_->mutex);
      if (slot.failed != nullptr) {
        outcome.failures = slot.failed->failures;
      }
    }
    outcome.failures.push_back(std::move(why));
    outcome.verdict = Verdict::Failed;
    outcome.attempts = outcome.failures.size();
    outcome.duration = now - Clock::time_point(Clock::duration(slot.started.load()));
    const RunnableCheck& check = checks_[entry.check];
    report_.check_finished(check.position(), check, std::move(outcome));
  }

  // Lets another worker take the place of one abandoned past the time limit.
  void replace_abandoned() {
    if (settings_.fail_fast) {
      pool_->stop.store(true);
    } else if (pool_->next.load() < checks_.size()) {
      start_worker();
    }
  }

  // No check starts any more: those no worker has started are withdrawn and reported as not run,
  // those running are abandoned as interrupted, and those finished are reported as they ended.
  void stop_for_interrupt(int signal, Clock::time_point now) {
    result_.interrupted = signal;
    report_.interrupted(interrupt_name(signal));
    pool_->stop.store(true);
    for (; taken_ < checks_.size(); ++taken_) {
      watched_.push_back({taken_});
    }
    const Failure why{.kind = FailureKind::Interrupted,
                      .message = "interrupted by " + std::string(interrupt_name(signal)),
                      .location = {}};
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
        abandon(entry, now, why);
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
    // Busy with results, the report goes out in large writes; before sleeping, all of it.
    if (!any_news() || report_.pending() >= FLUSH_BYTES || now - last_flush_ >= FLUSH_INTERVAL) {
      report_.flush();
      last_flush_ = now;
    }
    if (settings_.interrupt != nullptr) {
      wake = std::min(wake.value_or(Clock::time_point::max()), Clock::now() + INTERRUPT_POLL);
    }
    // `sleeping` is set before the wait looks for news, and under the mutex that a worker takes
    // to wake this thread (see Pool::wake_runner): a change is either seen by that look, or its
    // worker sees `sleeping` and its notification comes once this thread waits.
    std::unique_lock lock(pool_->mutex);
    pool_->sleeping.store(briefly ? Pool::Sleep::Briefly : Pool::Sleep::Deeply);
    if (wake) {
      pool_->woken.wait_until(lock, *wake, any_news);
    } else {
      pool_->woken.wait(lock, any_news);
    }
    pool_->sleeping.store(Pool::Sleep::Awake);
  }

  // No worker left, yet checks wait: the OS refused every thread, so they run here, where no time
  // limit can strike. An interrupt is noticed between checks. Those that fail-fast or an
  // interrupt keeps from starting are reported as not run.
  void run_the_rest_here() {
    std::size_t index = std::min(pool_->next.load(), checks_.size());
    if (settings_.timeout && index < checks_.size() && !pool_->stop.load()) {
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
      (void)run_check(check, settings_.retries, slot, pool_->mutex, Clock::now());
      pool_->run->running.finished(index);
      Outcome outcome = slot.take_outcome();
      failed = settings_.fail_fast && outcome.verdict == Verdict::Failed;
      report_.check_finished(check.position(), check, std::move(outcome));
      report_.flush();
    }
    for (; index < checks_.size(); ++index) {
      report_.check_not_run(checks_[index].position(), checks_[index]);
    }
  }

  std::span<const RunnableCheck> checks_;
  const ScheduleSettings& settings_;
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
  Clock::time_point last_flush_ = Clock::now();
  ScheduleResult result_;
};

}  // namespace

SharedChecks::SharedChecks(std::string_view program, std::vector<RunnableCheck> checks_)
    : checks(std::move(checks_)), running(program, checks) {}

ScheduleResult run_scheduled(const std::shared_ptr<SharedChecks>& checks,
                             const ScheduleSettings& settings, Report& report) {
  return Supervisor(checks, settings, report).run();
}

}  // namespace zol_runner::detail
