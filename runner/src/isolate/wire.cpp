/*
 * Turns what happens to a check into bytes and back. The append functions write a fixed header,
 * followed for a finished check by its failures. On the other side, FrameReader::add collects
 * bytes in whatever pieces they come, and next first measures one frame, then steps past it, and
 * only then has frame_of judge its content. A caller adds bytes and calls next until it gives
 * nothing.
 */
#include "wire.hpp"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace zol_runner::detail {
namespace {

template <class Fixed>
void append(std::string& out, const Fixed& fixed) {
  char bytes[sizeof fixed];
  std::memcpy(bytes, &fixed, sizeof fixed);
  out.append(bytes, sizeof bytes);
}

// Copies instead of casting the pointer, because messages of any length leave later headers
// unaligned. The caller must already know that sizeof(Fixed) bytes are there from `at`.
template <class Fixed>
Fixed read_at(std::string_view bytes, std::size_t at) {
  Fixed fixed;
  std::memcpy(&fixed, bytes.data() + at, sizeof fixed);
  return fixed;
}

std::int64_t nanoseconds_of(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

Clock::duration duration_of(std::int64_t nanoseconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

// A new Verdict must be listed here too, or the reader refuses every frame that carries it.
std::optional<Verdict> verdict_of(std::uint8_t byte) {
  switch (const auto verdict = static_cast<Verdict>(byte)) {
    case Verdict::Passed:
    case Verdict::Failed:
    case Verdict::Flaky:
      return verdict;
  }
  return std::nullopt;
}

std::optional<FailureKind> kind_of(std::uint8_t byte) {
  switch (const auto kind = static_cast<FailureKind>(byte)) {
    case FailureKind::Assertion:
    case FailureKind::Exception:
    case FailureKind::Timeout:
    case FailureKind::Crash:
    case FailureKind::Interrupted:
      return kind;
  }
  return std::nullopt;
}

// The frame `header` begins, with `failures` read after it, as a child given `checks` checks
// can send it; else what is wrong with it.
std::expected<Frame, std::string> frame_of(const FrameHeader& header, std::vector<Failure> failures,
                                           std::size_t checks) {
  // Relies on the types being consecutive, from Started (1) to NotRun (4): 0 and 5 are both
  // refused.
  if (header.type < FrameHeader::Started || header.type > FrameHeader::NotRun) {
    return std::unexpected("its type " + std::to_string(header.type) + " is unknown");
  }
  if (header.index >= checks) {
    return std::unexpected("it names check " + std::to_string(header.index) + " of the " +
                           std::to_string(checks) + " given to the process");
  }
  if (header.type != FrameHeader::Finished && !failures.empty()) {
    return std::unexpected("only a finished check's frame carries failures");
  }
  switch (header.type) {
    case FrameHeader::Started:
      return StartedFrame{.index = header.index,
                          .at = Clock::time_point(duration_of(header.nanoseconds))};
    case FrameHeader::Slow:
      return SlowFrame{.index = header.index, .running_for = duration_of(header.nanoseconds)};
    case FrameHeader::NotRun:
      return NotRunFrame{.index = header.index};
    // Only Finished gets here, the range having been tested above; it is built below, once its
    // verdict is known to exist.
    default:
      break;
  }
  const std::optional<Verdict> verdict = verdict_of(header.verdict);
  if (!verdict) {
    return std::unexpected("its verdict " + std::to_string(header.verdict) + " is unknown");
  }
  // Only Failed needs a failure; Passed and Flaky are accepted with or without any.
  if (*verdict == Verdict::Failed && failures.empty()) {
    return std::unexpected("a failed check's frame carries no failure");
  }
  return FinishedFrame{.index = header.index,
                       .outcome = {.verdict = *verdict,
                                   .failures = std::move(failures),
                                   .attempts = header.attempts,
                                   .duration = duration_of(header.nanoseconds)}};
}

}  // namespace

void append_frame(std::string& out, const StartedFrame& frame) {
  append(out, FrameHeader{.type = FrameHeader::Started,
                          .index = frame.index,
                          .nanoseconds = nanoseconds_of(frame.at.time_since_epoch())});
}

void append_frame(std::string& out, const SlowFrame& frame) {
  append(out, FrameHeader{.type = FrameHeader::Slow,
                          .index = frame.index,
                          .nanoseconds = nanoseconds_of(frame.running_for)});
}

void append_frame(std::string& out, const NotRunFrame& frame) {
  append(out, FrameHeader{.type = FrameHeader::NotRun, .index = frame.index});
}

void append_frame(std::string& out, const FinishedFrame& frame) {
  append_finished_frame(out, frame.index, frame.outcome);
}

// The failure count and both text sizes go ahead of what they describe, as the reader has no end
// marker to look for.
void append_finished_frame(std::string& out, std::uint32_t index, const Outcome& outcome) {
  append(out, FrameHeader{.type = FrameHeader::Finished,
                          .verdict = static_cast<std::uint8_t>(outcome.verdict),
                          .index = index,
                          .attempts = static_cast<std::uint32_t>(outcome.attempts),
                          .failures = static_cast<std::uint32_t>(outcome.failures.size()),
                          .nanoseconds = nanoseconds_of(outcome.duration)});
  for (const Failure& failure : outcome.failures) {
    append(out,
           FailureHeader{.kind = static_cast<std::uint8_t>(failure.kind),
                         .message_size = static_cast<std::uint32_t>(failure.message.size()),
                         .location_size = static_cast<std::uint32_t>(failure.location.size())});
    out += failure.message;
    out += failure.location;
  }
}

void FrameReader::add(std::string_view bytes) {
  // Drops the frames already read and sets the offset back to 0 in one step: with 60 bytes held
  // and 48 read, the last 12 move to the front. Doing it here rather than in next shifts the
  // buffer once per batch, not once per frame.
  bytes_.erase(0, std::exchange(read_, 0));
  bytes_ += bytes;
}

std::expected<std::optional<Frame>, std::string> FrameReader::next(std::size_t checks) {
  const std::string_view bytes = std::string_view(bytes_).substr(read_);
  if (bytes.size() < sizeof(FrameHeader)) {
    return std::nullopt;
  }
  const auto header = read_at<FrameHeader>(bytes, 0);
  std::size_t end = sizeof header;
  std::vector<Failure> failures;
  std::optional<std::string> wrong;
  // Running out of bytes in this loop returns without touching read_, so the next call parses the
  // same frame again from its header.
  for (std::uint32_t i = 0; i < header.failures; ++i) {
    // `end` never passes bytes.size(), so this subtraction cannot wrap.
    if (bytes.size() - end < sizeof(FailureHeader)) {
      return std::nullopt;
    }
    const auto failure = read_at<FailureHeader>(bytes, end);
    end += sizeof failure;
    // Widened before adding, so that where size_t has 64 bits the sum of two 32-bit sizes cannot
    // wrap.
    const std::size_t size = std::size_t{failure.message_size} + failure.location_size;
    if (bytes.size() - end < size) {
      return std::nullopt;
    }
    const std::optional<FailureKind> kind = kind_of(failure.kind);
    // Keeps the first unknown kind and goes on, since the remaining failures must still be
    // measured to find where the next frame begins.
    if (!kind && !wrong) {
      wrong = "its failure kind " + std::to_string(failure.kind) + " is unknown";
    }
    // Crash only fills the place of an unknown kind; it never reaches the caller, because `wrong`
    // is then set.
    failures.push_back(
        {.kind = kind.value_or(FailureKind::Crash),
         .message = std::string(bytes.substr(end, failure.message_size)),
         .location = std::string(bytes.substr(end + failure.message_size, failure.location_size))});
    end += size;
  }
  // Moves on before the frame is judged, so that a refused one is not met again. A frame with one
  // failure, a 5-byte message and an 8-byte location takes 24 + 12 + 13 = 49 bytes.
  read_ += end;
  auto frame = frame_of(header, std::move(failures), checks);
  if (!frame) {
    return std::unexpected(std::move(frame).error());
  }
  // Comes second, so a fault that frame_of finds is the one told when there are both.
  if (wrong) {
    return std::unexpected(std::move(*wrong));
  }
  return std::move(*frame);
}

}  // namespace zol_runner::detail
