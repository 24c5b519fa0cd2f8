// Writing a report file (the JUnit report) so that it is never seen half-written and never
// replaces what it should not.
//
// A path that names something other than a regular file (a device, a FIFO, /dev/stdout on a pipe
// or a terminal) is opened as it is and written in place: nothing is created or truncated, and
// /dev/null stays a device. A regular file, or a name that does not exist yet, is replaced
// atomically: the report goes to a temporary file of a unique name in the same directory, created
// exclusively and never through a symbolic link, which is then renamed over it; concurrent writers
// each leave a whole file, the last rename winning. A symbolic link is followed, and its final
// target is the file replaced: the link stays a link.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zol_runner::detail {

// Why `path` must not receive a report file, decided before the run: it is the regular file that
// `report_fd` (the run's report, on standard output) writes to, which the report file would
// replace. Empty when nothing stands in the way.
[[nodiscard]] std::optional<std::string> refuse_report_file(std::string_view path, int report_fd);

// Writes `contents` to `path` as above. The error is the OS's reason (strerror). The temporary file
// is removed on every failure, and while it exists the calling thread blocks SIGINT, SIGTERM and
// SIGHUP, which it takes once the file is in place.
[[nodiscard]] std::expected<void, std::string> write_report_file(std::string_view path,
                                                                 std::string_view contents);

}  // namespace zol_runner::detail
