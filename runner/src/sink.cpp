#include "sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <zol_text/write.hpp>

#include "crash_output.hpp"

namespace zol_runner::detail {

std::ostream& ErrorStream::text() {
  if (stream_ != nullptr) {
    return *stream_;
  }
  if (!gathered_) {
    gathered_.emplace();
  }
  return *gathered_;
}

void ErrorStream::flush() {
  if (stream_ != nullptr) {
    stream_->flush();
    return;
  }
  if (gathered_ && !gathered_->view().empty()) {
    // Nowhere is left to say that standard error failed.
    (void)write_all(STDERR_FILENO, gathered_->view());
    gathered_->str({});
  }
}

Sink::Sink(int fd, std::string_view name) noexcept : fd_(fd), name_(name) {
  // A closed descriptor fails at once: a file opened later (by a check) may take its number, and
  // the report must not go into that file.
  if (::fcntl(fd, F_GETFD) == -1) {
    failed_ = true;
    error_ = errno;
  }
}

Sink::Sink(std::ostream& out, std::string_view name) noexcept : stream_(&out), name_(name) {}

bool Sink::write(std::string_view text) {
  if (failed_) {
    return false;
  }
  if (stream_ != nullptr) {
    zol_text::write_raw(*stream_, text);
    stream_->flush();
    failed_ = !*stream_;
    return !failed_;
  }
  if (fd_ == STDOUT_FILENO) {
    std::fflush(stdout);
  }
  error_ = crash_output_ != nullptr ? crash_output_->write(text) : write_all(fd_, text);
  failed_ = error_ != 0;
  return !failed_;
}

std::optional<int> Sink::descriptor() const noexcept {
  if (stream_ != nullptr) {
    return std::nullopt;
  }
  return fd_;
}

void Sink::report_failure(ErrorStream& err, std::string_view program,
                          std::string_view what) const {
  if (!failed_) {
    return;
  }
  err << program << ": cannot write " << what << " to " << name_ << ": "
      << (stream_ != nullptr ? "the stream failed" : std::strerror(error_)) << '\n';
  err.flush();
}

}  // namespace zol_runner::detail
