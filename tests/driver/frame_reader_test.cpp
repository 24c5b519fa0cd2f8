/*
 * Checks that tile images framed into 1024-byte frames are read back whole, that a damaged stream
 * is refused at the right place, and that an image written in parts gives the same frames as one
 * written at once. The tests take streams from the framing model, change bytes in copies and
 * compare what the readers say. A reader fed one frame at a time is the reference for the
 * whole-stream functions, which must name the same first fault. A frame is a 16-byte header of
 * four little-endian words (index, tile, flags, reserved), 992 payload bytes and a 16-byte
 * trailer. Buffers are filled with 0x5C to show what was written.
 */
#include <zol_driver/frame_reader.hpp>
#include <zol_driver/frame_writer.hpp>
#include <zol_driver/framing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framing_model.hpp"
#include "payload_copy.hpp"
#include "rendered.hpp"

namespace {

using zol_driver::DriverError;
using zol_driver::FRAME_PAYLOAD_SIZE;
using zol_driver::FRAME_SIZE;
using zol_driver::FrameFault;
using zol_driver::FrameStreamReader;
using zol_driver::FrameStreamWriter;
using zol_driver::FrameSummary;
using zol_driver::unframe_tile;
using zol_driver::unframe_tile_into;

using Bytes = std::vector<std::uint8_t>;

// Bytes that repeat with a period (251) prime to the payload size, so that a payload taken from
// the wrong frame does not match by chance.
Bytes image_of(std::size_t length) {
  // The values run from 1 to 251, so no image byte is zero and the zero padding after an image
  // stands out. The first payload starts with 1 and the second with 240, since 992 % 251 is 239.
  Bytes image(length);
  for (std::size_t i = 0; i < length; ++i) {
    image[i] = static_cast<std::uint8_t>(i % 251 + 1);
  }
  return image;
}

// The payload a stream of `image` gives back: the image and zeros up to a whole number of payloads.
Bytes padded(Bytes image) {
  // Rounds up to whole payloads: 993 bytes become (993 + 991) / 992 * 992 = 1984, while 992 stay
  // 992 and an empty image stays empty. `resize` fills the added bytes with zeros.
  image.resize((image.size() + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE * FRAME_PAYLOAD_SIZE);
  return image;
}

// An error of another kind gives no text, so a comparison with an expected message fails and
// nothing is thrown.
std::optional<std::string> invalid_text(const DriverError& error) {
  if (const auto* invalid = std::get_if<DriverError::Invalid>(&error.alternative())) {
    return invalid->text;
  }
  return std::nullopt;
}

// The stream read a frame at a time, as a reader of a pipe would.
std::expected<FrameSummary, FrameFault> read_in_frames(std::span<const std::uint8_t> stream) {
  FrameStreamReader reader;
  const std::size_t frames = stream.size() / FRAME_SIZE;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    // Stops at the first fault, as later frames would be judged against a reader that has not
    // moved on. The fixed-size span is why the partial frame at the end cannot go through here.
    if (auto checked = reader.next(stream.subspan(frame * FRAME_SIZE).first<FRAME_SIZE>());
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  // The reader learns here that the last frame was the last, so a missing final-frame flag, an
  // empty stream and leftover bytes come to light at this call. A stream of 1500 bytes hands over
  // 476.
  return reader.finish(stream.size() % FRAME_SIZE);
}

// Lowest byte first: 0x08000000 is stored as 00 00 00 08. The four bytes from `at` must lie inside
// the stream.
void set_le32(Bytes& stream, std::size_t at, std::uint32_t value) {
  for (std::size_t byte = 0; byte < 4; ++byte) {
    stream[at + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
  }
}

TEST(UnframeTile, GivesBackTheTileAndThePaddedImageOfWhatFrameTileWrote) {
  // Lengths on both sides of one and two full payloads, where the frame count and the padding
  // change: 992 bytes need one frame and no padding, 993 need two frames and 991 zeros.
  constexpr std::size_t LENGTHS[] = {1, 991, 992, 993, 1984, 1985, 65536};
  for (const std::size_t length : LENGTHS) {
    // Both ends of the 32-bit range, since neither 0 nor the largest value may be taken to mean
    // that there is no tile.
    for (const std::uint32_t tile : {0U, 17U, 0xFFFFFFFFU}) {
      SCOPED_TRACE(testing::Message() << "image of " << length << " bytes, tile " << tile);
      const Bytes image = image_of(length);
      const Bytes stream = framing_model::frames_of(tile, image);
      const std::uint64_t frames = stream.size() / FRAME_SIZE;

      const auto read = unframe_tile(stream);
      ASSERT_TRUE(read.has_value()) << zol_test::rendered(read.error());
      EXPECT_EQ(read->physical_tile, tile);
      EXPECT_EQ(read->frame_count, frames);
      EXPECT_EQ(read->payload, padded(image));

      const std::optional<std::size_t> payload_size = zol_driver::unframed_size(stream.size());
      ASSERT_EQ(payload_size, frames * FRAME_PAYLOAD_SIZE);
      // Filled with 0x5C and not with zeros, so that the padding at the end has to come from the
      // reader. In a zeroed buffer, padding left unwritten would go unnoticed.
      Bytes payload(payload_size.value_or(0), 0x5C);
      const auto summary = unframe_tile_into(stream, payload);
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->physical_tile, tile);
      EXPECT_EQ(summary->frame_count, frames);
      EXPECT_EQ(summary->payload_size(), payload.size());
      EXPECT_EQ(payload, padded(image));

      const auto streamed = read_in_frames(stream);
      ASSERT_TRUE(streamed.has_value());
      EXPECT_EQ(streamed->physical_tile, tile);
      EXPECT_EQ(streamed->frame_count, frames);
    }
  }
}

// Payloads are copied with the C library's memcpy, or as whole aligned 32-byte vectors, the ends of
// two payloads sharing one unless the buffer is on a 32-byte boundary, and large payloads with
// stores that bypass the cache. A fault in a late frame leaves the payloads before it in place
// whatever the alignment. Each copy this processor has is taken on a stream of a few frames, which
// the reader itself would copy with vectors (or plainly, without AVX2); the large stream goes the
// reader's own way.
TEST(UnframeTileInto, ReadsIntoBuffersAtAnyAlignmentWithEachCopy) {
  using zol_driver::detail::PayloadCopy;
  struct Row {
    const char* copy_name;
    std::optional<PayloadCopy> copy;  // none: the one the reader chooses
    std::size_t length;
  };
  const Row rows[] = {
      {"plain", PayloadCopy::Plain, 5000},
      {"vectors", PayloadCopy::Vectors, 5000},
      {"streaming vectors", PayloadCopy::StreamingVectors, 5000},
      {"the reader's", std::nullopt, (std::size_t{70} << 20) + 5},
  };
  for (const Row& row : rows) {
    // The row without a named copy is not skipped on any processor, because the reader then picks
    // one that can run.
    if (row.copy && !zol_driver::detail::can_copy_with(*row.copy)) {
      continue;  // no AVX2 here: the plain copy is all there is
    }
    const Bytes image = image_of(row.length);
    const Bytes stream = framing_model::frames_of(9, image);
    const std::size_t frames = stream.size() / FRAME_SIZE;
    Bytes faulty = stream;
    // The fault goes in the last frame but one, so that there are payloads before it to check. An
    // image of 5000 bytes makes six frames, which puts the fault in frame 4, at byte 4 * 1024 + 12
    // = 4108.
    set_le32(faulty, (frames - 2) * FRAME_SIZE + 12, 1);  // the reserved word
    const Bytes expected = padded(image);
    // The 32 spare bytes leave room to move the payload by up to 31 and still keep it inside the
    // buffer.
    Bytes buffer(expected.size() + 32);
    // Brings two error types to one text. `unframe_tile_into` gives a DriverError, whose Invalid
    // text is taken out, and `read_into` gives an error that renders as that same text. Success is
    // no text.
    const auto read = [&row](std::span<const std::uint8_t> from, std::span<std::uint8_t> into) {
      if (!row.copy) {
        auto summary = unframe_tile_into(from, into);
        return summary ? std::optional<std::string>() : invalid_text(summary.error());
      }
      auto summary = zol_driver::detail::read_into(from, into, *row.copy);
      return summary ? std::optional<std::string>() : zol_test::rendered(summary.error());
    };
    for (const std::uintptr_t address_mod_32 : {0U, 1U, 3U, 16U, 31U}) {
      SCOPED_TRACE(testing::Message() << row.copy_name << " copy, image of " << row.length
                                      << " bytes, payload at " << address_mod_32 << " mod 32");
      const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer.data()) % 32;
      // Moves the start to the wanted remainder. If the buffer begins at 16 mod 32 and 1 is
      // wanted, the shift is (1 + 32 - 16) % 32 = 17, and 16 + 17 is 1 mod 32. Adding 32 keeps the
      // subtraction from going below zero.
      const std::span<std::uint8_t> payload =
          std::span(buffer).subspan((address_mod_32 + 32 - start) % 32, expected.size());

      std::fill(buffer.begin(), buffer.end(), 0x5C);
      EXPECT_EQ(read(stream, payload), std::nullopt);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), expected.begin()));

      // Needed a second time: the good read has just put the right payloads in place, and without
      // the refill the faulty read could pass the check below without having copied anything.
      std::fill(buffer.begin(), buffer.end(), 0x5C);
      EXPECT_EQ(read(faulty, payload),
                "frame " + std::to_string(frames - 2) + " at byte " +
                    std::to_string((frames - 2) * FRAME_SIZE + 12) +
                    ": reserved word 0x00000001, expected 0x00000000");
      // Payloads before the faulty frame must be in place. What the buffer holds from that frame
      // on is not judged, so callers should not count on it.
      const std::size_t before_fault = (frames - 2) * FRAME_PAYLOAD_SIZE;
      EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + static_cast<long>(before_fault),
                             expected.begin()));
    }
  }
}

