// Writing a report file (the JUnit report) so that it is never seen half-written and never
// replaces what it should not: through the system layer's `zol_system::OutputFile`, which says
// what each kind of path gets (a regular file replaced whole through a temporary beside it, a
// device, a FIFO or /dev/stdout written in place).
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

// Writes `contents` to `path` as above, with the rights cp would give it: a file the run may not
// write is refused. The error is the OS's reason (strerror). The temporary file is removed on every
// failure, and while it exists the calling thread blocks the signals that would end the process
// meanwhile (zol_system::ending_signals), which it takes once the file is in place.
[[nodiscard]] std::expected<void, std::string> write_report_file(std::string_view path,
                                                                 std::string_view contents);

}  // namespace zol_runner::detail
