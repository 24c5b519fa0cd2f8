// zol-tile frame, inspect and unframe: tile images to frames and back, in constant memory.
#include <zol_driver/frame_reader.hpp>
#include <zol_driver/frame_writer.hpp>
#include <zol_driver/framing.hpp>
#include <zol_text/escape.hpp>
#include <zol_text/quoted.hpp>
#include <zol_text/text_buffer.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "files.hpp"

namespace zol_tile {
namespace {

using zol_driver::FRAME_PAYLOAD_SIZE;
using zol_driver::FRAME_SIZE;
using zol_driver::FrameFault;
using zol_driver::FrameStreamReader;
using zol_text::Quoted;

// Frames read or written at a time: 64 KiB a system call. A block is read, framed (or checked and
// copied) and written while it, its frames and the pages the kernel copies it from and to all stay
// in one core's second-level cache (512 KiB here); with 256 frames a block they did not, and
// framing a 512 MiB image on tmpfs took three times the processor time in the command itself
// (107 ms against 36 ms), for a tenth of the whole.
constexpr std::size_t FRAMES_PER_BLOCK = 64;

constexpr std::string_view FRAME_HELP =
    R"(Usage: zol-tile frame --tile N IMAGE -o FRAMES

Cuts the tile image in the file IMAGE into 1024-byte frames addressed to physical tile N (0 to
4294967295, in decimal or as 0x and hexadecimal digits) and writes them to FRAMES. "-" reads the
standard input or writes the standard output.

The image is read and framed a block at a time, in constant memory whatever its size. A regular
file FRAMES (or the file a symlink FRAMES leads to) is replaced only once every frame is written:
the frames go to a new temporary file beside it, which is removed if anything fails or a signal
ends the command. It keeps the old file's mode, and a file you may not write is refused, as cp
has it. Anything else (a device, a FIFO, /dev/stdout) is written in place, but never into IMAGE
itself.

Exit status: 0 when the frames are written; 1 when the image is empty; 2 when the command line is
wrong or reading or writing fails.
)";

constexpr std::string_view INSPECT_HELP =
    R"(Usage: zol-tile inspect [--frames] [--json] FRAMES

Checks that the file FRAMES ("-": the standard input) is the frames of one tile image and
summarises it: the tile, the number of frames and the payload bytes they carry (the image and
the zeros that pad its last frame). For a malformed stream, says what is wrong at the first fault,
by frame and byte offset, and how many well-formed frames come before it.

  --frames  also write a line per frame: its position and its header fields
  --json    write JSON instead, one object per line: with --frames one per frame, then the
            summary, {"well_formed", "tile", "frames", "payload_bytes"} and, for a malformed
            stream, "fault": {"frame", "offset", "text"}

Exit status, as for cmp: 0 when the stream is well-formed; 1 when it is not; 2 when the command
line is wrong or reading or writing fails.
)";

constexpr std::string_view UNFRAME_HELP =
    R"(Usage: zol-tile unframe FRAMES -o IMAGE

Checks the frame stream in the file FRAMES and writes the payload its frames carry to IMAGE: the
image, followed by the zeros that pad its last frame (the frames do not record the image's exact
length). "-" reads the standard input or writes the standard output.

Reads a block at a time, in constant memory. A regular file IMAGE is replaced only once the whole
stream is found well-formed and its payload written; see zol-tile frame --help. Written in place
(to the standard output, a device or a FIFO), the payload of the frames before a fault is already
out when the fault is found.

Exit status: 0 when the payload is written; 1 when the stream is malformed; 2 when the command
line is wrong or reading or writing fails.
)";

// The flag beside each name says whether the option takes a value; parse_arguments refuses any
// option that is not in the table it is given, apart from the help options.
constexpr OptionRow FRAME_OPTIONS[] = {{"--tile", true}, {"-o", true}};
constexpr OptionRow UNFRAME_OPTIONS[] = {{"-o", true}};
constexpr OptionRow INSPECT_OPTIONS[] = {{"--frames", false}, {"--json", false}};

// A parsed command line with its one operand, or the exit status to end with.
struct Invocation {
  Arguments arguments;
  std::string operand;
  std::string output;  // -o, when the command takes it
};

