// Where the runner's output goes, and whether it all got there. A `Sink` writes to a file
// descriptor with write(2), so that the OS's reason for a failure is known, or to a stream (tests
// inject one). It keeps the first failure and writes nothing after it: a report never goes on past
// a gap, and the run's end can say what could not be written and why.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace zol_runner::detail {

class CrashOutput;

// Writes all of `text` to `fd`, going on after a partial write or an interruption (EINTR).
// Returns 0, or the errno of the failure. Calls `before()` before each write(2) and `after(done)`,
// with how many bytes are out, after it. Async-signal-safe when they are.
template <class Before, class After>
[[nodiscard]] int write_all(int fd, std::string_view text, Before before, After after) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    before();
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    const int error = errno;
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    }
    after(done);
    if (written < 0 && error == EINTR) {
      continue;
    }
    if (written < 0) {
      return error;
    }
    if (written == 0) {
      return EIO;  // nothing taken and no reason given: trying again would only spin
    }
  }
  return 0;
}

// `write_all` with nothing before or after each write(2).
[[nodiscard]] inline int write_all(int fd, std::string_view text) noexcept {
  return write_all(
      fd, text, [] {}, [](std::size_t) {});
}

class Sink {
 public:
  // Writes to `fd`; `name` says where that is in a failure's line ("standard output"). What
  // std::cout and C's stdout hold is flushed before each write to standard output, so that the
  // runner's lines and a check's own output keep their order.
  Sink(int fd, std::string_view name) noexcept;
  // Writes to `out`, which says nothing of why it failed.
  Sink(std::ostream& out, std::string_view name = "its stream") noexcept;  // NOLINT: implicit

  // Writes `text` whole, unless an earlier write failed. False when it did not all go out.
  bool write(std::string_view text);

  // Writes through `output` from now on, so that a crash can finish a write in progress. Only
  // for a sink that writes to a file descriptor, that descriptor being `output`'s.
  void publish_to(CrashOutput* output) noexcept { crash_output_ = output; }

  // True once a write failed.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // The file descriptor written to, if any.
  [[nodiscard]] std::optional<int> descriptor() const noexcept;

  // "PROGRAM: cannot write WHAT to NAME: REASON", one line on `err`, when a write failed; REASON is
  // the OS's (strerror) for a file descriptor.
  void report_failure(std::ostream& err, std::string_view program, std::string_view what) const;

 private:
  int fd_ = -1;
  std::ostream* stream_ = nullptr;
  std::string_view name_;
  bool failed_ = false;
  int error_ = 0;  // the errno of the first failure, for a file descriptor
  CrashOutput* crash_output_ = nullptr;
};

}  // namespace zol_runner::detail