// Where the fault of a stream with one byte changed is reported: at the start of the changed
// header field, or at the trailer byte itself. A first frame's tile is wrong only against the
// frames after it, so that change shows at frame 1's tile.
struct Expected {
  // Frames count from 0, and the offset is from the start of the whole stream, not of the frame.
  std::uint64_t frame;
  std::uint64_t offset;
};

Expected fault_of_change(std::size_t frame, std::size_t byte) {
  // Bytes 4 to 7 are the tile. Frame 1's tile is at 1024 + 4 = 1028.
  if (byte >= 4 && byte < 8 && frame == 0) {
    return {1, 1028};
  }
  // A header word is compared whole, so a change in byte 6 is reported at 6 / 4 * 4 = 4. Trailer
  // bytes are compared one by one, so byte 1013 is reported as 1013.
  const std::size_t field_start = byte < 16 ? byte / 4 * 4 : byte;
  return {frame, frame * 1024 + field_start};
}

TEST(UnframeTile, ReportsEverySingleByteChangeOutsideThePayloadWhereItIs) {
  constexpr std::uint32_t TILE = 0x11223344;
  // Three frames give a first, a middle and a last one, which differ in what their tile and flags
  // are held to.
  const Bytes image = image_of(2 * 992 + 500);
  const Bytes stream = framing_model::frames_of(TILE, image);
  ASSERT_EQ(stream.size(), 3 * FRAME_SIZE);
  const Bytes expected_payload = padded(image);
  Bytes payload(3 * FRAME_PAYLOAD_SIZE);
  for (std::size_t at = 0; at < stream.size(); ++at) {
    const std::size_t frame = at / FRAME_SIZE;
    const std::size_t byte = at % FRAME_SIZE;
    // Bytes 16 to 1007 are the payload.
    if (byte >= 16 && byte < 1008) {
      continue;  // the payload, below
    }
    for (unsigned value = 0; value < 256; ++value) {
      // Writing the value already there changes nothing, and the stream would rightly be accepted.
      if (value == stream[at]) {
        continue;
      }
      Bytes changed = stream;
      changed[at] = static_cast<std::uint8_t>(value);
      const Expected expected = fault_of_change(frame, byte);
      SCOPED_TRACE(testing::Message() << "byte " << at << " set to " << value);

      const auto streamed = read_in_frames(changed);
      ASSERT_FALSE(streamed.has_value());
      EXPECT_EQ(streamed.error().frame, expected.frame);
      EXPECT_EQ(streamed.error().offset, expected.offset);

      std::fill(payload.begin(), payload.end(), 0x5C);
      const auto read = unframe_tile_into(changed, payload);
      ASSERT_FALSE(read.has_value());
      // The two ways of reading must agree to the letter, not just on the frame and offset.
      EXPECT_EQ(invalid_text(read.error()), zol_test::rendered(streamed.error()));
      // Taken from the frame that is reported, not the one that was changed. A wrong tile in frame
      // 0 is reported at frame 1, so frame 0's payload must be there.
      const auto before_fault = static_cast<long>(expected.frame * FRAME_PAYLOAD_SIZE);
      EXPECT_TRUE(
          std::equal(payload.begin(), payload.begin() + before_fault, expected_payload.begin()));
    }
  }
}

