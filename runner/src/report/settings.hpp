// What a run asks of its report: the format and what it shows, the JUnit file, and, in the child of
// an isolated run, the supervisor it reports to instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "../options.hpp"
#include "../runnable_check.hpp"

namespace zol_runner::detail {

// The report of a supervised child: frames to its supervisor, which knows the checks by their place
// in `checks`.
struct ToSupervisor {
  std::span<const RunnableCheck> checks;
  // Whether the supervisor wants each check's start, which it needs for a JSON report, a report of
  // durations or a time limit, and is otherwise pipe traffic to skip.
  bool starts = true;
};

struct ReportSettings {
  std::string_view program;
  Format format = Format::Pretty;
  bool color = false;
  bool report_time = false;
  bool count_flaky = false;  // retries are on: the summary counts flaky checks
  std::optional<std::uint64_t> shuffle_seed = std::nullopt;
  std::optional<std::string_view> junit = std::nullopt;
  // The shard that runs, and how many selected checks the other shards hold.
  std::optional<Partition> shard = std::nullopt;
  std::size_t in_other_shards = 0;
  // In the child of an isolated run: the report goes to the supervisor, whatever `format` says.
  std::optional<ToSupervisor> to_supervisor = std::nullopt;
};

}  // namespace zol_runner::detail
