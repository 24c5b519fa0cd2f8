// The wire between a supervised child and its supervisor: every frame the child's encoder writes
// comes back as it was from the supervisor's decoder, whatever pieces the bytes arrive in, and a
// frame that no child sends is refused with one line, without losing the frames after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isolate/wire.hpp"

namespace zol_runner::detail {
namespace {

using namespace std::chrono_literals;

// The child that sends these was given three checks.
constexpr std::size_t CHECKS = 3;

// One frame of each type, and finished checks with each verdict and kind of failure, texts that
// hold what a text can (newlines, NUL, bytes that are not UTF-8) or nothing.
const Frame FRAMES[] = {
    StartedFrame{.index = 0, .at = Clock::time_point(123456789ns)},
    SlowFrame{.index = 2, .running_for = 1500ms},
    NotRunFrame{.index = 1},
    FinishedFrame{
        .index = 0,
        .outcome = {.verdict = Verdict::Passed, .failures = {}, .attempts = 1, .duration = 42us}},
    FinishedFrame{
        .index = 1,
        .outcome = {.verdict = Verdict::Failed,
                    .failures = {{FailureKind::Assertion, "assertion failed: x > 0",
                                  "suite.cpp:12"},
                                 {FailureKind::Exception, std::string("a\0b\n\xff", 5), ""},
                                 {FailureKind::Timeout, "timed out after 1 s", ""}},
                    .attempts = 3,
                    .duration = 3ms}},
    FinishedFrame{.index = 2,
                  .outcome = {.verdict = Verdict::Flaky,
                              .failures = {{FailureKind::Crash, "crashed: SIGABRT (abort)", ""}},
                              .attempts = 2,
                              .duration = 1s}},
    FinishedFrame{.index = 2,
                  .outcome = {.verdict = Verdict::Failed,
                              .failures = {{FailureKind::Interrupted, "", ""}},
                              .attempts = 1,
                              .duration = {}}},
};

std::string encoded(std::span<const Frame> frames) {
  std::string bytes;
  for (const Frame& frame : frames) {
    std::visit([&](const auto& news) { append_frame(bytes, news); }, frame);
  }
  return bytes;
}

// Every frame `reader` has whole, until it has none; fails on any it refuses.
std::vector<Frame> read_all(FrameReader& reader) {
  std::vector<Frame> frames;
  while (true) {
    auto frame = reader.next(CHECKS);
    if (!frame) {
      ADD_FAILURE() << frame.error();
      return frames;
    }
    std::optional<Frame>& whole = *frame;
    if (!whole) {
      return frames;
    }
    frames.push_back(std::move(*whole));
  }
}

TEST(Wire, EveryFrameComesBackAsItWasSent) {
  FrameReader reader;
  reader.add(encoded(FRAMES));
  EXPECT_EQ(read_all(reader), std::vector<Frame>(std::begin(FRAMES), std::end(FRAMES)));
  EXPECT_EQ(reader.pending(), 0U);
}

TEST(Wire, FramesComeBackWholeWhateverPiecesTheBytesArriveIn) {
  const std::string bytes = encoded(FRAMES);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, sizeof(FrameHeader) + 1}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.add(std::string_view(bytes).substr(at, piece));
      for (Frame& frame : read_all(reader)) {
        frames.push_back(std::move(frame));
      }
    }
    EXPECT_EQ(frames, std::vector<Frame>(std::begin(FRAMES), std::end(FRAMES)));
    EXPECT_EQ(reader.pending(), 0U);
  }
}

// `bytes` with `value` written over the field at `offset`.
template <class Field>
std::string with(std::string bytes, std::size_t offset, Field value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

TEST(Wire, AFrameNoChildSendsIsRefusedAndTheFramesAfterItAreRead) {
  const FinishedFrame failed = std::get<FinishedFrame>(FRAMES[4]);
  const std::string finished = encoded(std::span(&FRAMES[4], 1));
  const std::string started = encoded(std::span(&FRAMES[0], 1));
  const std::size_t first_kind = sizeof(FrameHeader) + offsetof(FailureHeader, kind);
  struct Case {
    std::string_view name;
    std::string frame;
    std::string_view error;
  };
  const Case cases[] = {
      {"no type", with(started, offsetof(FrameHeader, type), std::uint8_t{0}),
       "its type 0 is unknown"},
      {"a type past the last", with(started, offsetof(FrameHeader, type), std::uint8_t{5}),
       "its type 5 is unknown"},
      {"a check past those given", with(started, offsetof(FrameHeader, index), std::uint32_t{3}),
       "it names check 3 of the 3 given to the process"},
      {"an unknown verdict", with(finished, offsetof(FrameHeader, verdict), std::uint8_t{3}),
       "its verdict 3 is unknown"},
      {"an unknown failure kind", with(finished, first_kind, std::uint8_t{5}),
       "its failure kind 5 is unknown"},
      {"a failed check without failures",
       encoded(std::vector<Frame>{FinishedFrame{
           .index = 1,
           .outcome =
               {.verdict = Verdict::Failed, .failures = {}, .attempts = 1, .duration = {}}}}),
       "a failed check's frame carries no failure"},
      {"a start with failures",
       with(finished, offsetof(FrameHeader, type), std::uint8_t{FrameHeader::Started}),
       "only a finished check's frame carries failures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    reader.add(c.frame + finished);
    const auto refused = reader.next(CHECKS);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(read_all(reader), std::vector<Frame>{failed});
  }
}

}  // namespace
}  // namespace zol_runner::detail
