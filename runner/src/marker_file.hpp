// Files whose only meaning is that they exist, which a test harness reads after the run: one says
// that the run honoured the harness's shards, another that the run has not ended as the runner
// decided (so that a check that ended the process shows).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zol_runner::detail {

// Creates `path` when it is not there; a file already there is left as it is, never truncated. The
// error is the OS's reason (strerror).
[[nodiscard]] std::expected<void, std::string> create_marker_file(std::string_view path);

// Removes `path`; one that is already gone counts as removed. The error is the OS's reason.
[[nodiscard]] std::expected<void, std::string> remove_marker_file(std::string_view path);

}  // namespace zol_runner::detail
