// The wire between a supervised child and its supervisor (see isolate.hpp): the frames the child
// sends on EVENTS_FD, what becomes of each of its checks, and both ends of it, the child's encoder
// and the supervisor's decoder, side by side. No text to format in the child nor to parse in the
// supervisor, which writes the one report the user reads.
//
// A frame is a fixed header and, for a finished check, its failures: each a fixed header of its
// own, then its message and its location. Both ends are the same program (the child is
// /proc/self/exe), so the fields go in the machine's own layout. The decoder takes nothing on
// trust: a frame of an unknown type, a check the child was not given, a verdict or a failure kind
// that does not exist, or a failed check without its failures, is an error that says so on one
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "../outcome.hpp"

namespace zol_runner::detail {

// A check started, at `at` on the steady clock, which the processes of a machine share.
struct StartedFrame {
  std::uint32_t index;  // the check's place in the child's list
  Clock::time_point at;
  friend bool operator==(const StartedFrame&, const StartedFrame&) = default;
};

// A check has run for `running_for`.
struct SlowFrame {
  std::uint32_t index;
  Clock::duration running_for;
  friend bool operator==(const SlowFrame&, const SlowFrame&) = default;
};

// A check ended as `outcome` says: its verdict, attempts, failures and how long it ran.
struct FinishedFrame {
  std::uint32_t index;
  Outcome outcome;
  friend bool operator==(const FinishedFrame&, const FinishedFrame&) = default;
};

// A check that fail-fast or an interrupt kept from starting.
struct NotRunFrame {
  std::uint32_t index;
  friend bool operator==(const NotRunFrame&, const NotRunFrame&) = default;
};

using Frame = std::variant<StartedFrame, SlowFrame, FinishedFrame, NotRunFrame>;

// How a frame starts on the wire.
struct FrameHeader {
  enum Type : std::uint8_t { Started = 1, Slow, Finished, NotRun };
  std::uint8_t type = 0;
  std::uint8_t verdict = 0;  // Finished
  std::uint8_t unused[2] = {};
  std::uint32_t index = 0;     // the check's place in the child's list
  std::uint32_t attempts = 0;  // Finished
  std::uint32_t failures = 0;  // Finished: how many follow
  // Started: when, on the steady clock; Slow: how long it has run; Finished: how long it ran.
  std::int64_t nanoseconds = 0;
};

// How each failure of a finished check starts; its message and location follow.
struct FailureHeader {
  std::uint8_t kind = 0;
  std::uint8_t unused[3] = {};
  std::uint32_t message_size = 0;
  std::uint32_t location_size = 0;
};

// Every byte that goes out is a field's: no padding, whose bytes nobody set.
static_assert(std::has_unique_object_representations_v<FrameHeader>);
static_assert(std::has_unique_object_representations_v<FailureHeader>);

// The child's end: appends the frame to `out`.
void append_frame(std::string& out, const StartedFrame& frame);
void append_frame(std::string& out, const SlowFrame& frame);
void append_frame(std::string& out, const NotRunFrame& frame);
void append_frame(std::string& out, const FinishedFrame& frame);
// The frame of the check at `index` that ended as `outcome` says, with no copy of the outcome.
void append_finished_frame(std::string& out, std::uint32_t index, const Outcome& outcome);

// The supervisor's end: the frames of one child, from the bytes it sent, as they come.
class FrameReader {
 public:
  // Takes the bytes the child sent next.
  void add(std::string_view bytes);

  // The next whole frame, or nothing while what is left is at most the start of one. A frame that
  // a child given `checks` checks cannot send is passed over (the frames after it are read on)
  // and given as the one line that says what is wrong with it.
  [[nodiscard]] std::expected<std::optional<Frame>, std::string> next(std::size_t checks);

  // Bytes taken and not yet read as frames.
  [[nodiscard]] std::size_t pending() const noexcept { return bytes_.size() - read_; }

 private:
  std::string bytes_;
  std::size_t read_ = 0;  // bytes of `bytes_` read as frames
};

}  // namespace zol_runner::detail