// Parses and checks what the subcommands share. The error arm is an exit status whose message or
// help is already out, so the caller returns it as it is; after --help it is what print()
// returned, which is SUCCESS if the help was written.
std::expected<Invocation, int> invocation(std::string_view command,
                                          std::span<char* const> arguments,
                                          std::span<const OptionRow> options, bool takes_output,
                                          std::string_view help) {
  auto parsed = parse_arguments(arguments, options);
  if (!parsed) {
    complain(command, parsed.error(), "; zol-tile ", command, " --help describes it");
    return std::unexpected(TROUBLE);
  }
  // Help comes before the operand count and -o are checked, so that "zol-tile frame --help" works
  // with neither.
  if (parsed->help) {
    return std::unexpected(print(command, help));
  }
  if (parsed->operands.size() != 1) {
    complain(command, "expected one input file, got ", parsed->operands.size(), "; zol-tile ",
             command, " --help describes it");
    return std::unexpected(TROUBLE);
  }
  Invocation result{.arguments = std::move(*parsed), .operand = {}, .output = {}};
  // Read from `result`, not from `parsed`, whose contents the line above moved away.
  result.operand = result.arguments.operands.front();
  if (takes_output) {
    // An -o that is missing is told apart from one given as empty: only the first has no value
    // here.
    const std::optional<std::string> output = result.arguments.value("-o");
    if (!output) {
      complain(command, R"(no output file: give one with -o FILE ("-" for the standard output))");
      return std::unexpected(TROUBLE);
    }
    result.output = *output;
  }
  return result;
}

// Refuses, as cat does, an output written into the file that is the input; the exit status.
int same_file(std::string_view command, std::string_view input) {
  complain(command, Quoted{input}, ": input file is output file");
  return TROUBLE;
}

// The input and the output of a subcommand that writes a file.
struct Files {
  Input input;
  Output output;
};

// Opens them, or says why it could not and gives the exit status.
std::expected<Files, int> open_files(std::string_view command, const Invocation& call) {
  // The input is opened first, so an IMAGE or FRAMES that cannot be opened ends the command before
  // the output is touched.
  auto input = Input::open(call.operand);
  if (!input) {
    return std::unexpected(trouble(command, call.operand, input.error()));
  }
  auto output = Output::open(call.output);
  if (!output) {
    return std::unexpected(trouble(command, call.output, output.error()));
  }
  // Needs both descriptors open, as it compares the files behind them, not their names: two paths
  // to one file are caught too.
  if (output->writes_into(*input)) {
    return std::unexpected(same_file(command, call.operand));
  }
  return Files{.input = std::move(*input), .output = std::move(*output)};
}

// Completes the output; the exit status.
int commit(std::string_view command, const Invocation& call, Output& output) {
  // Called once all the data is written. A command that returns earlier skips it, and a regular
  // destination then keeps its old contents.
  if (auto committed = output.commit(); !committed) {
    return trouble(command, call.output, committed.error());
  }
  return SUCCESS;
}

// A frame stream read a block of whole frames at a time.
class FrameSource {
 public:
  explicit FrameSource(Input input)
      : input_(std::move(input)), block_(FRAMES_PER_BLOCK * FRAME_SIZE) {}

  // The next whole frames; none at the end of the stream.
  std::expected<std::span<const std::uint8_t>, DriverError> next() {
    // Once the end was seen the input is not read again: a terminal could wait for more, and
    // another fill would overwrite trailing_ before the caller has asked for it.
    if (ended_) {
      return std::span<const std::uint8_t>();
    }
    // fill, not read_some: a pipe may hand over any number of bytes at a time, and a short read in
    // mid-stream would be taken below for the end.
    auto got = input_.fill(block_);
    if (!got) {
      return std::unexpected(std::move(got).error());
    }
    // A full block leaves the end open. If the stream stops exactly there, the next call gets 0
    // bytes, sets ended_ and returns an empty span.
    ended_ = *got < block_.size();
    // A full block is a multiple of FRAME_SIZE, so only the last one can leave a remainder. With
    // 1024-byte frames, a last read of 1500 bytes gives one frame and trailing_ 476; a last read
    // of 100 gives no frame and trailing_ 100.
    trailing_ = *got % FRAME_SIZE;
    // The span points into block_, which the next call refills: use its frames before calling
    // next() again.
    return std::span<const std::uint8_t>(block_).first(*got - trailing_);
  }

