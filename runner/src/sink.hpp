// Where the runner's output goes, and whether it all got there. A `Sink` writes to a file
// descriptor with write(2), so that the OS's reason for a failure is known, or to a stream (tests
// inject one). It keeps the first failure and writes nothing after it: a report never goes on past
// a gap, and the run's end can say what could not be written and why.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>

#include <zol_system/write_all.hpp>

namespace zol_runner::detail {

class CrashOutput;

// The runner's writes go out whole through the system layer's `write_all`.
using zol_system::write_all;

// Where refusals and failed writes go, a line at a time: a stream (tests inject one), or standard
// error. For standard error, a line gathers here and goes out whole, with write(2), at `flush`; the
// buffer is made at the first write. So a run that has nothing to say there sets up no stream: the
// standard streams, and the locale each stream needs, would cost a short run's start a tenth of
// its time. A copy starts with nothing gathered.
class ErrorStream {
 public:
  ErrorStream() noexcept = default;  // standard error
  ErrorStream(std::ostream& stream) noexcept : stream_(&stream) {}  // NOLINT: implicit
  ErrorStream(const ErrorStream& other) noexcept : stream_(other.stream_) {}
  ErrorStream& operator=(const ErrorStream& other) noexcept {
    if (this != &other) {
      stream_ = other.stream_;
      gathered_.reset();
    }
    return *this;
  }
  ErrorStream(ErrorStream&&) noexcept = default;
  ErrorStream& operator=(ErrorStream&&) noexcept = default;
  ~ErrorStream() = default;

  template <class T>
  ErrorStream& operator<<(const T& value) {
    text() << value;
    return *this;
  }
  // Sends what was written since the last flush.
  void flush();

 private:
  std::ostream& text();

  std::ostream* stream_ = nullptr;               // null: standard error
  std::optional<std::ostringstream> gathered_;  // for standard error, once written to
};

class Sink {
 public:
  // Writes to `fd`; `name` says where that is in a failure's line ("standard output"). What C's
  // stdout holds is flushed before each write to standard output, so that the runner's lines and a
  // check's own output keep their order (std::cout, in step with C's stdout, holds nothing).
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
  void report_failure(ErrorStream& err, std::string_view program, std::string_view what) const;

 private:
  int fd_ = -1;
  std::ostream* stream_ = nullptr;
  std::string_view name_;
  bool failed_ = false;
  int error_ = 0;  // the errno of the first failure, for a file descriptor
  CrashOutput* crash_output_ = nullptr;
};

}  // namespace zol_runner::detail
