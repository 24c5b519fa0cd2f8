// How often the runner's thread writes out the report it has gathered, the same whether it
// dispatches checks to workers or supervises the processes that run them: while results keep
// coming, the report goes out in large writes, once FLUSH_BYTES have gathered or FLUSH_INTERVAL
// has passed since the last write, whichever comes first; before that thread waits with nothing
// new to report, all of it.
#pragma once

#include <chrono>
#include <cstddef>

#include "outcome.hpp"

namespace zol_runner::detail {

inline constexpr std::size_t FLUSH_BYTES = std::size_t{64} * 1024;
inline constexpr Clock::duration FLUSH_INTERVAL = std::chrono::milliseconds(20);

// When the report is next due to be written out.
class FlushPace {
 public:
  // Whether `pending` bytes gathered by `now` are due: enough of them, or long enough since the
  // last write.
  [[nodiscard]] bool due(std::size_t pending, Clock::time_point now) const noexcept {
    return pending >= FLUSH_BYTES || now - last_ >= FLUSH_INTERVAL;
  }
  // The report was written out at `now`.
  void flushed(Clock::time_point now) noexcept { last_ = now; }
  // When what gathers from now on is due at the latest.
  [[nodiscard]] Clock::time_point next() const noexcept { return last_ + FLUSH_INTERVAL; }

 private:
  Clock::time_point last_ = Clock::now();
};

}  // namespace zol_runner::detail