// A stream's two halves are checked side by side; the fault reported is still the first in the
// stream, the one a reader of a frame at a time finds, and the payloads before it are in place.
// Each pair: a final-frame flag on one frame (a fault unless on the last) and a reserved word on
// another.
TEST(UnframeTile, ReportsTheFirstFaultOfTwoWhereverEachLies) {
  // An even and an odd number of frames, so that the stream divides into equal halves and into
  // unequal ones.
  for (const std::size_t frames : {std::size_t{8}, std::size_t{9}}) {
    const Bytes image = image_of(frames * FRAME_PAYLOAD_SIZE - 3);
    const Bytes stream = framing_model::frames_of(17, image);
    const Bytes expected_payload = padded(image);
    Bytes payload(expected_payload.size());
    for (std::size_t flagged = 0; flagged < frames; ++flagged) {
      for (std::size_t reserved = 0; reserved <= frames; ++reserved) {  // `frames`: none
        SCOPED_TRACE(testing::Message() << frames << " frames, final-frame flag on frame "
                                        << flagged << ", reserved word on frame " << reserved);
        Bytes changed = stream;
        // On the last frame this writes the flag that is already there, so that round has no flag
        // fault and leaves the reserved word to be found alone, if there is one.
        set_le32(changed, flagged * FRAME_SIZE + 8, zol_driver::FINAL_FRAME_FLAG);
        if (reserved < frames) {
          set_le32(changed, reserved * FRAME_SIZE + 12, 1);
        }
        const auto streamed = read_in_frames(changed);
        // Where the frame-at-a-time reader finds nothing wrong, the whole-stream one must accept
        // the stream too.
        if (streamed.has_value()) {
          ASSERT_TRUE(unframe_tile(changed).has_value());
          continue;  // the flag on the last frame, and no reserved word
        }
        const auto read = unframe_tile(changed);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(invalid_text(read.error()), zol_test::rendered(streamed.error()));

        // The first call returned its own payload or none. This one writes into the test's buffer,
        // so what was copied before the fault can be looked at.
        std::fill(payload.begin(), payload.end(), 0x5C);
        const auto into = unframe_tile_into(changed, payload);
        ASSERT_FALSE(into.has_value());
        EXPECT_EQ(invalid_text(into.error()), zol_test::rendered(streamed.error()));
        const auto before_fault = static_cast<long>(streamed.error().frame * FRAME_PAYLOAD_SIZE);
        EXPECT_TRUE(
            std::equal(payload.begin(), payload.begin() + before_fault, expected_payload.begin()));
      }
    }
  }
}