  // The bytes after the last whole frame, once the end was reached.
  [[nodiscard]] std::size_t trailing() const { return trailing_; }

 private:
  Input input_;
  std::vector<std::uint8_t> block_;
  bool ended_ = false;
  std::size_t trailing_ = 0;
};

// Frame number `frame` of the block, counted from 0, as a span of fixed size. The caller keeps
// `frame` below block.size() / FRAME_SIZE; nothing here checks it.
std::span<const std::uint8_t, FRAME_SIZE> frame_in(std::span<const std::uint8_t> block,
                                                   std::size_t frame) {
  return block.subspan(frame * FRAME_SIZE).first<FRAME_SIZE>();
}

// Only a count of 1 goes without the "s": "1 frame", but "0 frames" and "2 frames".
std::string counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// `frame` is the position in the whole stream, not in the block, so the offset is too: frame 3
// starts at byte 3072. It is printed beside the index the header claims, so the two can be
// compared. Flags and reserved are decimal in JSON, which has no hexadecimal numbers, and
// hexadecimal in text.
std::string frame_line(const zol_driver::FrameFields& fields, std::uint64_t frame, bool json) {
  const std::string offset = std::to_string(frame * FRAME_SIZE);
  if (json) {
    return "{\"frame\":" + std::to_string(frame) + ",\"offset\":" + offset +
           ",\"index\":" + std::to_string(fields.index) +
           ",\"tile\":" + std::to_string(fields.physical_tile) +
           ",\"flags\":" + std::to_string(fields.flags) +
           ",\"reserved\":" + std::to_string(fields.reserved) + "}\n";
  }
  return "frame " + std::to_string(frame) + " at byte " + offset + ": index " +
         std::to_string(fields.index) + ", tile " + std::to_string(fields.physical_tile) +
         ", flags " + hex32(fields.flags) + ", reserved " + hex32(fields.reserved) + "\n";
}

// The summary of a stream of which `frames` frames of tile `tile` are well-formed, and the fault
// after them, if any.
std::string summary(std::optional<std::uint32_t> tile, std::uint64_t frames,
                    const std::optional<FrameFault>& fault, bool json) {
  // Whole payloads are counted, so the zeros that pad the last frame are included.
  const std::uint64_t payload = frames * FRAME_PAYLOAD_SIZE;
  if (json) {
    std::string line = std::string("{\"well_formed\":") + (fault ? "false" : "true") +
                       ",\"tile\":" + (tile ? std::to_string(*tile) : "null") +
                       ",\"frames\":" + std::to_string(frames) +
                       ",\"payload_bytes\":" + std::to_string(payload);
    // The fault's own wording goes through the JSON writer, so that any quotes or control
    // characters in it cannot break the one-line object. No quotes are added around escaped.bytes
    // here.
    if (fault) {
      std::ostringstream text;
      text << *fault;
      zol_text::TextBuffer escaped;
      zol_text::write_json_string(escaped, text.view());
      line += R"(,"fault":{"frame":)" + std::to_string(fault->frame) +
              ",\"offset\":" + std::to_string(fault->offset) + ",\"text\":" + escaped.bytes + "}";
    }
    return line + "}\n";
  }
  std::ostringstream lines;
  if (!tile) {
    lines << "no well-formed frame before the fault\n";
  } else if (!fault) {
    lines << "tile " << *tile << ", " << counted(frames, "frame") << ", "
          << counted(payload, "payload byte") << '\n';
  } else {
    lines << "tile " << *tile << ", " << counted(frames, "well-formed frame") << " ("
          << counted(payload, "payload byte") << ") before the fault\n";
  }
  if (fault) {
    lines << "fault: " << *fault << '\n';
  }
  return std::move(lines).str();
}

// Reading or writing failed while a stream was checked: which of the two, and how.
struct CheckTrouble {
  // Decides which name the message bears: the operand's when reading failed, "-" when writing did.
  bool reading;
  DriverError error;
};

