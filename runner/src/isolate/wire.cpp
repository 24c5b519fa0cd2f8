#include "wire.hpp"

#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace zol_runner::detail {
namespace {

// The fixed start of every frame.
struct Header {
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

// The fixed start of each failure of a finished check; its message and location follow.
struct FailureHeader {
  std::uint8_t kind = 0;
  std::uint8_t unused[3] = {};
  std::uint32_t message_size = 0;
  std::uint32_t location_size = 0;
};

// Every byte that goes out is a field's: no padding, whose bytes nobody set.
static_assert(std::has_unique_object_representations_v<Header>);
static_assert(std::has_unique_object_representations_v<FailureHeader>);

template <class Fixed>
void append(std::string& out, const Fixed& fixed) {
  char bytes[sizeof fixed];
  std::memcpy(bytes, &fixed, sizeof fixed);
  out.append(bytes, sizeof bytes);
}

template <class Fixed>
Fixed read_at(std::string_view bytes, std::size_t at) {
  Fixed fixed;
  std::memcpy(&fixed, bytes.data() + at, sizeof fixed);
  return fixed;
}

std::int64_t nanoseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

Clock::duration duration_of(std::int64_t nanoseconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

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
std::expected<Frame, std::string> frame_of(const Header& header, std::vector<Failure> failures,
                                           std::size_t checks) {
  if (header.type < Header::Started || header.type > Header::NotRun) {
    return std::unexpected("its type " + std::to_string(header.type) + " is unknown");
  }
  if (header.index >= checks) {
    return std::unexpected("it names check " + std::to_string(header.index) + " of the " +
                           std::to_string(checks) + " given to the process");
  }
  if (header.type != Header::Finished && !failures.empty()) {
    return std::unexpected("only a finished check's frame carries failures");
  }
  switch (header.type) {
    case Header::Started:
      return StartedFrame{.index = header.index,
                          .at = Clock::time_point(duration_of(header.nanoseconds))};
    case Header::Slow:
      return SlowFrame{.index = header.index, .running_for = duration_of(header.nanoseconds)};
    case Header::NotRun:
      return NotRunFrame{.index = header.index};
    default:
      break;
  }
  const std::optional<Verdict> verdict = verdict_of(header.verdict);
  if (!verdict) {
    return std::unexpected("its verdict " + std::to_string(header.verdict) + " is unknown");
  }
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
  append(out, Header{.type = Header::Started,
                     .index = frame.index,
                     .nanoseconds = nanoseconds(frame.at.time_since_epoch())});
}

void append_frame(std::string& out, const SlowFrame& frame) {
  append(out, Header{.type = Header::Slow,
                     .index = frame.index,
                     .nanoseconds = nanoseconds(frame.running_for)});
}

void append_frame(std::string& out, const NotRunFrame& frame) {
  append(out, Header{.type = Header::NotRun, .index = frame.index});
}

void append_frame(std::string& out, const FinishedFrame& frame) {
  append_finished_frame(out, frame.index, frame.outcome);
}

void append_finished_frame(std::string& out, std::uint32_t index, const Outcome& outcome) {
  append(out, Header{.type = Header::Finished,
                     .verdict = static_cast<std::uint8_t>(outcome.verdict),
                     .index = index,
                     .attempts = static_cast<std::uint32_t>(outcome.attempts),
                     .failures = static_cast<std::uint32_t>(outcome.failures.size()),
                     .nanoseconds = nanoseconds(outcome.duration)});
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
  bytes_.erase(0, std::exchange(read_, 0));
  bytes_ += bytes;
}

std::expected<std::optional<Frame>, std::string> FrameReader::next(std::size_t checks) {
  const std::string_view bytes = std::string_view(bytes_).substr(read_);
  if (bytes.size() < sizeof(Header)) {
    return std::nullopt;
  }
  const auto header = read_at<Header>(bytes, 0);
  std::size_t end = sizeof header;
  std::vector<Failure> failures;
  std::optional<std::string> wrong;
  for (std::uint32_t i = 0; i < header.failures; ++i) {
    if (bytes.size() - end < sizeof(FailureHeader)) {
      return std::nullopt;
    }
    const auto failure = read_at<FailureHeader>(bytes, end);
    end += sizeof failure;
    const std::size_t size = std::size_t{failure.message_size} + failure.location_size;
    if (bytes.size() - end < size) {
      return std::nullopt;
    }
    const std::optional<FailureKind> kind = kind_of(failure.kind);
    if (!kind && !wrong) {
      wrong = "its failure kind " + std::to_string(failure.kind) + " is unknown";
    }
    failures.push_back(
        {.kind = kind.value_or(FailureKind::Crash),
         .message = std::string(bytes.substr(end, failure.message_size)),
         .location = std::string(bytes.substr(end + failure.message_size, failure.location_size))});
    end += size;
  }
  read_ += end;
  auto frame = frame_of(header, std::move(failures), checks);
  if (!frame) {
    return std::unexpected(std::move(frame).error());
  }
  if (wrong) {
    return std::unexpected(std::move(*wrong));
  }
  return std::move(*frame);
}

}  // namespace zol_runner::detail
