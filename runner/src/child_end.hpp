// What the supervisor of an isolated run does once a child process has ended: each running
// check's verdict, what runs again and with how many retries left, what is reported not run, and
// the line that says the child died outside its checks. A pure function of what the child was
// running and how it ended, under the run's attempt policy; the supervisor only carries it out.
//
// A child that dies with one check running (a signal, an exit, a time limit for which the
// supervisor killed it) fails that check's attempt: it runs again alone while it has retries left.
// With several running, none can be blamed: they run again one after the other, in one new child,
// so that a death there has a single check running. One that dies with none running blames none:
// after its checks or between them, the run fails on a line of its own, and the rest of its checks
// go on in a new child; before it ran any, its checks fail, as running them again would end the
// same. A child's own failure status (a check failed) is no death. An interrupt passed on to the
// child fails the checks it left running and leaves the others not run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attempts.hpp"
#include "crash.hpp"
#include "outcome.hpp"

namespace zol_runner::detail {

// One child's share of the run: its checks (indices into the run's checks) in the order to start
// them, how many of them run at once, and the retries each has in it.
struct Batch {
  std::vector<std::size_t> checks;
  std::size_t width = 1;
  std::size_t retries = 0;

  friend bool operator==(const Batch&, const Batch&) = default;
};

// A check of a child's batch, as the supervisor saw it once the child had ended.
struct ChildCheck {
  // As the child left it in the states it shares with the supervisor.
  enum class State : unsigned char {
    NotStarted = 0,
    Running = RunningChecks::CHECK_RUNNING,
    Finished = RunningChecks::CHECK_FINISHED,
  };

  std::size_t check = 0;  // an index into the run's checks
  State state = State::NotStarted;
  bool reported = false;  // its verdict is on the report already
  // Since its start in this child, when the child said it started; zero otherwise.
  Clock::duration ran_for{};
};

// How a child ended.
struct ChildEnd {
  int status = 0;                      // as waitpid gave it
  std::vector<std::size_t> timed_out;  // the checks past the time limit, which it was killed for
  int interrupt = 0;                   // the interrupt passed on to it, or 0
};

// What follows a child's end, for the supervisor to carry out in this order.
// NOLINTBEGIN(readability-redundant-member-init): lets designated initializers leave them out
struct AfterChild {
  // A check whose verdict comes now, in the order the report gives them, with its outcome; without
  // one, it is reported as not run.
  struct Reported {
    std::size_t check = 0;
    std::optional<Outcome> outcome;

    friend bool operator==(const Reported&, const Reported&) = default;
  };

  std::vector<Reported> reported = {};
  // Failed attempts of checks that run again: their ledgers keep them for the verdict to come.
  std::vector<std::pair<std::size_t, Failure>> failed_attempts = {};
  // The checks that were running beside the one that ended the process: the report says that they
  // run again alone.
  std::vector<std::size_t> run_again_alone = {};
  // The line that says the child died outside its checks, failing the run, when it did.
  std::optional<std::string> outside_checks = {};
  // What runs next, in this order, before any batch that was waiting.
  std::vector<Batch> next = {};
  // No child starts any more: the run was interrupted, or stops after a failure (--fail-fast).
  bool stop = false;

  friend bool operator==(const AfterChild&, const AfterChild&) = default;
};
// NOLINTEND(readability-redundant-member-init)

// What follows the end of the child that ran `batch`, whose checks it left as `checks` says (one
// for each check of the batch, in its order) and which ended as `end` says, under `policy`, with
// each check's earlier failed attempts in `ledgers` (indexed by the run's checks). A run that is
// `stopping` already (--fail-fast) runs nothing again.
[[nodiscard]] AfterChild after_child(const Batch& batch, std::span<const ChildCheck> checks,
                                     const ChildEnd& end, const AttemptPolicy& policy,
                                     std::span<const AttemptLedger> ledgers, bool stopping);

}  // namespace zol_runner::detail