// Checks the stream from `source` through `reader` up to its first fault, with a line per frame on
// `frame_lines` when there is one; the fault, if any.
std::expected<std::optional<FrameFault>, CheckTrouble> check_stream(FrameSource& source,
                                                                    FrameStreamReader& reader,
                                                                    TextOutput* frame_lines,
                                                                    bool json) {
  // Takes blocks until the source has no whole frame left, then lets reader.finish judge the end.
  // A fault is a result, not an error: the error arm is kept for reading and writing that failed,
  // which end with another exit status.
  for (;;) {
    auto block = source.next();
    if (!block) {
      return std::unexpected(CheckTrouble{.reading = true, .error = std::move(block).error()});
    }
    if (block->empty()) {
      // Bytes short of a whole frame never pass through reader.next, so finish is told how many
      // there were. trailing() is final only now that next() has returned an empty block.
      auto finished = reader.finish(source.trailing());
      return finished ? std::nullopt : std::optional<FrameFault>(std::move(finished).error());
    }
    // Taken before the loop, as the reader's count moves on with each frame checked. In the second
    // full block it is 64, so that block's frame 2 is listed as frame 66.
    const std::uint64_t first = reader.frame_count();
    for (std::size_t frame = 0; frame < block->size() / FRAME_SIZE; ++frame) {
      // Written before the frame is checked, so the frame that turns out faulty still has its
      // line, the last one before the summary.
      if (frame_lines != nullptr) {
        const auto fields = zol_driver::frame_fields(frame_in(*block, frame));
        if (auto wrote = frame_lines->add(frame_line(fields, first + frame, json)); !wrote) {
          return std::unexpected(CheckTrouble{.reading = false, .error = std::move(wrote).error()});
        }
      }
      if (auto checked = reader.next(frame_in(*block, frame)); !checked) {
        // Returned without std::unexpected: the fault fills the optional in the value arm.
        return std::move(checked).error();
      }
    }
  }
}

}  // namespace

// Cuts the image a block at a time, carrying one byte from each round to the next to learn whether
// more follows. Every early return skips commit.
int frame_command(std::span<char* const> arguments) {
  auto call = invocation("frame", arguments, FRAME_OPTIONS, true, FRAME_HELP);
  if (!call) {
    return call.error();
  }
  const std::optional<std::string> tile_text = call->arguments.value("--tile");
  if (!tile_text) {
    complain("frame", "no tile: give its number with --tile N");
    return TROUBLE;
  }
  // The number is checked before any file is opened, so a mistyped --tile leaves the output
  // untouched.
  const auto tile = parse_u32(*tile_text);
  if (!tile) {
    complain("frame", "--tile ", tile.error());
    return TROUBLE;
  }
  auto files = open_files("frame", *call);
  if (!files) {
    return files.error();
  }
  // One byte more than a block's payloads: a block is known not to be the last when a byte
  // follows it.
  std::vector<std::uint8_t> image(FRAMES_PER_BLOCK * FRAME_PAYLOAD_SIZE + 1);
  std::vector<std::uint8_t> frames(FRAMES_PER_BLOCK * FRAME_SIZE);
  zol_driver::FrameStreamWriter writer(*tile);
  std::size_t held = 0;
  for (bool last = false; !last;) {
    // Fills up behind the carried byte: `held` is 0 in the first round and 1 in the later ones.
    auto got = files->input.fill(std::span(image).subspan(held));
    if (!got) {
      return trouble("frame", call->operand, got.error());
    }
    held += *got;
    // A buffer that is not full means that the image has ended. An image of exactly 64 payloads
    // leaves the extra byte unfilled, so its first block is also its last; one byte more fills the
    // buffer, and the second round gets 0 bytes and frames the carried one alone.
    last = held < image.size();
    // Every part but the last is a whole 64 payloads, so padding can only be needed in the image's
    // final frame.
    const std::size_t part = last ? held : held - 1;
    // When framed_size gives no value the span is empty, and it is left to writer.write to accept
    // or refuse the part.
    const std::span<std::uint8_t> framed =
        std::span(frames).first(zol_driver::framed_size(part).value_or(0));
    // What the writer turns down is the image's fault, hence REFUSED. An empty image gets this
    // far, with `part` 0 and `last` true.
    if (auto written = writer.write(std::span(image).first(part), last, framed); !written) {
      return trouble("frame", call->operand, written.error(), REFUSED);
    }
    if (auto wrote = files->output.write(framed); !wrote) {
      return trouble("frame", call->output, wrote.error());
    }
    // Carries the extra byte over, which was read but not framed. After the last part the copy has
    // no use but stays in bounds, because `part` is then `held`, which is below image.size().
    image.front() = image[part];
    held = 1;
  }
  return commit("frame", *call, files->output);
}

