/*
 * Turns descriptor reads and output writes into calls that return a DriverError holding the failed
 * step and the system's error number. Input reads through one descriptor, its own or the standard
 * input's; Output hands bytes to an OutputFile and has to be committed by its user; TextOutput
 * gathers text in a string and passes it on to an Output a block at a time. prepare_signals
 * belongs before the first output, so that a write to a closed pipe comes back as an error.
 */
#include "files.hpp"

#include <zol_platform/errors.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace zol_tile {
namespace {

using zol_platform::OsError;

// The default argument is evaluated at each call, so errno must still be that of the failed system
// call: nothing that may change it can come in between.
std::unexpected<DriverError> os_failure(zol_text::StaticText operation, int number = errno) {
  return std::unexpected(DriverError::io(operation, OsError(number)));
}

std::unexpected<DriverError> os_failure(const zol_system::SystemError& error) {
  return os_failure(error.operation, error.number);
}

}  // namespace

void prepare_signals() {
  zol_system::remove_temporary_on_signals();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::expected<Input, DriverError> Input::open(const std::string& path) {
  if (path == "-") {
    return Input(STDIN_FILENO);
  }
  zol_system::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    return os_failure("open input");
  }
  return Input(std::move(file));
}

std::expected<std::size_t, DriverError> Input::fill(std::span<std::uint8_t> buffer) const {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_failure("read input");
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::expected<std::size_t, DriverError> Input::read_some(std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return os_failure("read input");
    }
  }
}

std::expected<Output, DriverError> Output::open(const std::string& path) {
  if (path == "-") {
    return standard();
  }
  auto file = zol_system::OutputFile::open(path);
  if (!file) {
    return os_failure(file.error());
  }
  return Output(std::move(*file));
}

Output Output::standard() noexcept { return Output(zol_system::OutputFile::borrowing(STDOUT_FILENO)); }

std::expected<void, DriverError> Output::write(std::span<const std::uint8_t> bytes) const {
  if (auto wrote = file_.write(bytes); !wrote) {
    return os_failure(wrote.error());
  }
  return {};
}

std::expected<void, DriverError> Output::commit() {
  if (auto kept = file_.commit(); !kept) {
    return os_failure(kept.error());
  }
  return {};
}

bool Output::writes_into(const Input& input) const noexcept {
  struct stat written {};
  struct stat read {};
  // Device and inode together identify a file. Only a regular file counts, since one terminal or
  // device may rightly be both ends; an fstat that fails answers false.
  return !file_.replacing() && ::fstat(file_.descriptor(), &written) == 0 &&
         S_ISREG(written.st_mode) && ::fstat(input.descriptor(), &read) == 0 &&
         written.st_dev == read.st_dev && written.st_ino == read.st_ino;
}

std::expected<void, DriverError> TextOutput::add(std::string_view text) {
  constexpr std::size_t BLOCK = std::size_t{64} << 10;
  // The held text can pass BLOCK by the length of the last `text`. Nothing writes it out on
  // destruction, so the user has to end with flush().
  held_ += text;
  if (held_.size() < BLOCK) {
    return {};
  }
  return flush();
}

std::expected<void, DriverError> TextOutput::flush() {
  auto wrote =
      output_.write(std::span(reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size()));
  // Cleared even when the write failed, so a later flush does not send the same text again.
  held_.clear();
  return wrote;
}

}  // namespace zol_tile
