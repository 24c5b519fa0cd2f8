// What the workers of a run share with the runner's thread, which dispatches the checks to them
// (see scheduler.hpp): a slot for each check, through which a worker takes it, starts it and
// writes its outcome; the count of workers still taking checks; whether the run stops; and how the
// runner's thread sleeps until there is news, and who wakes it. Workers take checks and publish
// results through atomics alone, each on a cache line of its own: with many short checks, a shared
// lock or counter would be the bottleneck.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "attempts.hpp"
#include "outcome.hpp"
#include "runnable_check.hpp"
#include "scheduler.hpp"

namespace zol_runner::detail {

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
  bool passed = false;                         // its last attempt passed, written before Finished
  std::atomic<std::uint32_t> worker{0};        // the worker running it, once Running
  std::atomic<Clock::rep> started{0};          // when the check started, once Running
  std::atomic<Clock::rep> attempt_started{0};  // when its current attempt started, once Running
  Clock::rep duration = 0;                     // how long it ran, written before Finished
  // Made by its worker with the check's first failed attempt: a check that passes at once needs
  // none. Made, and given failures, under the pool's mutex (the runner's thread copies them when
  // it abandons the check during a later attempt).
  std::unique_ptr<AttemptLedger> failures;

  void begin(Clock::time_point now) {
    started.store(now.time_since_epoch().count());
    attempt_started.store(now.time_since_epoch().count());
  }

  // For its worker, once the check ended: its verdict.
  [[nodiscard]] Verdict verdict() const noexcept {
    return failures == nullptr ? Verdict::Passed : failures->verdict(passed);
  }

  // For the runner's thread, once Finished: how the check ended. Frees what the slot held.
  Outcome take_outcome() {
    if (failures == nullptr) {
      return {.verdict = Verdict::Passed,
              .failures = {},
              .attempts = 1,
              .duration = Clock::duration(duration)};
    }
    Outcome outcome = std::move(*failures).conclude(passed, Clock::duration(duration));
    failures.reset();
    return outcome;
  }
};

static_assert(sizeof(Slot) <= 40);

// Owned jointly by the workers and the runner's thread, so that a worker abandoned past the time
// limit never touches freed memory.
struct Pool {
  std::shared_ptr<SharedChecks> run;
  AttemptPolicy policy;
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

  Pool(std::shared_ptr<SharedChecks> run_, AttemptPolicy policy_)
      : run(std::move(run_)),
        policy(std::move(policy_)),
        slots(std::make_unique<Slot[]>(run->checks.size())) {}

  [[nodiscard]] std::span<const RunnableCheck> checks() const { return run->checks; }

  // For a worker, `worker`: starts the check at `index`, which it took, at `now`, and tells the
  // runner's thread, which may be asleep. False when that thread withdrew it first: the run was
  // interrupted.
  bool start(std::size_t index, std::size_t worker, Clock::time_point now) {
    Slot& slot = slots[index];
    slot.worker.store(static_cast<std::uint32_t>(worker));
    slot.begin(now);
    Phase waiting = Phase::Waiting;
    if (!slot.phase.compare_exchange_strong(waiting, Phase::Running)) {
      return false;
    }
    wake_runner();
    return true;
  }

  // For a worker: the check at `index` finished, its outcome written, and the run stops if
  // `stops_run`; tells the runner's thread. False when that thread abandoned the check first, as
  // timed out or interrupted: the worker is then on its own, and another may have its place.
  bool finish(std::size_t index, bool stops_run) {
    Phase running = Phase::Running;
    if (!slots[index].phase.compare_exchange_strong(running, Phase::Finished)) {
      return false;
    }
    if (stops_run) {
      stop.store(true);
    }
    wake_runner();
    return true;
  }

  // For a worker that takes no more checks.
  void leave() {
    live.fetch_sub(1);
    wake_runner(true);
  }

  // For the runner's thread: sleeps until `news()` holds or until `wake`; only until `wake`, or a
  // worker leaving, when `briefly`. `sleeping` is set before the wait looks for news, and under
  // the mutex that a worker takes to wake this thread (see `wake_runner`): a change is either seen
  // by that look, or its worker sees `sleeping` and its notification comes once this thread
  // waits.
  template <class News>
  void sleep(const News& news, std::optional<Clock::time_point> wake, bool briefly) {
    std::unique_lock lock(mutex);
    sleeping.store(briefly ? Sleep::Briefly : Sleep::Deeply);
    if (wake) {
      woken.wait_until(lock, *wake, news);
    } else {
      woken.wait(lock, news);
    }
    sleeping.store(Sleep::Awake);
  }

 private:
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

}  // namespace zol_runner::detail