// Checks and copies a block of frames, then writes their payloads with one call. Only a stream
// that reader.finish accepts as well gets to commit.
int unframe_command(std::span<char* const> arguments) {
  auto call = invocation("unframe", arguments, UNFRAME_OPTIONS, true, UNFRAME_HELP);
  if (!call) {
    return call.error();
  }
  auto files = open_files("unframe", *call);
  if (!files) {
    return files.error();
  }
  FrameSource source(std::move(files->input));
  FrameStreamReader reader;
  std::vector<std::uint8_t> payload(FRAMES_PER_BLOCK * FRAME_PAYLOAD_SIZE);
  for (;;) {
    auto block = source.next();
    if (!block) {
      return trouble("unframe", call->operand, block.error());
    }
    if (block->empty()) {
      break;
    }
    const std::size_t count = block->size() / FRAME_SIZE;
    for (std::size_t frame = 0; frame < count; ++frame) {
      // Each frame goes through the reader in stream order, and before its payload is copied.
      const auto checked = reader.next(frame_in(*block, frame));
      if (!checked) {
        return trouble("unframe", call->operand, to_driver_error(checked.error()), REFUSED);
      }
      const auto carried = zol_driver::frame_payload(frame_in(*block, frame));
      // Payloads are packed without the headers: frame 2 of a block lands at twice
      // FRAME_PAYLOAD_SIZE, right after frame 1.
      std::memcpy(payload.data() + frame * FRAME_PAYLOAD_SIZE, carried.data(), carried.size());
    }
    // The last block may hold fewer than 64 frames; the rest of the buffer still has the payloads
    // of the block before and must stay out.
    if (auto wrote = files->output.write(std::span(payload).first(count * FRAME_PAYLOAD_SIZE));
        !wrote) {
      return trouble("unframe", call->output, wrote.error());
    }
  }
  // Has to come before commit: leftover bytes at the end are known only here, and a fault must
  // keep the destination from being replaced.
  if (auto finished = reader.finish(source.trailing()); !finished) {
    return trouble("unframe", call->operand, to_driver_error(finished.error()), REFUSED);
  }
  return commit("unframe", *call, files->output);
}

int inspect_command(std::span<char* const> arguments) {
  auto call = invocation("inspect", arguments, INSPECT_OPTIONS, false, INSPECT_HELP);
  if (!call) {
    return call.error();
  }
  const bool each_frame = call->arguments.has("--frames");
  const bool json = call->arguments.has("--json");
  auto input = Input::open(call->operand);
  if (!input) {
    return trouble("inspect", call->operand, input.error());
  }
  // The report goes to the standard output, so "inspect FRAMES >> FRAMES" would otherwise read its
  // own lines back as frames.
  if (Output::standard().writes_into(*input)) {
    return same_file("inspect", call->operand);
  }
  FrameSource source(std::move(*input));
  FrameStreamReader reader;
  TextOutput out;
  // A null pointer turns the lines per frame off; the check itself is the same.
  const auto checked = check_stream(source, reader, each_frame ? &out : nullptr, json);
  if (!checked) {
    return trouble("inspect", checked.error().reading ? call->operand : "-", checked.error().error);
  }
  const std::optional<FrameFault>& fault = *checked;
  // Frames count from 0, so the faulty frame's number is also the number of good ones before it: a
  // fault in frame 3 leaves frames 0, 1 and 2.
  const std::uint64_t well_formed = fault ? fault->frame : reader.frame_count();
  // With no good frame there is no tile to report, whatever the reader may hold: the summary then
  // says null, or that no well-formed frame came.
  const std::optional<std::uint32_t> tile = well_formed > 0 ? reader.physical_tile() : std::nullopt;
  // Goes through the same buffer as the lines per frame, so it comes out after them.
  if (auto wrote = out.add(summary(tile, well_formed, fault, json)); !wrote) {
    return trouble("inspect", "-", wrote.error());
  }
  // Comes before the verdict: a report that could not be written ends with the status of a failed
  // write, even if the stream was malformed.
  if (auto flushed = out.flush(); !flushed) {
    return trouble("inspect", "-", flushed.error());
  }
  return fault ? REFUSED : SUCCESS;
}

}  // namespace zol_tile
