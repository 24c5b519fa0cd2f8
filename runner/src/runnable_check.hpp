// A check as a run keeps it: what the run reads of the check's descriptor, copied from it, and the
// check's place in the table. A run holds one for each check it starts, for as long as any of its
// workers lives, so it is kept small: the texts stay the descriptor's own (static text that lives
// for the whole run), and their lengths and the place are 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <zol_runner/check.hpp>

namespace zol_runner::detail {

class RunnableCheck {
 public:
  // `check` is a plain check: the runner refuses a table that holds a benchmark before it copies
  // any descriptor. No text of a descriptor comes near 4 GiB, nor a table near 2^32 entries.
  RunnableCheck(const CheckDescriptor& check, std::size_t position) noexcept
      : name_(check.name.data()),
        expected_message_(check.expected_abort.message.data()),
        function_(check.compile_fail || check.no_run
                      ? nullptr
                      : *std::get_if<CheckFunction>(&check.function)),
        name_size_(static_cast<std::uint32_t>(check.name.size())),
        expected_message_size_(static_cast<std::uint32_t>(check.expected_abort.message.size())),
        position_(static_cast<std::uint32_t>(position)),
        expected_abort_(check.expected_abort.kind) {}

  [[nodiscard]] std::string_view name() const noexcept { return {name_, name_size_}; }
  // The check's place in the table, which orders the failures in the summary.
  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  // Null for a check that lives in the build only (compile-fail, no-run): it is never called.
  [[nodiscard]] CheckFunction function() const noexcept { return function_; }
  [[nodiscard]] ExpectedAbort::Kind expected_abort() const noexcept { return expected_abort_; }
  [[nodiscard]] std::string_view expected_message() const noexcept {
    return {expected_message_, expected_message_size_};
  }

 private:
  const char* name_;
  const char* expected_message_;
  CheckFunction function_;
  std::uint32_t name_size_;
  std::uint32_t expected_message_size_;
  std::uint32_t position_;
  ExpectedAbort::Kind expected_abort_;
};

static_assert(sizeof(RunnableCheck) <= 40);

// `checks` copied, each at its place in `checks` as its place in the table.
[[nodiscard]] inline std::vector<RunnableCheck> runnable_checks(
    std::span<const CheckDescriptor> checks) {
  std::vector<RunnableCheck> copies;
  copies.reserve(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    copies.emplace_back(checks[i], i);
  }
  return copies;
}

}  // namespace zol_runner::detail
