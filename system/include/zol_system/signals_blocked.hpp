// Holding signals off for a while: until a file and the record of it agree, until a thread has
// started with the right mask.
//
//   {
//     const zol_system::SignalsBlocked held(zol_system::ending_signals());
//     ...   // a SIGINT, a SIGTERM, a SIGQUIT now waits
//   }       // and is taken here
#pragma once

#include <csignal>

#include <span>

namespace zol_system {

// The signals whose default action ends the process and that a handler can catch: every signal
// but SIGKILL, those that stop or continue a process, and those it ignores by default (SIGCHLD,
// SIGURG, SIGWINCH). The real-time signals are among them, those the C library keeps for itself
// are not. After any of them a program must not leave a temporary file behind.
[[nodiscard]] sigset_t ending_signals() noexcept;

// Blocks `signals` on the calling thread while it lives, then puts the thread's previous mask
// back: a signal that came meanwhile is taken then. A thread started meanwhile starts with them
// blocked, and keeps them blocked after this goes.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(std::span<const int> signals) noexcept;
  explicit SignalsBlocked(const sigset_t& signals) noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace zol_system
