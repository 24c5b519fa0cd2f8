// The command's inputs and outputs: files or the standard streams, read and written in large
// blocks, with every failure an Io error naming the step that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <zol_driver/driver_error.hpp>

namespace zol_tile {

using zol_driver::DriverError;

// Installs what the command needs of signals, once, before any output is opened: a temporary
// output file is removed when SIGINT, SIGTERM or SIGHUP ends the process, and writes to a closed
// pipe or past the file size limit fail with an error (EPIPE, EFBIG) instead of ending it.
void prepare_signals();

// A file to read, or the standard input for "-". Closes what it opened.
class Input {
 public:
  [[nodiscard]] static std::expected<Input, DriverError> open(const std::string& path);

  // Reads until `buffer` is full or the input ends; the count read, short only at the end.
  [[nodiscard]] std::expected<std::size_t, DriverError> fill(std::span<std::uint8_t> buffer) const;

  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

 private:
  explicit Input(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}

  int fd_;
  bool owned_;
};

// Where a command's output goes. A regular file, new or old, is written through a temporary file
// beside it, created exclusively, which replaces it only on `commit`: until then the file is as it
// was, and the temporary is removed by the destructor or when a signal ends the process. A symlink
// is followed, and its target replaced. Anything else (the standard output for "-", a device, a
// FIFO, /dev/stdout and the other descriptors under /dev/fd and /proc) is written in place. A
// process has one temporary at a time: the signal handler knows of one.
class Output {
 public:
  [[nodiscard]] static std::expected<Output, DriverError> open(const std::string& path);

  // Writes all of `bytes`.
  [[nodiscard]] std::expected<void, DriverError> write(std::span<const std::uint8_t> bytes) const;

  // Completes the output: the temporary, synced, replaces the destination.
  [[nodiscard]] std::expected<void, DriverError> commit();

  Output(Output&& other) noexcept;
  Output& operator=(Output&&) = delete;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

 private:
  Output() = default;

  int fd_ = -1;
  bool owned_ = false;
  int directory_ = -1;     // for a temporary: the destination's directory, open
  std::string temporary_;  // ... its name there, until committed or removed
  std::string name_;       // ... and the destination's name there
};

// Writes text to the standard output in large blocks.
class TextOutput {
 public:
  explicit TextOutput(Output output) : output_(std::move(output)) {}

  // Appends `text`, writing out what is held once it is large.
  [[nodiscard]] std::expected<void, DriverError> add(std::string_view text);

  // Writes out what is held.
  [[nodiscard]] std::expected<void, DriverError> flush();

 private:
  Output output_;
  std::string held_;
};

}  // namespace zol_tile
