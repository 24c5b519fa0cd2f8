/*
 * Builds the set of ending signals, and blocks signals for a scope: each constructor saves the
 * calling thread's mask in `previous_`, which the destructor puts back.
 */
#include <zol_system/signals_blocked.hpp>

#include <pthread.h>

namespace zol_system {

sigset_t ending_signals() noexcept {
  sigset_t set;
  sigfillset(&set);  // which leaves out the C library's own signals
  for (const int kept : {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG,
                         SIGWINCH}) {
    sigdelset(&set, kept);
  }
  return set;
}

SignalsBlocked::SignalsBlocked(std::span<const int> signals) noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::SignalsBlocked(const sigset_t& signals) noexcept {
  pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

// SIG_SETMASK rather than SIG_UNBLOCK: a signal that was already blocked before the constructor
// ran stays blocked.
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace zol_system
