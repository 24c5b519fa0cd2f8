// Holding signals off for a while: until a file and the record of it agree, until a thread has
// started with the right mask.
//
//   {
//     const zol_system::SignalsBlocked held(zol_system::ENDING_SIGNALS);
//     ...   // a SIGINT now waits
//   }       // and is taken here
#pragma once

#include <csignal>

#include <array>
#include <span>

namespace zol_system {

// The signals that end a process by default and may arrive at any moment, from another process
// or a terminal: the ones after which a program must not leave a temporary file behind. Signals
// of a fault (SIGSEGV, SIGBUS, ...) are not among them: blocked, they would end the process at
// once, bypassing any handler.
inline constexpr std::array<int, 3> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// Blocks `signals` on the calling thread while it lives, then puts the thread's previous mask
// back: a signal that came meanwhile is taken then. A thread started meanwhile starts with them
// blocked, and keeps them blocked after this goes.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(std::span<const int> signals) noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace zol_system