// The padding after the image cannot be told from image bytes, so no payload byte is judged.
TEST(UnframeTile, AcceptsAnyPayloadBytesAndGivesThemBack) {
  const Bytes image = image_of(2 * 992 + 500);
  const Bytes stream = framing_model::frames_of(5, image);
  for (std::size_t frame = 0; frame < 3; ++frame) {
    for (std::size_t byte = 16; byte < 1008; ++byte) {
      Bytes changed = stream;
      // Flipping all eight bits changes the byte whatever its value was, in image and padding
      // alike.
      changed[frame * FRAME_SIZE + byte] ^= 0xFFU;
      Bytes expected = padded(image);
      // The payload has no headers or trailers in it, so byte 16 of frame 1 is byte 992 of the
      // payload.
      expected[frame * FRAME_PAYLOAD_SIZE + byte - 16] ^= 0xFFU;
      const auto read = unframe_tile(changed);
      ASSERT_TRUE(read.has_value()) << "frame " << frame << ", byte " << byte;
      ASSERT_EQ(read->payload, expected) << "frame " << frame << ", byte " << byte;
    }
  }
}

TEST(UnframeTile, NamesEachFaultWhereAndWhatInItsText) {
  // 993 bytes make two frames, 2048 bytes in all, with the final-frame flag on frame 1. The
  // offsets in the table count from there.
  const Bytes two = framing_model::frames_of(17, image_of(993));
  // Gives a changed copy, so that each case starts from the same good stream.
  const auto with = [&two](auto change) {
    Bytes stream = two;
    change(stream);
    return stream;
  };
  // Three frames, of which the second carries the flag that ended the first image. The third also
  // starts again at index 0, but that lies further on, so the flag is what gets reported.
  Bytes two_images = framing_model::frames_of(17, image_of(993));
  const Bytes third = framing_model::frames_of(17, image_of(5));
  two_images.insert(two_images.end(), third.begin(), third.end());
  // Five bytes do not make a frame. The fault named is the final-frame flag on frame 1, because
  // the stream goes on after it.
  Bytes trailing = two;
  trailing.insert(trailing.end(), 5, 0);

  struct Case {
    const char* name;
    Bytes stream;
    std::string text;
  };
  // The cut streams are reported at the start of the broken frame with the bytes that are there:
  // 2048 - 72 = 1976, less the 1024 of frame 0, leaves 952.
  const Case cases[] = {
      {"empty", {}, "frame 0 at byte 0: the stream is empty, expected at least one frame"},
      {"cut mid-frame", Bytes(two.begin(), two.end() - 72),
       "frame 1 at byte 1024: the stream ends after 952 of the frame's 1024 bytes"},
      {"cut in the first frame", Bytes(two.begin(), two.begin() + 3),
       "frame 0 at byte 0: the stream ends after 3 of the frame's 1024 bytes"},
      {"index out of order", with([](Bytes& s) { set_le32(s, 1024, 5); }),
       "frame 1 at byte 1024: index 5, expected 1"},
      {"another tile", with([](Bytes& s) { set_le32(s, 1028, 18); }),
       "frame 1 at byte 1028: tile 18, expected 17 (the tile of frame 0)"},
      {"no final-frame flag", with([](Bytes& s) { set_le32(s, 1032, 0); }),
       "frame 1 at byte 1032: flags 0x00000000, expected 0x08000000 (the final-frame flag) on the "
       "last frame"},
      {"final-frame flag too early", with([](Bytes& s) { set_le32(s, 8, 0x08000000); }),
       "frame 0 at byte 8: flags 0x08000000 (the final-frame flag) on a frame that is not the "
       "last, expected 0x00000000"},
      {"two images back to back", two_images,
       "frame 1 at byte 1032: flags 0x08000000 (the final-frame flag) on a frame that is not the "
       "last, expected 0x00000000"},
      {"bytes after the last frame", trailing,
       "frame 1 at byte 1032: flags 0x08000000 (the final-frame flag) on a frame that is not the "
       "last, expected 0x00000000"},
      {"unknown flag bits", with([](Bytes& s) { set_le32(s, 1032, 0x08000100); }),
       "frame 1 at byte 1032: flags 0x08000100 has unknown bits 0x00000100, expected 0x00000000, "
       "or 0x08000000 (the final-frame flag) on the last frame"},
      {"reserved word", with([](Bytes& s) { set_le32(s, 1036, 0x10000); }),
       "frame 1 at byte 1036: reserved word 0x00010000, expected 0x00000000"},
      {"trailer byte", with([](Bytes& s) { s[1013] = 0x7F; }),
       "frame 0 at byte 1013: trailer byte 0x7f, expected 0xff"},
      {"first of two faults", with([](Bytes& s) {
         // Damages frame 0's trailer and frame 1's index. The one that comes first in the stream
         // is reported, though its place in its own frame is the later one.
         s[1020] = 0;
         set_le32(s, 1024, 7);
       }),
       "frame 0 at byte 1020: trailer byte 0x00, expected 0xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = unframe_tile(c.stream);
    ASSERT_FALSE(read.has_value());
    // The DriverError wraps the text in Invalid("..."), while the frame-at-a-time reader's fault
    // renders as the bare text.
    EXPECT_EQ(zol_test::rendered(read.error()), "Invalid(\"" + c.text + "\")");
    const auto streamed = read_in_frames(c.stream);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(zol_test::rendered(streamed.error()), c.text);
  }
}

TEST(UnframeTileInto, RefusesAPayloadBufferOfAnyOtherSizeAndLeavesItUntouched) {
  const Bytes stream = framing_model::frames_of(17, image_of(993));  // payload: 1984 bytes
  // One payload instead of two, one byte less and one byte more than the right size, and the size
  // of the stream itself. A larger buffer is refused as well as a smaller one.
  for (const std::size_t size : {0U, 1U, 992U, 1983U, 1985U, 2048U}) {
    SCOPED_TRACE(size);
    Bytes payload(size, 0x5C);
    const auto read = unframe_tile_into(stream, payload);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(invalid_text(read.error()),
              "payload buffer of " + std::to_string(size) +
                  " bytes cannot hold the payload of a 2-frame stream: it takes exactly 1984 "
                  "bytes");
    // The size is judged before anything is copied, so not one byte may have changed.
    EXPECT_EQ(payload, Bytes(size, 0x5C));
  }
}

TEST(UnframeTileInto, RefusesAStreamOfNoFrameLengthForItsFaultWhateverTheBuffer) {
  const Bytes stream = framing_model::frames_of(17, image_of(993));
  // 1500 bytes are one whole frame and 476 bytes of the next.
  const std::span<const std::uint8_t> cut = std::span(stream).first(1500);
  // None of these sizes may change the answer: the broken stream is reported ahead of a buffer
  // that does not fit. Unlike a fault inside a frame, a bad length leaves the buffer untouched,
  // even for frame 0, which is whole.
  for (const std::size_t size : {0U, 992U, 1984U}) {
    SCOPED_TRACE(size);
    Bytes payload(size, 0x5C);
    const auto read = unframe_tile_into(cut, payload);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(invalid_text(read.error()),
              "frame 1 at byte 1024: the stream ends after 476 of the frame's 1024 bytes");
    EXPECT_EQ(payload, Bytes(size, 0x5C));
  }
}

TEST(UnframeTileInto, RefusesAPayloadBufferOverlappingTheStream) {
  struct Case {
    std::size_t stream_start;
    std::size_t payload_start;
    bool overlaps;
  };
  // A 2048-byte stream and its 1984-byte payload in one 8192-byte buffer.
  constexpr Case cases[] = {
      {0, 2048, false},  // the payload starts where the stream ends
      {0, 2047, true},   // ... or one byte earlier
      {1984, 0, false},  // the stream starts where the payload ends
      {1983, 0, true},   // ... or one byte earlier
      {0, 16, true},     // each payload where its frame was: still refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "stream at " << c.stream_start << ", payload at " << c.payload_start);
    Bytes buffer(8192, 0x5C);
    const Bytes frames = framing_model::frames_of(17, image_of(993));
    std::copy(frames.begin(), frames.end(), buffer.begin() + static_cast<long>(c.stream_start));
    // Taken after the stream has been copied in, so the comparison after a refusal covers the
    // stream as well as the payload's place.
    const Bytes before = buffer;
    const auto read = unframe_tile_into(std::span(buffer).subspan(c.stream_start, 2048),
                                        std::span(buffer).subspan(c.payload_start, 1984));
    if (c.overlaps) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(invalid_text(read.error()), "payload buffer overlaps the frame stream it reads");
      EXPECT_EQ(buffer, before);
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(c.payload_start),
                      buffer.begin() + static_cast<long>(c.payload_start) + 1984),
                padded(image_of(993)));
    }
  }
}

