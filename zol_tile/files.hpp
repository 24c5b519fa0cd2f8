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
#include <zol_system/descriptor.hpp>
#include <zol_system/output_file.hpp>

namespace zol_tile {

using zol_driver::DriverError;

// Installs what the command needs of signals, once, before any output is opened: a temporary
// output file is removed when any signal ends the process (zol_system::remove_temporary_on_signals),
// and writes to a closed pipe or past the file size limit fail with an error (EPIPE, EFBIG)
// instead of ending it.
void prepare_signals();

// A file to read, or the standard input for "-". Closes what it opened.
class Input {
 public:
  [[nodiscard]] static std::expected<Input, DriverError> open(const std::string& path);

  // Reads until `buffer` is full or the input ends; the count read, short only at the end.
  [[nodiscard]] std::expected<std::size_t, DriverError> fill(std::span<std::uint8_t> buffer) const;

  // Reads what has come, at most `buffer`'s size, waiting only while nothing has; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, DriverError> read_some(
      std::span<std::uint8_t> buffer) const;

  // The descriptor read.
  [[nodiscard]] int descriptor() const noexcept { return fd_; }

 private:
  explicit Input(int fd) noexcept : fd_(fd) {}
  explicit Input(zol_system::Descriptor owned) noexcept
      : fd_(owned.get()), owned_(std::move(owned)) {}

  int fd_;
  zol_system::Descriptor owned_;
};

// Where a command's output goes: the standard output for "-", or a `zol_system::OutputFile`,
// which replaces a regular file only on `commit` and writes anything else in place.
class Output {
 public:
  [[nodiscard]] static std::expected<Output, DriverError> open(const std::string& path);
  // The standard output.
  [[nodiscard]] static Output standard() noexcept;

  // Writes all of `bytes`.
  [[nodiscard]] std::expected<void, DriverError> write(std::span<const std::uint8_t> bytes) const;

  // Completes the output: a temporary, synced, replaces the destination.
  [[nodiscard]] std::expected<void, DriverError> commit();

  // True when this output is written in place into the regular file that `input` reads (as
  // `-o - >> IMAGE` would have it): the command would read back what it writes, without end. A
  // file replaced through a temporary is no such file: the input is the old one.
  [[nodiscard]] bool writes_into(const Input& input) const noexcept;

 private:
  explicit Output(zol_system::OutputFile file) noexcept : file_(std::move(file)) {}

  zol_system::OutputFile file_;
};

// Writes text to the standard output in large blocks.
class TextOutput {
 public:
  TextOutput() : output_(Output::standard()) {}

  // Appends `text`, writing out what is held once it is large.
  [[nodiscard]] std::expected<void, DriverError> add(std::string_view text);

  // Writes out what is held.
  [[nodiscard]] std::expected<void, DriverError> flush();

 private:
  Output output_;
  std::string held_;
};

}  // namespace zol_tile
