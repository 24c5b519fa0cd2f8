#include "child_end.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <zol_runner/runner.hpp>

namespace zol_runner::detail {
namespace {

// "SIGABRT (abort)", "signal 10 (User defined signal 1)".
std::string signal_description(int signal) {
  const std::string_view text = signal_text(signal);
  return text == "a fatal signal"
             ? "signal " + std::to_string(signal) + " (" + std::string(strsignal(signal)) + ")"
             : std::string(text);
}

// Why a child that ended with `status` died: with checks `running`, or by a signal or a status
// that the end of its run gives none (0, or the failure status of a run in which a check failed).
// One `killed` for a time limit died of that.
std::optional<std::string> death_cause(int status, bool killed, bool running) {
  if (WIFSIGNALED(status) && !killed) {
    return "crashed: " + signal_description(WTERMSIG(status));
  }
  const bool own_status = WIFEXITED(status) && WEXITSTATUS(status) != EXIT_SUCCESS &&
                          WEXITSTATUS(status) != FAILURE_STATUS;
  if (WIFEXITED(status) && (running || own_status)) {
    return "ended the process with exit status " + std::to_string(WEXITSTATUS(status));
  }
  return std::nullopt;
}

// The line that says a child died, with `status`, when none of its checks was running: `after`
// all of them had their verdict, or between them.
std::string outside_line(int status, bool after) {
  const std::string where = after ? "after its checks" : "between its checks";
  if (WIFSIGNALED(status)) {
    return "the checks' process crashed " + where + ": " + signal_description(WTERMSIG(status));
  }
  return "the checks' process ended with exit status " + std::to_string(WEXITSTATUS(status)) + " " +
         where;
}

bool holds(std::span<const std::size_t> checks, std::size_t check) {
  return std::ranges::find(checks, check) != checks.end();
}

using Checks = std::vector<const ChildCheck*>;

// What a child that ended left of its batch without a verdict: the checks it was running (or was
// killed for), and the others. A check reported already is never blamed: the child can die after
// its last check finished.
struct Left {
  Checks running;
  Checks unfinished;
  bool ran_any = false;  // a check started in it
};

Left left_by(std::span<const ChildCheck> checks, const ChildEnd& end) {
  Left left;
  for (const ChildCheck& check : checks) {
    left.ran_any = left.ran_any || check.state != ChildCheck::State::NotStarted;
    if (check.reported) {
      continue;
    }
    const bool running =
        check.state == ChildCheck::State::Running || holds(end.timed_out, check.check);
    (running ? left.running : left.unfinished).push_back(&check);
  }
  return left;
}

// The checks that the child's end blames, and those running beside them, which it does not.
struct Blame {
  Checks blamed;
  Checks innocent;
};

// Whom the end of a child that `died` (with a cause) blames, of what it `left`. A child of
// `one_check` that died before it ran its check blames that check, which is then no longer among
// the unfinished ones.
Blame blame(Left& left, const ChildEnd& end, bool died, bool one_check) {
  Blame blame;
  if (!end.timed_out.empty()) {
    for (const ChildCheck* check : left.running) {
      (holds(end.timed_out, check->check) ? blame.blamed : blame.innocent).push_back(check);
    }
  } else if (died && left.running.size() == 1) {
    blame.blamed = left.running;
  } else if (died && left.running.empty() && one_check) {
    blame.blamed = std::exchange(left.unfinished, {});
  } else {
    blame.innocent = left.running;
  }
  return blame;
}

// The failure of a blamed check's attempt: the time limit it was killed for, or the `cause` of the
// child's death.
Failure failure_of(const ChildCheck& check, const ChildEnd& end,
                   const std::optional<std::string>& cause, const AttemptPolicy& policy) {
  if (holds(end.timed_out, check.check)) {
    return policy.time_limit.value_or(TimeLimit{}).failure(/*process_killed=*/true);
  }
  return {.kind = FailureKind::Crash, .message = cause.value_or(""), .location = {}};
}

// A child's share of `checks`, `width` at once, with the retries they have left.
Batch batch_of(const Checks& checks, std::size_t width, const AttemptPolicy& policy,
               std::span<const AttemptLedger> ledgers) {
  Batch batch{.checks = {}, .width = width, .retries = policy.retries};
  for (const ChildCheck* check : checks) {
    batch.checks.push_back(check->check);
    batch.retries = std::min(batch.retries, policy.retries_left(ledgers[check->check]));
  }
  return batch;
}

// Carries out the policy for the checks of one child's end, in order: a verdict that stops the
// run keeps the checks after it from running again.
class Verdicts {
 public:
  Verdicts(AfterChild& after, const AttemptPolicy& policy, std::span<const AttemptLedger> ledgers,
           bool stopping)
      : after_(after), policy_(policy), ledgers_(ledgers), stopping_(stopping) {}