// A reader that refuses a frame still describes the frames before it, and reads on from there.
TEST(FrameStreamReader, AFaultyFrameChangesNothing) {
  // 1985 bytes make three frames, so there are frames before and after the one that is refused.
  const Bytes stream = framing_model::frames_of(17, image_of(1985));
  // A copy of frame 1 with a reserved word set. Its index and tile are right, so the reserved word
  // alone is refused.
  Bytes faulty(stream.begin() + 1024, stream.begin() + 2048);
  set_le32(faulty, 12, 1);
  FrameStreamReader reader;
  // Before the first frame there is no tile to report; the first accepted frame sets it.
  EXPECT_EQ(reader.physical_tile(), std::nullopt);
  ASSERT_TRUE(reader.next(std::span(stream).first<FRAME_SIZE>()).has_value());
  ASSERT_FALSE(reader.next(std::span(faulty).first<FRAME_SIZE>()).has_value());
  EXPECT_EQ(reader.frame_count(), 1U);
  EXPECT_EQ(reader.physical_tile(), 17U);
  // The good frame 1 is accepted in the place of the refused one, which shows that the expected
  // index did not move on.
  ASSERT_TRUE(reader.next(std::span(stream).subspan(1024).first<FRAME_SIZE>()).has_value());
  ASSERT_TRUE(reader.next(std::span(stream).subspan(2048).first<FRAME_SIZE>()).has_value());
  const auto summary = reader.finish(0);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->frame_count, 3U);
}

