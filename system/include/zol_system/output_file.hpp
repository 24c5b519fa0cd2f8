// An output file that is never seen half-written and never replaces what it should not.
//
// A path that names a regular file, or nothing yet, is replaced whole: the output goes to a
// temporary file beside what the path finally names (symbolic links followed, the links left as
// they are), created exclusively and never through a link, which `commit` syncs and renames over
// it. Until then the old file is as it was; the temporary is removed on every failure, when the
// `OutputFile` goes uncommitted, and when a signal ends the process (see
// `remove_temporary_on_signals`). Concurrent writers each leave a whole file, the last rename
// winning. Anything else is written in place, nothing created or truncated: a device, a FIFO, a
// terminal, and the descriptors under /dev/fd and /proc (/dev/stdout), which are written through
// the descriptor itself, so that a log opened for appending is appended to.
//
// The rights are those cp gives a file it writes. A file the process may not write is refused
// ("Permission denied"), however the folder's rights would let it be replaced. A replaced file
// keeps its mode, and its owner and group where the process may give them (a group it cannot keep
// leaves the group no more rights than the others); a new file gets 0666 under the umask.
//
//   auto file = zol_system::OutputFile::open(path);
//   if (!file) return file.error();                 // e.g. {"create temporary output", EACCES}
//   if (auto wrote = file->write(text); !wrote) return wrote.error();
//   if (auto kept = file->commit(); !kept) return kept.error();
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <zol_system/descriptor.hpp>
#include <zol_text/quoted.hpp>

namespace zol_system {

// A step of the system layer that failed: what it was doing, for the person who reads the error,
// and the OS's error number.
struct [[nodiscard]] SystemError {
  zol_text::StaticText operation;  // e.g. "open output", "write output", "replace output"
  int number;                      // an errno value, e.g. ENOSPC
};

class OutputFile {
 public:
  // Opens what `path` names for writing, as above. The operations a failure names: "open
  // output", "inspect output", "follow output symlink", "open output directory" and "create
  // temporary output". A directory is refused (EISDIR), and so is the empty path (ENOENT), and a
  // file the process may not write ("open output", EACCES). The descriptors it opens are never
  // those of the standard streams, even when one is closed.
  [[nodiscard]] static std::expected<OutputFile, SystemError> open(std::string_view path);

  // Writes to `fd`, which stays open and is not this file's to close: the standard output.
  [[nodiscard]] static OutputFile borrowing(int fd) noexcept;

  // Writes all of `bytes` ("write output").
  [[nodiscard]] std::expected<void, SystemError> write(std::string_view bytes) const;
  [[nodiscard]] std::expected<void, SystemError> write(std::span<const std::uint8_t> bytes) const {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Completes the output. A temporary is synced ("sync output"), closed ("close output") and
  // renamed over its target ("replace output"); a file written in place is closed, unless
  // borrowed. On a failure the temporary stays until this goes, and the old file is as it was.
  [[nodiscard]] std::expected<void, SystemError> commit();

  // The descriptor written to.
  [[nodiscard]] int descriptor() const noexcept { return fd_; }
  // True when the output goes to a temporary that `commit` renames over its target.
  [[nodiscard]] bool replacing() const noexcept { return !temporary_.empty(); }

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary of an output not committed.
  ~OutputFile();

 private:
  OutputFile() = default;

  int fd_ = -1;          // what is written to: owned_'s, or a borrowed one
  Descriptor owned_;     // the temporary, or what is written in place, when this opened it
  Descriptor directory_;  // for a temporary: the target's directory
  std::string temporary_;  // ... the temporary's name in it, until renamed or removed
  std::string target_;     // ... and the target's name in it
  bool registered_ = false;  // the temporary is the one a signal removes
};

// Installs, for each of the ending signals (zol_system::ending_signals) still at its default
// action, a handler that removes the temporary of the `OutputFile` being written, if any, and
// then ends the process by that signal, as the default action would. A signal ignored from the
// start stays ignored, as under nohup or in a background job, and a handler already there (a
// sanitizer's, a profiler's) stays. For a program that handles these signals no other way; the
// handler knows of one temporary at a time, the first of those open.
void remove_temporary_on_signals() noexcept;

}  // namespace zol_system