  // `check` failed an attempt, `failure`: it runs again alone while it may, or fails.
  void failed(const ChildCheck& check, Failure failure) {
    AttemptLedger ledger = ledgers_[check.check];
    ledger.failed(failure);
    if (!policy_.runs_again(ledger, stopping_)) {
      fails(check, std::move(ledger));
      return;
    }
    after_.failed_attempts.emplace_back(check.check, std::move(failure));
    after_.next.push_back(
        {.checks = {check.check}, .width = 1, .retries = policy_.retries_left(ledger)});
  }

  // `check` failed an attempt, `failure`, that no other follows.
  void fails(const ChildCheck& check, Failure failure) {
    AttemptLedger ledger = ledgers_[check.check];
    ledger.failed(std::move(failure));
    fails(check, std::move(ledger));
  }

  void not_run(const ChildCheck& check) {
    after_.reported.push_back({.check = check.check, .outcome = std::nullopt});
  }

  [[nodiscard]] bool stopping() const noexcept { return stopping_; }

 private:
  void fails(const ChildCheck& check, AttemptLedger ledger) {
    Outcome outcome = std::move(ledger).conclude(/*passed=*/false, check.ran_for);
    stopping_ = stopping_ || policy_.stops_after(outcome.verdict);
    after_.reported.push_back({.check = check.check, .outcome = std::move(outcome)});
  }

  AfterChild& after_;
  const AttemptPolicy& policy_;
  std::span<const AttemptLedger> ledgers_;
  bool stopping_;
};

// After an interrupt: the checks the child left running failed by it, the others did not run.
AfterChild after_interrupt(std::span<const ChildCheck> checks, int signal,
                           const AttemptPolicy& policy, std::span<const AttemptLedger> ledgers) {
  AfterChild after;
  Verdicts verdicts(after, policy, ledgers, /*stopping=*/true);
  for (const ChildCheck& check : checks) {
    if (check.reported) {
      continue;
    }
    if (check.state == ChildCheck::State::Running) {
      verdicts.fails(check, interrupted_by(signal));
    } else {
      verdicts.not_run(check);
    }
  }
  after.stop = true;
  return after;
}

}  // namespace

// Once for each child, not for each check: its code stays out of the way of the checks' own.
[[gnu::cold]] AfterChild after_child(const Batch& batch, std::span<const ChildCheck> checks,
                                     const ChildEnd& end, const AttemptPolicy& policy,
                                     std::span<const AttemptLedger> ledgers, bool stopping) {
  if (end.interrupt != 0) {
    return after_interrupt(checks, end.interrupt, policy, ledgers);
  }
  Left left = left_by(checks, end);
  const std::optional<std::string> cause =
      death_cause(end.status, !end.timed_out.empty(), !left.running.empty());
  const Blame blamed = blame(left, end, cause.has_value(), batch.checks.size() == 1);

  AfterChild after;
  Verdicts verdicts(after, policy, ledgers, stopping);
  for (const ChildCheck* check : blamed.blamed) {
    verdicts.failed(*check, failure_of(*check, end, cause, policy));
  }
  // Those running beside the one that ended the process run again one after the other, in one
  // child: a death there has a single check running, which it blames.
  if (!blamed.innocent.empty()) {
    for (const ChildCheck* check : blamed.innocent) {
      after.run_again_alone.push_back(check->check);
    }
    after.next.push_back(batch_of(blamed.innocent, 1, policy, ledgers));
  }
  const bool charged = !blamed.blamed.empty() || !blamed.innocent.empty();
  if (!left.unfinished.empty() && !left.ran_any && !charged) {
    // Ended before it ran any check, with none to blame: running them again would end the same.
    std::string message = "not run: the check process ended before it ran any check";
    if (cause) {
      message += " (" + *cause + ")";
    }
    for (const ChildCheck* check : left.unfinished) {
      verdicts.fails(*check, {.kind = FailureKind::Crash, .message = message, .location = {}});
    }
  } else {
    if (!left.unfinished.empty()) {
      after.next.push_back(batch_of(left.unfinished, batch.width, policy, ledgers));
    }
    if (cause && !charged) {
      // It died between its checks or after them: no verdict can say so, yet the run fails.
      after.outside_checks = outside_line(end.status, left.unfinished.empty());
    }
  }
  after.stop = verdicts.stopping();
  return after;
}

}  // namespace zol_runner::detail