TEST(FrameFields, DecodesTheHeaderAsStoredLittleEndian) {
  // The trailer stays zero, which a stream reader would refuse. `frame_fields` decodes the header
  // and does not judge the frame.
  Bytes frame(FRAME_SIZE, 0);
  // Sixteen different values, so that a swapped byte or word shows: the first four, 1 2 3 4, read
  // as 0x04030201.
  const std::uint8_t header[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::copy(std::begin(header), std::end(header), frame.begin());
  const zol_driver::FrameFields fields =
      zol_driver::frame_fields(std::span(frame).first<FRAME_SIZE>());
  EXPECT_EQ(fields.index, 0x04030201U);
  EXPECT_EQ(fields.physical_tile, 0x08070605U);
  EXPECT_EQ(fields.flags, 0x0C0B0A09U);
  EXPECT_EQ(fields.reserved, 0x100F0E0DU);
}

TEST(FrameStreamWriter, WritesInPartsTheFramesOfTheWholeImage) {
  struct Case {
    std::size_t image_length;
    std::vector<std::size_t> parts;
  };
  // Each part but the last is a multiple of 992 bytes, as the writer requires: 1984 is two
  // payloads and 3968 is four. The last may have any length above zero.
  const Case cases[] = {
      {1, {1}},
      {1985, {992, 993}},
      {1985, {1984, 1}},
      {2976, {992, 992, 992}},
      {5000, {3968, 1032}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "image of " << c.image_length << " bytes, " << c.parts.size() << " parts");
    const Bytes image = image_of(c.image_length);
    FrameStreamWriter writer(0xABCDEF01);
    Bytes written;
    std::size_t start = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto part = std::span(image).subspan(start, c.parts[i]);
      // `write` wants an output of exactly the frames' size, 1024 bytes for a part of 992. If no
      // size can be given, the empty output makes the write fail and the test stops there.
      Bytes output(zol_driver::framed_size(part.size()).value_or(0));
      // The last part is marked as such, since that puts the final-frame flag on its last frame.
      // The frame index runs on from part to part inside the writer.
      ASSERT_TRUE(writer.write(part, i + 1 == c.parts.size(), output).has_value());
      written.insert(written.end(), output.begin(), output.end());
      start += part.size();
    }
    EXPECT_TRUE(writer.ended());
    EXPECT_EQ(writer.frame_count(), written.size() / FRAME_SIZE);
    // No difference at all from the image framed in one go: the borders between the parts must not
    // show.
    EXPECT_EQ(framing_model::first_difference(written, framing_model::frames_of(0xABCDEF01, image)),
              std::nullopt);
  }
}

TEST(FrameStreamWriter, RefusesWhatCannotContinueTheImageAndChangesNothing) {
  const Bytes image = image_of(2000);
  struct Case {
    const char* name;
    std::size_t part_length;
    bool last;
    std::size_t output_size;
    bool after_end;
    std::string text;
  };
  // In each case one thing is wrong. The 993-byte part, for example, comes with the 2048 bytes its
  // two frames would take, so its length alone can be what is refused.
  const Case cases[] = {
      {"a part before the end that is not whole payloads", 993, false, 2048, false,
       "cannot frame a part of 993 bytes before the image's end: a part that is not the last is a "
       "multiple of 992 bytes"},
      {"an empty last part", 0, true, 0, false, "cannot frame empty tile image"},
      {"an output of the wrong size", 992, false, 2048, false,
       "output of 2048 bytes cannot hold the frames of a 992-byte tile image: they take exactly "
       "1024 bytes"},
      {"a part after the end", 992, false, 1024, true,
       "cannot frame a part after the image's last part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStreamWriter writer(3);
    Bytes first(1024);
    // Starts each case with one accepted frame. Passing `after_end` as the last-part mark ends the
    // image here for the case that goes on to write after the end.
    ASSERT_TRUE(writer.write(std::span(image).first(992), c.after_end, first).has_value());
    Bytes output(c.output_size, 0x5C);
    const auto written = writer.write(std::span(image).subspan(992, c.part_length), c.last, output);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(invalid_text(written.error()), c.text);
    EXPECT_EQ(output, Bytes(c.output_size, 0x5C));
    // The count still stands at the first part's frame and the ended state is as it was, so a
    // refused part leaves the writer where it stood.
    EXPECT_EQ(writer.frame_count(), 1U);
    EXPECT_EQ(writer.ended(), c.after_end);
  }
}

}  // namespace
